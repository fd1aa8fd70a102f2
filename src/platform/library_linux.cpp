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

void CloseSharedLibrary(void* library) {
  if (library) dlclose(library);
}

void DropSharedLibraryReference(const std::string& name) {
  // Asked without loading it: a handle (and one more reference) only when
  // it is there; both that and the one given back go.
  if (void* lib = dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
    dlclose(lib);
    dlclose(lib);
  }
}

}  // namespace platform
