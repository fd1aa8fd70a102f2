/*
 * Deletes the saved settings through a temporary config manager.
 */
#include "ui/config.h"

#include "build_config.h"
#include "config/config.h"

namespace ui {

// Delete's result is dropped, so callers cannot detect failure.
void DeleteConfig() { (void)config::NewConfigManager(build::kConfigKey).Delete(); }

}  // namespace ui
