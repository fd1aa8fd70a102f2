/*
 * Passes the administrator check straight to the platform layer and caches nothing here.
 */
#include "ui/admin.h"

#include "platform/platform.h"

namespace ui {

bool CheckAdmin() { return platform::CheckAdmin(); }

}  // namespace ui
