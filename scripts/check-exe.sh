#!/usr/bin/env bash
# The shipped executable must be a GUI-subsystem PE32+ program that imports
# only DLLs every Windows has: no mingw runtime DLLs to ship beside it.
set -euo pipefail
exe="${1:?exe}"
dump="$(x86_64-w64-mingw32-objdump -p "$exe")"
# A here-string, not "echo | grep -q": grep -q stops reading at the first
# match, and under pipefail echo's broken pipe would fail the check.
grep -q 'Subsystem[[:space:]]*00000002' <<<"$dump" || { echo "not a GUI-subsystem program: $exe"; exit 1; }
dlls="$(echo "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)"
echo "imports: $(echo $dlls)"
allowed='^(kernel32|user32|gdi32|shell32|advapi32|ws2_32|iphlpapi|crypt32|bcrypt|secur32|normaliz|wldap32|opengl32|imm32|ole32|oleaut32|comdlg32|winmm|msvcrt|ucrtbase|userenv|shlwapi|ntdll|dwmapi|version|api-ms-win-[a-z0-9-]+)\.dll$'
bad="$(echo "$dlls" | grep -Ev "$allowed" || true)"
if [ -n "$bad" ]; then echo "imports non-system DLLs: $bad"; exit 1; fi
echo "ok: GUI subsystem, system DLLs only"
