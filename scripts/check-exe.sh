#!/usr/bin/env bash
# The shipped executable must be a GUI-subsystem PE32+ program that imports
# only DLLs every Windows has: no mingw runtime DLLs to ship beside it. It
# carries its icon, its version information (the version given, e.g. the
# build's ROZ_VERSION) and its application manifest.
#   check-exe.sh <rozivoveru.exe> <version>
set -euo pipefail
exe="${1:?exe}"
version="${2:?version}"
dump="$(x86_64-w64-mingw32-objdump -p "$exe")"
# A here-string, not "echo | grep -q": grep -q stops reading at the first
# match, and under pipefail echo's broken pipe would fail the check.
grep -q 'Subsystem[[:space:]]*00000002' <<<"$dump" || { echo "not a GUI-subsystem program: $exe"; exit 1; }
dlls="$(echo "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)"
echo "imports: $(echo $dlls)"
allowed='^(kernel32|user32|gdi32|shell32|advapi32|ws2_32|iphlpapi|crypt32|bcrypt|secur32|normaliz|wldap32|opengl32|imm32|ole32|oleaut32|comdlg32|winmm|msvcrt|ucrtbase|userenv|shlwapi|ntdll|dwmapi|version|api-ms-win-[a-z0-9-]+)\.dll$'
bad="$(echo "$dlls" | grep -Ev "$allowed" || true)"
if [ -n "$bad" ]; then echo "imports non-system DLLs: $bad"; exit 1; fi

res="$(python3 "$(dirname "${BASH_SOURCE[0]}")/pe-resources.py" "$exe")"
need() {  # description, fixed text that must be one of the lines
  grep -qxF -- "$2" <<<"$res" || { echo "missing $1: '$2' in $exe"; echo "$res"; exit 1; }
}
grep -qE '^icon-group [^:]+: 16x16 24x24 32x32 48x48 64x64$' <<<"$res" ||
  { echo "no icon group with the sizes 16 to 64 in $exe"; echo "$res"; exit 1; }
need "file description" "version-string: FileDescription=上网认证"
need "product name" "version-string: ProductName=上网认证"
need "file version" "version-string: FileVersion=$version"
need "product version" "version-string: ProductVersion=$version"
# The four numbers Windows keeps: the leading numbers of the version, the
# missing ones 0.
read -r a b c d _ <<<"$(grep -oE '[0-9]+' <<<"$version" | tr '\n' ' ')"
need "fixed file version" "version-fixed: $((10#${a:-0})).$((10#${b:-0})).$((10#${c:-0})).$((10#${d:-0}))"
grep -q '^manifest: .*<dpiAwareness[^>]*>PerMonitorV2</dpiAwareness>' <<<"$res" ||
  { echo "manifest without per-monitor DPI awareness v2 in $exe"; exit 1; }
grep -q '^manifest: .*<dpiAware[^>]*>true/pm</dpiAware>' <<<"$res" ||
  { echo "manifest without the per-monitor dpiAware fallback in $exe"; exit 1; }
grep -q '^manifest: .*requestedExecutionLevel level="asInvoker"' <<<"$res" ||
  { echo "manifest without the asInvoker execution level in $exe"; exit 1; }
echo "ok: GUI subsystem, system DLLs only, icon, version $version, manifest"
