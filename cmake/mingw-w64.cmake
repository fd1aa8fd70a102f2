# CMake toolchain for cross building the 64-bit Windows executable on Debian
# with mingw-w64 (posix thread model, so std::thread and friends work).
#
# Usage:
#   export ROZ_WIN_DEPS_PREFIX=$(scripts/win-deps.sh | tail -1)
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
#   cmake --build build-win && (cd build-win && ctest)   # tests run under Wine
#
# The dependency prefix may also be given as -DROZ_WIN_DEPS_PREFIX=<dir>.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ROZ_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ROZ_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ROZ_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ROZ_MINGW_TRIPLE}-windres)

# Where scripts/win-deps.sh installed the static libraries. The toolchain file
# is read again for every try_compile project, where only the environment and
# the variables listed in CMAKE_TRY_COMPILE_PLATFORM_VARIABLES are visible.
if(NOT ROZ_WIN_DEPS_PREFIX AND DEFINED ENV{ROZ_WIN_DEPS_PREFIX})
  set(ROZ_WIN_DEPS_PREFIX "$ENV{ROZ_WIN_DEPS_PREFIX}")
endif()
if(NOT ROZ_WIN_DEPS_PREFIX OR NOT IS_DIRECTORY "${ROZ_WIN_DEPS_PREFIX}/include")
  message(FATAL_ERROR
    "ROZ_WIN_DEPS_PREFIX is not set or does not exist ('${ROZ_WIN_DEPS_PREFIX}').\n"
    "Build the Windows libraries first:\n"
    "  export ROZ_WIN_DEPS_PREFIX=$(scripts/win-deps.sh | tail -1)")
endif()
set(ROZ_WIN_DEPS_PREFIX "${ROZ_WIN_DEPS_PREFIX}" CACHE PATH
    "Prefix with the static Windows libraries built by scripts/win-deps.sh")
set(ENV{ROZ_WIN_DEPS_PREFIX} "${ROZ_WIN_DEPS_PREFIX}")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ROZ_WIN_DEPS_PREFIX)

# Look for libraries, headers and CMake packages only in the dependency
# prefix and the mingw sysroot (zlib, Windows import libraries), never in the
# host's /usr, whose Linux libraries would otherwise be picked up.
set(CMAKE_FIND_ROOT_PATH "${ROZ_WIN_DEPS_PREFIX}" "/usr/${ROZ_MINGW_TRIPLE}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The prefix carries package configs that know the static link needs (for
# libarchive a config written by scripts/win-deps.sh; CURL, glfw3, GTest and
# nlohmann_json ship their own): use them before CMake's find modules, which
# would link e.g. libarchive without LIBARCHIVE_STATIC and zlib.
set(CMAKE_FIND_PACKAGE_PREFER_CONFIG TRUE)

# Everything in the prefix is static: make find modules agree.
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(OPENSSL_ROOT_DIR "${ROZ_WIN_DEPS_PREFIX}")
set(ZLIB_USE_STATIC_LIBS TRUE)

# pkg-config must read only the prefix's .pc files (same module names as the
# native Debian packages: glfw3, imgui, libcurl, libarchive, libcrypto).
set(ENV{PKG_CONFIG_LIBDIR} "${ROZ_WIN_DEPS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# A single self-contained .exe: no libstdc++/libgcc/libwinpthread DLLs to ship.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# Run cross-built programs (ctest, gtest_discover_tests, try_run) under Wine.
# The variables match scripts/wine-env.sh, so a test run never stops at a
# Mono/Gecko install prompt and shares the prefix that script prepared.
find_program(ROZ_WINE_EXECUTABLE NAMES wine wine64 PATHS /usr/bin /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(ROZ_WINE_EXECUTABLE)
  if(DEFINED ENV{ROZ_WINEPREFIX})
    set(_roz_wineprefix "$ENV{ROZ_WINEPREFIX}")
  else()
    set(_roz_wineprefix "$ENV{HOME}/.cache/rozivoveru-wineprefix")
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR
      /usr/bin/env
      WINEDEBUG=-all
      WINEARCH=win64
      "WINEPREFIX=${_roz_wineprefix}"
      "WINEDLLOVERRIDES=mscoree,mshtml="
      "${ROZ_WINE_EXECUTABLE}")
  unset(_roz_wineprefix)
else()
  message(WARNING "wine not found: cross-built tests cannot run "
                  "(source scripts/wine-env.sh to install it)")
endif()
