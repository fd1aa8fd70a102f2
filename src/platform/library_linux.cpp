#include <dlfcn.h>

#include "platform/platform.h"

namespace platform {

common::Result<void*> OpenSharedLibrary(const std::string& name) {
  void* lib = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = dlerror();
    return common::Result<void*>::Err(why ? why : name + ": cannot be loaded");
  }
  return common::Result<void*>::Ok(lib);
}

void* SharedLibrarySymbol(void* library, const char* name) { return dlsym(library, name); }

}  // namespace platform
