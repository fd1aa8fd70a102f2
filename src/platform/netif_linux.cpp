/*
 * Lists the adapters by passing kSysClassNet to the shared directory reader.
 */
#include "platform/platform.h"

namespace platform {

common::Result<std::vector<NetAdapter>> ListNetAdapters() { return ReadNetClassDir(kSysClassNet); }

}  // namespace platform
