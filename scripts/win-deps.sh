#!/usr/bin/env bash
# Builds the static libraries the Windows (x86_64-w64-mingw32) build links
# against: GLFW, Dear ImGui (+ GLFW/OpenGL3 backends), libcurl (Schannel),
# libarchive (zlib), libpng (zlib), OpenSSL (libcrypto/libssl) and
# GoogleTest/GoogleMock.
#
# Sources come only from Debian's own source packages (apt-get source), so the
# Windows build uses the same library versions as the native Debian build.
#
# Everything is installed into a cache directory outside the repository:
#   ${ROZ_WIN_DEPS_CACHE:-$HOME/.cache/rozivoveru-win-deps}/<key>
# <key> names the recipe version and every source package version, so a new
# Debian upload or a change to this script's recipe builds into a fresh prefix.
# Each library leaves a stamp; when all stamps exist the script only prints
# the prefix. The prefix is always the last line on stdout:
#   PREFIX=$(scripts/win-deps.sh | tail -1)
# Progress goes to stderr, build output to log files under <prefix>/logs.
set -euo pipefail
# Failures inside $(...) must stop the script too.
shopt -s inherit_errexit

# Bump when the way any library is configured or built changes, so callers
# never pick up a prefix built with an older recipe.
RECIPE=1

TARGET=x86_64-w64-mingw32
CC_X="${TARGET}-gcc-posix"
CXX_X="${TARGET}-g++-posix"
MINGW_SYSROOT="/usr/${TARGET}"
CACHE_ROOT="${ROZ_WIN_DEPS_CACHE:-$HOME/.cache/rozivoveru-win-deps}"
JOBS="$(nproc 2>/dev/null || echo 2)"

# Source package -> name used in the key and for stamps/logs.
SRC_PKGS=(glfw3 imgui curl libarchive libpng1.6 openssl googletest)

# Host packages this script needs. nlohmann-json3-dev and libstb-dev provide
# header-only libraries that are copied into the prefix.
HOST_PKGS=(
  mingw-w64 gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix
  binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev libz-mingw-w64-dev
  cmake make perl dpkg-dev pkgconf ca-certificates
  nlohmann-json3-dev libstb-dev
)
# Their versions go into the key as well: a new cross compiler or mingw CRT
# must not be mixed with objects built by the old one.
KEY_HOST_PKGS=(gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix
  mingw-w64-x86-64-dev libz-mingw-w64-dev nlohmann-json3-dev libstb-dev)

log() { printf '[win-deps] %s\n' "$*" >&2; }
die() { log "ERROR: $*"; exit 1; }

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null 2>&1 || die "not root and sudo is missing"
  SUDO=(sudo -n)
fi
export DEBIAN_FRONTEND=noninteractive

mkdir -p "$CACHE_ROOT/logs"
APT_LOG="$CACHE_ROOT/logs/apt.log"

# Runs a command with its output appended to a log; on failure shows where
# the log is and its last lines, then stops the script.
run_logged() {
  local logfile=$1; shift
  if ! "$@" >>"$logfile" 2>&1 </dev/null; then
    log "command failed: $*"
    log "log file: $logfile"
    tail -n 40 "$logfile" >&2 || true
    exit 1
  fi
}

apt_update() {
  log "apt-get update"
  run_logged "$APT_LOG" "${SUDO[@]}" apt-get update
}

# ---------------------------------------------------------------------------
# Host packages
# ---------------------------------------------------------------------------
ensure_host_packages() {
  local missing=() p st
  declare -A installed=()
  # One dpkg-query for all packages keeps the nothing-to-do run fast.
  while read -r st p; do
    [ "$st" = "ii" ] && installed[$p]=1
  done < <(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' "${HOST_PKGS[@]}" 2>/dev/null || true)
  for p in "${HOST_PKGS[@]}"; do
    [ -n "${installed[$p]:-}" ] || missing+=("$p")
  done
  [ "${#missing[@]}" -eq 0 ] && return 0
  log "installing host packages: ${missing[*]}"
  if ! "${SUDO[@]}" apt-get install -y --no-install-recommends "${missing[@]}" \
      >>"$APT_LOG" 2>&1 </dev/null; then
    # A fresh machine may have no package lists yet, or stale ones.
    apt_update
    run_logged "$APT_LOG" "${SUDO[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
  fi
}

# ---------------------------------------------------------------------------
# deb-src entries
# ---------------------------------------------------------------------------
have_bookworm_sources() {
  # shellcheck disable=SC2016 # apt expands $(...) in its own format string
  apt-get indextargets --format '$(IDENTIFIER) $(CODENAME)' 2>/dev/null \
    | grep -q '^Sources bookworm$'
}

# Writes deb-src entries that mirror the existing bookworm 'deb' entries
# (same mirror URL, suites, components and keyring), so source packages come
# from the very archive the machine already trusts.
add_deb_src() {
  local tmp822 tmplist f
  tmp822=$(mktemp); tmplist=$(mktemp)
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk '
      function flush(   i, t, s, en) {
        t = 0; s = 0; en = 1
        for (i = 1; i <= n; i++) {
          if (tolower(line[i]) ~ /^types:/ && line[i] ~ /[: \t]deb([ \t]|$)/) t = 1
          if (tolower(line[i]) ~ /^suites:/ && line[i] ~ /[: \t]bookworm/) s = 1
          if (tolower(line[i]) ~ /^enabled:[ \t]*no/) en = 0
        }
        if (t && s && en) {
          for (i = 1; i <= n; i++) {
            if (tolower(line[i]) ~ /^types:/) print "Types: deb-src"; else print line[i]
          }
          print ""
        }
        n = 0
      }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      { line[++n] = $0 }
      END { flush() }
    ' "$f" >>"$tmp822"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk '
      /^[ \t]*deb[ \t]/ {
        # fields: deb [options] uri suite components...
        i = 2
        if ($2 ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
        if ($(i + 1) ~ /^bookworm/) { sub(/^[ \t]*deb/, "deb-src"); print }
      }' "$f" >>"$tmplist"
  done
  if [ -s "$tmp822" ]; then
    log "adding deb-src entries: /etc/apt/sources.list.d/rozivoveru-deb-src.sources"
    "${SUDO[@]}" install -m 0644 "$tmp822" /etc/apt/sources.list.d/rozivoveru-deb-src.sources
  fi
  if [ -s "$tmplist" ]; then
    log "adding deb-src entries: /etc/apt/sources.list.d/rozivoveru-deb-src.list"
    "${SUDO[@]}" install -m 0644 "$tmplist" /etc/apt/sources.list.d/rozivoveru-deb-src.list
  fi
  if [ ! -s "$tmp822" ] && [ ! -s "$tmplist" ]; then
    rm -f "$tmp822" "$tmplist"
    die "no bookworm 'deb' entry found in /etc/apt to mirror as deb-src"
  fi
  rm -f "$tmp822" "$tmplist"
}

# ---------------------------------------------------------------------------
# Versions, source downloads and key
# ---------------------------------------------------------------------------
# Downloaded source packages stay here (outside any prefix) for later builds.
SRC_CACHE="$CACHE_ROOT/sources"
declare -A SRC_VER=()     # version actually downloaded and built
declare -A NEWEST=()      # newest version apt knows about
declare -A KNOWN=()       # all versions apt knows, newest first, one a line
NEED_FETCH=()

# Reads versions on stdin, prints them newest first (Debian ordering).
sort_versions_desc() {
  local vs=() i j t
  mapfile -t vs
  for ((i = 0; i < ${#vs[@]}; i++)); do
    for ((j = i + 1; j < ${#vs[@]}; j++)); do
      if dpkg --compare-versions "${vs[j]}" gt "${vs[i]}"; then
        t=${vs[i]}; vs[i]=${vs[j]}; vs[j]=$t
      fi
    done
  done
  [ "${#vs[@]}" -eq 0 ] || printf '%s\n' "${vs[@]}"
}

dsc_path() { printf '%s/%s/%s_%s.dsc' "$SRC_CACHE" "$1" "$1" "${2#*:}"; }

# Finds the versions apt offers for each source package. A package whose
# newest version was already downloaded by an earlier run (recorded in
# <pkg>.resolved) needs no network; the others go to NEED_FETCH.
# Returns 1 when apt does not know a package (no Sources lists yet).
resolve_versions() {
  local out pkg m_newest m_used
  NEED_FETCH=()
  out=$(apt-cache showsrc --only-source "${SRC_PKGS[@]}" 2>/dev/null) || return 1
  for pkg in "${SRC_PKGS[@]}"; do
    KNOWN[$pkg]=$(printf '%s\n' "$out" | awk -v p="$pkg" '
        /^Package: / { cur = $2 } /^Version: / && cur == p { print $2 }' \
      | sort -u | sort_versions_desc)
    [ -n "${KNOWN[$pkg]}" ] || return 1
    NEWEST[$pkg]=${KNOWN[$pkg]%%$'\n'*}
    m_newest=""; m_used=""
    if [ -f "$SRC_CACHE/$pkg.resolved" ]; then
      read -r m_newest m_used <"$SRC_CACHE/$pkg.resolved" || true
    fi
    if [ "$m_newest" = "${NEWEST[$pkg]}" ] && [ -n "$m_used" ] \
       && [ -f "$(dsc_path "$pkg" "$m_used")" ]; then
      SRC_VER[$pkg]=$m_used
    else
      NEED_FETCH+=("$pkg")
    fi
  done
}

# Downloads (without unpacking) each source package in NEED_FETCH. The newest
# version is tried first; a mirror may list a source it cannot serve (seen
# with security updates), and then the next older version is used, with a
# warning. The choice is remembered until apt offers a newer version.
fetch_sources() {
  local pkg v logf="$CACHE_ROOT/logs/fetch.log"
  for pkg in "${NEED_FETCH[@]}"; do
    mkdir -p "$SRC_CACHE/$pkg"
    SRC_VER[$pkg]=""
    while read -r v; do
      log "downloading source $pkg $v"
      if ( cd "$SRC_CACHE/$pkg" && apt-get source --download-only --only-source "$pkg=$v" ) \
           >>"$logf" 2>&1 </dev/null && [ -f "$(dsc_path "$pkg" "$v")" ]; then
        SRC_VER[$pkg]=$v
        break
      fi
      log "WARNING: could not download source $pkg $v (see $logf); trying an older version"
    done <<<"${KNOWN[$pkg]}"
    if [ -z "${SRC_VER[$pkg]}" ]; then
      tail -n 20 "$logf" >&2 || true
      die "no version of source package $pkg could be downloaded (log: $logf)"
    fi
    printf '%s %s\n' "${NEWEST[$pkg]}" "${SRC_VER[$pkg]}" >"$SRC_CACHE/$pkg.resolved"
  done
}

compute_key() {
  local k="r${RECIPE}" pkg hostvers
  for pkg in "${SRC_PKGS[@]}"; do
    k+="_${pkg}-${SRC_VER[$pkg]}"
  done
  hostvers=$(dpkg-query -W -f='${Package}=${Version}\n' "${KEY_HOST_PKGS[@]}" | sort)
  # Toolchain versions are long; a short digest keeps the path readable.
  k+="_tc-$(printf '%s' "$hostvers" | sha256sum | cut -c1-10)"
  # ':' (epochs) is awkward in paths and in CMake lists.
  printf '%s' "${k//:/.}"
}

# ---------------------------------------------------------------------------
# Build helpers
# ---------------------------------------------------------------------------
# True when every library of prefix $1 is built.
all_stamped() {
  local l
  for l in "${SRC_PKGS[@]}" extra-headers; do
    [ -f "$1/stamps/$l.done" ] || return 1
  done
}

# What the key depends on, cheaply: the recipe, the installed packages
# (dpkg's status file) and apt's source lists. While none of them changed,
# the key computed last time still holds and apt need not be asked again
# (apt-cache alone takes about half a second).
KEY_MEMO="$CACHE_ROOT/last-key"
key_inputs() {
  printf 'recipe=%s\n' "$RECIPE"
  stat -c '%n %Y %s' /var/lib/dpkg/status /var/lib/apt/lists/*_source_Sources* 2>/dev/null || true
}

# Unpacks the downloaded Debian source package (Debian's patches applied)
# into $BUILD_ROOT/<pkg>/src and prints that directory.
fetch_source() {
  local pkg=$1 dir="$BUILD_ROOT/$1"
  rm -rf "$dir"; mkdir -p "$dir"
  log "  unpacking $pkg ${SRC_VER[$pkg]}"
  run_logged "$LOGDIR/$pkg.log" dpkg-source -x "$(dsc_path "$pkg" "${SRC_VER[$pkg]}")" "$dir/src"
  printf '%s' "$dir/src"
}

cmake_cross() {
  # $1 = log, $2 = source dir, $3 = build dir, rest = extra cmake args
  local logf=$1 src=$2 bld=$3; shift 3
  run_logged "$logf" cmake -S "$src" -B "$bld" \
    -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DCMAKE_INSTALL_PREFIX="$PREFIX" \
    -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF \
    "$@"
}

write_toolchain() {
  # Used only for building the dependencies: no emulator (configure checks
  # must not need Wine) and the prefix itself as the find root.
  cat >"$TOOLCHAIN" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER ${CC_X})
set(CMAKE_CXX_COMPILER ${CXX_X})
set(CMAKE_RC_COMPILER ${TARGET}-windres)
set(CMAKE_FIND_ROOT_PATH "${PREFIX}" "${MINGW_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
}

# Only static libraries live in the prefix, so a .pc file's private
# dependencies are always needed: move them into Libs/Requires. Then CMake's
# pkg_check_modules(... IMPORTED_TARGET) links them without --static.
pc_make_static() {
  local f=$1 field priv cur tok add
  for field in Libs Requires; do
    priv=$(sed -n "s/^${field}\.private:[[:space:]]*//p" "$f")
    sed -i "/^${field}\.private:/d" "$f"
    [ -n "$priv" ] || continue
    cur=" $(sed -n "s/^${field}:[[:space:]]*//p" "$f") "
    add=""
    for tok in $priv; do
      case "$cur$add " in *" $tok "*) ;; *) add+=" $tok" ;; esac
    done
    if grep -q "^${field}:" "$f"; then
      sed -i "s|^${field}:.*|&${add}|" "$f"
    else
      printf '%s:%s\n' "$field" "$add" >>"$f"
    fi
  done
}

stamp() { date -u +%FT%TZ >"$PREFIX/stamps/$1.done"; }

# ---------------------------------------------------------------------------
# Libraries
# ---------------------------------------------------------------------------
build_glfw3() {
  local logf=$LOGDIR/glfw3.log src
  src=$(fetch_source glfw3)
  cmake_cross "$logf" "$src" "$BUILD_ROOT/glfw3-build" \
    -DGLFW_BUILD_EXAMPLES=OFF -DGLFW_BUILD_TESTS=OFF -DGLFW_BUILD_DOCS=OFF \
    -DGLFW_INSTALL=ON
  run_logged "$logf" cmake --build "$BUILD_ROOT/glfw3-build" -j"$JOBS"
  run_logged "$logf" cmake --install "$BUILD_ROOT/glfw3-build"
  pc_make_static "$PREFIX/lib/pkgconfig/glfw3.pc"
}

build_imgui() {
  # Debian's imgui source has no build system for a library: compile the core,
  # the std::string helpers and the GLFW + OpenGL3 backends ourselves. Headers
  # follow Debian's libimgui-dev layout (include/imgui/*.h and
  # include/imgui/backends/*.h) so one set of #include lines serves both builds.
  local logf=$LOGDIR/imgui.log src obj f
  src=$(fetch_source imgui)
  obj="$BUILD_ROOT/imgui-obj"; mkdir -p "$obj"
  local srcs=(imgui.cpp imgui_draw.cpp imgui_tables.cpp imgui_widgets.cpp imgui_demo.cpp
              misc/cpp/imgui_stdlib.cpp
              backends/imgui_impl_glfw.cpp backends/imgui_impl_opengl3.cpp)
  for f in "${srcs[@]}"; do
    [ -f "$src/$f" ] || die "imgui source lacks $f"
  done
  printf '%s\n' "${srcs[@]}" >"$obj/sources.txt"
  # Parallel compile of the few translation units; each object is named
  # after its source file (the names are unique across these directories).
  # shellcheck disable=SC2016 # the sh -c script expands its own arguments
  ( cd "$src" && run_logged "$logf" xargs -a "$obj/sources.txt" -P "$JOBS" -I{} \
    sh -c 'o="$1/$(basename "$2" .cpp).o"; echo "CXX $2"; exec "$3" -O2 -DNDEBUG -std=c++11 \
           -I. -Ibackends -I"$4/include" -c "$2" -o "$o"' _ "$obj" {} "$CXX_X" "$PREFIX" )
  rm -f "$PREFIX/lib/libimgui.a"
  run_logged "$logf" "${TARGET}-ar" rcs "$PREFIX/lib/libimgui.a" "$obj"/*.o
  mkdir -p "$PREFIX/include/imgui/backends"
  install -m 0644 "$src"/imconfig.h "$src"/imgui.h "$src"/imgui_internal.h \
    "$src"/imstb_rectpack.h "$src"/imstb_textedit.h "$src"/imstb_truetype.h \
    "$src"/misc/cpp/imgui_stdlib.h "$PREFIX/include/imgui/"
  install -m 0644 "$src"/backends/imgui_impl_glfw.h "$src"/backends/imgui_impl_opengl3.h \
    "$PREFIX/include/imgui/backends/"
  if [ -f "$src/backends/imgui_impl_opengl3_loader.h" ]; then
    install -m 0644 "$src/backends/imgui_impl_opengl3_loader.h" "$PREFIX/include/imgui/backends/"
  fi
  mkdir -p "$PREFIX/lib/pkgconfig"
  cat >"$PREFIX/lib/pkgconfig/imgui.pc" <<EOF
prefix=$PREFIX
libdir=\${prefix}/lib
includedir=\${prefix}/include/imgui

Name: imgui
Description: Dear ImGui with GLFW and OpenGL3 backends (static, mingw-w64)
Version: ${SRC_VER[imgui]%%+*}
Requires: glfw3
Libs: -L\${libdir} -limgui -lopengl32 -lgdi32 -limm32
Cflags: -I\${includedir}
EOF
}

build_curl() {
  local logf=$LOGDIR/curl.log src
  src=$(fetch_source curl)
  # HTTP(S) only, TLS through Windows' Schannel, nothing else linked in.
  cmake_cross "$logf" "$src" "$BUILD_ROOT/curl-build" \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_MBEDTLS=OFF \
    -DCURL_USE_BEARSSL=OFF -DCURL_USE_NSS=OFF -DCURL_USE_WOLFSSL=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF \
    -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF \
    -DUSE_NGTCP2=OFF -DUSE_QUICHE=OFF -DUSE_MSH3=OFF -DUSE_LIBIDN2=OFF \
    -DUSE_WIN32_IDN=OFF -DUSE_LIBRTMP=OFF -DCURL_DISABLE_LDAP=ON \
    -DCURL_DISABLE_LDAPS=ON -DCURL_USE_LIBPSL=OFF -DHTTP_ONLY=ON \
    -DENABLE_UNIX_SOCKETS=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none
  run_logged "$logf" cmake --build "$BUILD_ROOT/curl-build" -j"$JOBS"
  run_logged "$logf" cmake --install "$BUILD_ROOT/curl-build"
  # curl-config is a host shell script meant for a native install; keep it
  # out of the prefix so nobody runs it by mistake.
  rm -f "$PREFIX/bin/curl-config"
  # The static library needs CURL_STATICLIB in every user's compile flags
  # (the CMake target CURL::libcurl already carries it; the .pc file not).
  sed -i 's|^Cflags: .*|& -DCURL_STATICLIB|' "$PREFIX/lib/pkgconfig/libcurl.pc"
  pc_make_static "$PREFIX/lib/pkgconfig/libcurl.pc"
}

build_libarchive() {
  local logf=$LOGDIR/libarchive.log src
  src=$(fetch_source libarchive)
  # zlib only (from libz-mingw-w64-dev). The ZLIB_WINAPI try_run cannot run
  # when cross compiling, so its answer is given here.
  cmake_cross "$logf" "$src" "$BUILD_ROOT/libarchive-build" \
    -DENABLE_TEST=OFF -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF \
    -DENABLE_INSTALL=ON -DENABLE_WERROR=OFF \
    -DENABLE_ZLIB=ON -DENABLE_BZip2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
    -DENABLE_LZ4=OFF -DENABLE_LZO=OFF -DENABLE_LIBB2=OFF -DENABLE_LIBXML2=OFF \
    -DENABLE_EXPAT=OFF -DENABLE_OPENSSL=OFF -DENABLE_MBEDTLS=OFF \
    -DENABLE_NETTLE=OFF -DENABLE_ICONV=OFF -DENABLE_PCREPOSIX=OFF \
    -DENABLE_ACL=OFF -DENABLE_XATTR=OFF -DENABLE_CNG=ON \
    -DZLIB_LIBRARY="$MINGW_SYSROOT/lib/libz.a" \
    -DZLIB_INCLUDE_DIR="$MINGW_SYSROOT/include" \
    -DZLIB_WINAPI_EXITCODE=1 -DZLIB_WINAPI_EXITCODE__TRYRUN_OUTPUT=
  # Only the static library: the DLL target would be thrown away anyway.
  run_logged "$logf" cmake --build "$BUILD_ROOT/libarchive-build" -j"$JOBS" --target archive_static
  local a
  a=$(find "$BUILD_ROOT/libarchive-build" -name 'libarchive_static.a' | head -n1)
  [ -n "$a" ] || die "libarchive_static.a not built (see $logf)"
  install -m 0644 "$a" "$PREFIX/lib/libarchive.a"
  install -m 0644 "$src/libarchive/archive.h" "$src/libarchive/archive_entry.h" "$PREFIX/include/"
  local ver=${SRC_VER[libarchive]%%-*}
  ver=${ver#*:}
  # Users of a static libarchive must define LIBARCHIVE_STATIC (else the
  # headers declare dllimport functions) and link zlib and the Windows crypto
  # API themselves. CMake's FindLibArchive knows none of that, so a package
  # config carries it (cmake/mingw-w64.cmake makes find_package prefer
  # package configs), and so does the .pc file.
  local deps="$MINGW_SYSROOT/lib/libz.a;bcrypt;advapi32"
  mkdir -p "$PREFIX/lib/pkgconfig" "$PREFIX/lib/cmake/LibArchive"
  cat >"$PREFIX/lib/pkgconfig/libarchive.pc" <<EOF
prefix=$PREFIX
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: libarchive
Description: library that can create and read several archive formats (static, zlib only)
Version: $ver
Libs: -L\${libdir} -larchive $MINGW_SYSROOT/lib/libz.a -lbcrypt -ladvapi32
Cflags: -I\${includedir} -DLIBARCHIVE_STATIC
EOF
  cat >"$PREFIX/lib/cmake/LibArchive/LibArchiveConfig.cmake" <<EOF
# Static libarchive (zlib only) for x86_64-w64-mingw32, from scripts/win-deps.sh.
get_filename_component(_roz_la_prefix "\${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
set(LibArchive_VERSION "$ver")
set(LibArchive_INCLUDE_DIR "\${_roz_la_prefix}/include")
set(LibArchive_INCLUDE_DIRS "\${_roz_la_prefix}/include")
set(LibArchive_LIBRARY "\${_roz_la_prefix}/lib/libarchive.a")
set(LibArchive_LIBRARIES "\${_roz_la_prefix}/lib/libarchive.a;$deps")
if(NOT TARGET LibArchive::LibArchive)
  add_library(LibArchive::LibArchive STATIC IMPORTED)
  set_target_properties(LibArchive::LibArchive PROPERTIES
    IMPORTED_LOCATION "\${_roz_la_prefix}/lib/libarchive.a"
    INTERFACE_INCLUDE_DIRECTORIES "\${_roz_la_prefix}/include"
    INTERFACE_COMPILE_DEFINITIONS "LIBARCHIVE_STATIC"
    INTERFACE_LINK_LIBRARIES "$deps")
endif()
unset(_roz_la_prefix)
EOF
  cat >"$PREFIX/lib/cmake/LibArchive/LibArchiveConfigVersion.cmake" <<EOF
set(PACKAGE_VERSION "$ver")
if(PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION)
  set(PACKAGE_VERSION_COMPATIBLE FALSE)
else()
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
  if(PACKAGE_FIND_VERSION VERSION_EQUAL PACKAGE_VERSION)
    set(PACKAGE_VERSION_EXACT TRUE)
  endif()
endif()
EOF
}

build_libpng1.6() {
  local logf=$LOGDIR/libpng1.6.log src
  src=$(fetch_source libpng1.6)
  # The static library against mingw's zlib (libz-mingw-w64-dev), as
  # libarchive; no tools, no tests. CMake's FindPNG finds it in the prefix.
  cmake_cross "$logf" "$src" "$BUILD_ROOT/libpng1.6-build" \
    -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
    -DSKIP_INSTALL_PROGRAMS=ON -DSKIP_INSTALL_EXECUTABLES=ON -DSKIP_INSTALL_FILES=OFF \
    -DZLIB_LIBRARY="$MINGW_SYSROOT/lib/libz.a" \
    -DZLIB_INCLUDE_DIR="$MINGW_SYSROOT/include"
  run_logged "$logf" cmake --build "$BUILD_ROOT/libpng1.6-build" -j"$JOBS"
  run_logged "$logf" cmake --install "$BUILD_ROOT/libpng1.6-build"
  [ -f "$PREFIX/lib/libpng16.a" ] || die "libpng16.a not installed (see $logf)"
  local pc
  for pc in "$PREFIX"/lib/pkgconfig/{libpng,libpng16}.pc; do
    if [ -f "$pc" ]; then pc_make_static "$pc"; fi
  done
}

build_openssl() {
  local logf=$LOGDIR/openssl.log src
  src=$(fetch_source openssl)
  # Static libraries only: no DLLs, no loadable modules (the legacy provider
  # is then built into libcrypto), no tests, no apps, no docs.
  ( cd "$src" && run_logged "$logf" env CC="$CC_X" CXX="$CXX_X" \
      AR="${TARGET}-ar" RANLIB="${TARGET}-ranlib" RC="${TARGET}-windres" \
      perl Configure mingw64 no-shared no-module no-tests \
        --prefix="$PREFIX" --libdir=lib --openssldir="$PREFIX/ssl" )
  ( cd "$src" && run_logged "$logf" make -j"$JOBS" build_libs )
  ( cd "$src" && run_logged "$logf" make install_dev )
  local pc
  for pc in "$PREFIX"/lib/pkgconfig/{libcrypto,libssl,openssl}.pc; do
    if [ -f "$pc" ]; then pc_make_static "$pc"; fi
  done
}

build_googletest() {
  local logf=$LOGDIR/googletest.log src
  src=$(fetch_source googletest)
  cmake_cross "$logf" "$src" "$BUILD_ROOT/googletest-build" \
    -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_build_tests=OFF \
    -Dgmock_build_tests=OFF -Dgtest_build_samples=OFF
  run_logged "$logf" cmake --build "$BUILD_ROOT/googletest-build" -j"$JOBS"
  run_logged "$logf" cmake --install "$BUILD_ROOT/googletest-build"
}

install_extra_headers() {
  # Header-only libraries: copied from the host's Debian packages, so the
  # cross build never gets /usr/include on its include path. nlohmann's CMake
  # package config finds its headers relative to its own location, so a copy
  # under <prefix>/share/cmake serves find_package(nlohmann_json) as well.
  rm -rf "$PREFIX/include/nlohmann" "$PREFIX/include/stb" "$PREFIX/share/cmake/nlohmann_json"
  cp -a /usr/include/nlohmann "$PREFIX/include/nlohmann"
  cp -a /usr/include/stb "$PREFIX/include/stb"
  mkdir -p "$PREFIX/share/cmake" "$PREFIX/lib/pkgconfig"
  cp -a /usr/share/cmake/nlohmann_json "$PREFIX/share/cmake/nlohmann_json"
  local njv stv
  njv=$(dpkg-query -W -f='${Version}' nlohmann-json3-dev); njv=${njv%%-*}
  stv=$(dpkg-query -W -f='${Version}' libstb-dev); stv=${stv%%-*}
  cat >"$PREFIX/lib/pkgconfig/nlohmann_json.pc" <<EOF
Name: nlohmann_json
Description: JSON for Modern C++
Version: $njv
Cflags: -I$PREFIX/include
EOF
  # Headers only: Debian's libstb also ships compiled implementations
  # (-lstb); here one source file must define STB_*_IMPLEMENTATION instead.
  cat >"$PREFIX/lib/pkgconfig/stb.pc" <<EOF
Name: stb
Description: single-file image and audio processing libraries for C/C++ (headers only)
Version: $stv
Cflags: -I$PREFIX/include/stb
EOF
}

# ---------------------------------------------------------------------------
# Main
# ---------------------------------------------------------------------------
if [ -f "$KEY_MEMO" ]; then
  memo_prefix=$(head -n 1 "$KEY_MEMO")
  if [ "$(tail -n +2 "$KEY_MEMO")" = "$(key_inputs)" ] && all_stamped "$memo_prefix"; then
    printf '%s\n' "$memo_prefix"
    exit 0
  fi
fi

# One run at a time per cache: a second caller waits here, then finds the
# sources downloaded and the stamps written by the first.
exec 9>"$CACHE_ROOT/.lock"
flock 9

ensure_host_packages
# apt knowing the source packages already means the deb-src entries and
# their lists are in place; only otherwise look at the entries (slow) and
# refresh the lists.
if ! resolve_versions; then
  if ! have_bookworm_sources; then
    add_deb_src
  fi
  apt_update
  resolve_versions || die "apt-cache showsrc cannot find all of: ${SRC_PKGS[*]}"
fi
if [ "${#NEED_FETCH[@]}" -gt 0 ]; then
  fetch_sources
fi

KEY=$(compute_key)
PREFIX="$CACHE_ROOT/$KEY"

if all_stamped "$PREFIX"; then
  { printf '%s\n' "$PREFIX"; key_inputs; } >"$KEY_MEMO"
  printf '%s\n' "$PREFIX"
  exit 0
fi

mkdir -p "$PREFIX"/{stamps,logs,lib,include}

LOGDIR="$PREFIX/logs"
BUILD_ROOT="$CACHE_ROOT/build/$KEY"
TOOLCHAIN="$BUILD_ROOT/toolchain.cmake"
mkdir -p "$BUILD_ROOT"
write_toolchain
command -v "$CXX_X" >/dev/null || die "$CXX_X not found after installing packages"

log "prefix: $PREFIX"
build_one() {
  local lib=$1 t0=$SECONDS
  [ -f "$PREFIX/stamps/$lib.done" ] && return 0
  log "building $lib ${SRC_VER[$lib]} (log: $LOGDIR/$lib.log)"
  : >"$LOGDIR/$lib.log"
  "build_$lib"
  stamp "$lib"
  rm -rf "${BUILD_ROOT:?}/$lib" "${BUILD_ROOT:?}/$lib-build" "${BUILD_ROOT:?}/$lib-obj"
  log "  $lib done in $((SECONDS - t0)) s"
}
build_lane() {
  local lib
  for lib in "$@"; do build_one "$lib"; done
}

t_all=$SECONDS
# Two lanes side by side keep both cores busy: much of the time goes into
# single-threaded configure checks (curl's and libarchive's CMake runs link a
# test program per check), which overlap with OpenSSL's parallel make.
# imgui needs GLFW's headers, so both stay in one lane, in that order.
( build_lane curl libarchive ) &
lane_a=$!
( build_lane openssl glfw3 imgui googletest libpng1.6 ) &
lane_b=$!
lanes_ok=1
wait "$lane_a" || lanes_ok=0
wait "$lane_b" || lanes_ok=0
[ "$lanes_ok" = 1 ] || die "a library failed to build (see the messages above)"
if [ ! -f "$PREFIX/stamps/extra-headers.done" ]; then
  install_extra_headers
  stamp extra-headers
fi
rm -rf "$BUILD_ROOT"
rmdir "$CACHE_ROOT/build" "$PREFIX/bin" 2>/dev/null || true
log "all libraries built in $((SECONDS - t_all)) s"
{ printf '%s\n' "$PREFIX"; key_inputs; } >"$KEY_MEMO"
printf '%s\n' "$PREFIX"
