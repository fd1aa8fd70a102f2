/*
 * Loads DLLs and looks up their exports through opaque void* handles that are HMODULEs underneath,
 * so the lookup and close functions must be given a handle that OpenSharedLibrary returned.
 */
#include <windows.h>

#include <system_error>

#include "platform/platform.h"

namespace platform {

common::Result<void*> OpenSharedLibrary(const std::string& name) {
  HMODULE lib = LoadLibraryW(Widen(name).c_str());
  if (!lib) {
    return common::Result<void*>::Err(
        name + ": " + ErrorText(std::error_code(static_cast<int>(GetLastError()), std::system_category())));
  }
  return common::Result<void*>::Ok(static_cast<void*>(lib));
}

// Null when the library exports no such name.
void* SharedLibrarySymbol(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void CloseSharedLibrary(void* library) {
  if (library) FreeLibrary(static_cast<HMODULE>(library));
}

// opengl32.dll stays with the process on Windows; nothing to give back.
void DropSharedLibraryReference(const std::string&) {}

}  // namespace platform
