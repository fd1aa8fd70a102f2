#!/usr/bin/env bash
# Checks the Debian package of a build tree: the files in their places, the
# runtime dependencies declared, and the program unpacked into a throwaway
# root starting from that root's /usr/bin.
#
#   scripts/check-deb.sh <build-dir>
set -euo pipefail
BUILD="$1"
shopt -s nullglob
debs=("$BUILD"/rozivoveru_*.deb)
[ ${#debs[@]} = 1 ] || { echo "expected one rozivoveru_*.deb in $BUILD, found ${#debs[@]}"; exit 1; }
DEB="${debs[0]}"
VERSION="$(sed -n 's/^ROZ_VERSION:STRING=//p' "$BUILD/CMakeCache.txt")"
fail=0

contents="$(dpkg-deb -c "$DEB")"
for f in ./usr/bin/rozivoveru ./usr/share/applications/rozivoveru.desktop \
    ./usr/share/icons/hicolor/64x64/apps/rozivoveru.png ./usr/lib/systemd/user/rozivoveru.service; do
  grep -q " $f\$" <<<"$contents" || { echo "missing in the package: $f"; fail=1; }
done
grep -q '^-rwxr-xr-x .* ./usr/bin/rozivoveru$' <<<"$contents" || { echo "/usr/bin/rozivoveru is not executable"; fail=1; }

[ "$(dpkg-deb -f "$DEB" Package)" = rozivoveru ] || { echo "wrong package name"; fail=1; }
[ "$(dpkg-deb -f "$DEB" Version)" = "$VERSION" ] || { echo "version is not $VERSION"; fail=1; }
depends="$(dpkg-deb -f "$DEB" Depends)"
for lib in libglfw3 libcurl4 libarchive13 libssl3 libdbus-1-3 libc6; do
  grep -Eq "(^|, )$lib( |,|$)" <<<"$depends" || { echo "not a declared dependency: $lib (Depends: $depends)"; fail=1; }
done

root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
dpkg -x "$DEB" "$root"
# libcurl is loaded at the first request and libarchive at the first update
# package: linked, every start would load them and the libraries they bring
# before main.
for lib in libcurl libarchive; do
  if readelf -d "$root/usr/bin/rozivoveru" | grep -q "NEEDED.*$lib"; then
    echo "the program links $lib (it should load it when first needed)"; fail=1
  fi
done
grep -q '^ExecStart=/usr/bin/rozivoveru --login$' "$root/usr/lib/systemd/user/rozivoveru.service" ||
  { echo "the unit does not start /usr/bin/rozivoveru --login"; fail=1; }
out="$(HOME="$root" "$root/usr/bin/rozivoveru" --version 2>&1)" || { echo "--version failed: $out"; fail=1; }
grep -q "^上网认证客户端 v$VERSION\$" <<<"$out" || { echo "unexpected --version answer: $out"; fail=1; }

[ $fail = 0 ] && echo "package ok: $DEB"
exit $fail
