#!/usr/bin/env bash
# The Windows installer under Wine, the way a lab would use it: a silent
# install of an older version with the lab's defaults and a desktop
# shortcut, its program started as a console client that logs in with the
# server from those defaults, a silent upgrade over it while it runs (the
# client is logged off and ended first, the user's settings stay), then a
# silent uninstall that leaves the settings alone and one with /PURGE that
# removes them.
#
#   scripts/wine-installer-test.sh <new setup.exe> <new version> <old setup.exe> <old version>
#
# Run by scripts/windows-test.sh inside its loopback-only namespace, with
# the bundled server it started (ROZ_TEST_SERVER_ADDR, _PORT, _TOKEN) and
# the Wine settings of scripts/wine-env.sh. It installs into that Wine
# prefix's user profile and removes everything again at the end.
set -uo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=scripts/lib/wine-checks.sh
source "$HERE/lib/wine-checks.sh"
new_setup="${1:?usage: wine-installer-test.sh <new setup.exe> <new version> <old setup.exe> <old version>}"
new_version="${2:?}"
old_setup="${3:?}"
old_version="${4:?}"
portal() { python3 "$HERE/lib/portal-control.py" "$@"; }
server="$ROZ_TEST_SERVER_ADDR:$ROZ_TEST_SERVER_PORT"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# Wine turns every shortcut into a launcher and icons in the host's home
# (winemenubuilder): not wanted from a test.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-};winemenubuilder.exe=d"
export ROZ_HEARTBEAT_FIRST_MS=200 ROZ_HEARTBEAT_PERIOD_MS=400 ROZ_RELOGIN_PAUSE_MS=200

winvar() { wine cmd /c "echo %$1%" </dev/null 2>/dev/null | tr -d '\r\n'; }
unixpath() { winepath -u "$1" </dev/null 2>/dev/null; }
local_w="$(winvar LOCALAPPDATA)"
appdata_w="$(winvar APPDATA)"
profile_w="$(winvar USERPROFILE)"
if [ -z "$local_w" ] || [ -z "$appdata_w" ] || [ -z "$profile_w" ]; then
  echo "Wine did not name the user's folders"
  exit 1
fi
inst_w="$local_w\\Programs\\rozivoveru"
program_w="$inst_w\\rozivoveru.exe"
inst="$(unixpath "$inst_w")"
settings_dir="$(unixpath "$local_w\\Tamrix")"
settings="$settings_dir/tamrix_config.dat"
startmenu="$(unixpath "$appdata_w\\Microsoft\\Windows\\Start Menu\\Programs")/上网认证.lnk"
desktop_dir="$(unixpath "$profile_w\\Desktop")"
desktop="$desktop_dir/上网认证.lnk"
uninst_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\rozivoveru'
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'

# Wine links the profile's Desktop to the host's home: a desktop shortcut
# made here would land there. This prefix gets a Desktop of its own.
if [ -L "$desktop_dir" ]; then rm "$desktop_dir" && mkdir "$desktop_dir"; fi

# What an earlier run that stopped half-way may have left.
rm -rf "$inst" "$settings_dir"
rm -f "$startmenu" "$desktop"
wine reg delete "$uninst_key" /f </dev/null >/dev/null 2>&1 || true
wine reg delete "$run_key" /v rozivoveru /f </dev/null >/dev/null 2>&1 || true

# The uninstall entry's values, "name=value" a line, sorted; empty without one.
uninstall_entry() {
  rm -f "$work/entry.reg"
  wine reg export "$uninst_key" "$(winepath -w "$work/entry.reg" 2>/dev/null)" /y </dev/null >/dev/null 2>&1 || return 0
  python3 "$HERE/lib/reg-values.py" "$work/entry.reg" "HKEY_CURRENT_USER${uninst_key#HKCU}"
}
entry_value() { uninstall_entry | sed -n "s/^$1=//p"; }
# The values a given version's install writes (EstimatedSize aside, which
# follows the program's size).
expected_entry() {
  cat <<EOF
DisplayIcon=$program_w
DisplayName=上网认证
DisplayVersion=$1
InstallLocation=$inst_w
NoModify=dword:1
NoRepair=dword:1
Publisher=Tamrix
QuietUninstallString="$inst_w\\uninstall.exe" /S
UninstallString="$inst_w\\uninstall.exe"
EOF
}
run_value() { wine reg query "$run_key" /v rozivoveru </dev/null 2>/dev/null | tr -d '\r' | grep -c rozivoveru; }
installed_version() {
  timeout -k 5 60 wine "$inst/rozivoveru.exe" --version </dev/null 2>&1 >/dev/null | head -n 1 | tr -d '\r'
}
lnk() { python3 "$HERE/lnk-info.py" "$1" 2>&1; }
expected_lnk() {
  printf 'target: %s\nworkdir: %s\narguments: \nicon: %s,0\n' "$program_w" "$inst_w" "$program_w"
}
absent() { [ ! -e "$1" ]; }
install() {  # setup.exe, options...; its exit status
  local setup="$1"; shift
  timeout -k 5 300 wine "$setup" "$@" </dev/null >/dev/null 2>&1
}
# The uninstaller copies itself to the temporary folder, starts the copy and
# ends at once; the copy removes the installed files. It has finished once
# this namespace's wineserver has no program left to run (no other Wine
# program runs here meanwhile) and ends.
uninstall() {
  timeout -k 5 120 wine "$@" </dev/null >/dev/null 2>&1
  timeout -k 5 120 wineserver -w </dev/null >/dev/null 2>&1
}
digest() { sha256sum "$1" 2>/dev/null | cut -d' ' -f1; }

echo "-- the installer under Wine ($old_version, then $new_version)"
rc=0; install "$new_setup" /S "/SERVER=10.0.0.1;calc.exe" || rc=$?
check "a /SERVER value that is no host[:port] stops the install: exit 2" same 2 "$rc"
rc=0; install "$new_setup" /S /AUTOLOGIN=yes || rc=$?
check "an /AUTOLOGIN value other than 0 or 1 stops the install: exit 2" same 2 "$rc"
check "nothing was installed by them" absent "$inst"

# The lab's install of the older version.
rc=0; install "$old_setup" /S "/SERVER=$server" /AUTOSTART=1 /AUTOLOGIN=1 /DESKTOP=1 || rc=$?
check "silent install of $old_version: exit 0" same 0 "$rc"
check "the program is in the per-user folder" test -f "$inst/rozivoveru.exe"
check "the uninstaller is beside it" test -f "$inst/uninstall.exe"
check "the installed program is version $old_version" same "上网认证客户端 v$old_version" "$(installed_version)"
check "/SERVER, /AUTOSTART and /AUTOLOGIN wrote defaults.ini" \
  same "$(printf 'server=%s\r\nautostart=1\r\nautologin=1\r' "$server")" \
  "$(cat "$inst/defaults.ini" 2>/dev/null)"
check "the Start-menu shortcut starts the program" same "$(expected_lnk)" "$(lnk "$startmenu")"
check "the desktop shortcut (/DESKTOP=1) starts the program" same "$(expected_lnk)" "$(lnk "$desktop")"
check "the uninstall entry of $old_version" same "$(expected_entry "$old_version")" \
  "$(uninstall_entry | grep -v '^EstimatedSize=')"
check "the uninstall entry gives a size" bash -c '[[ "$1" =~ ^dword:[1-9][0-9]*$ ]]' _ "$(entry_value EstimatedSize)"
check "no settings before the first start" absent "$settings"

# The installed program's first start: no settings yet, so it starts from
# defaults.ini, whose server it logs in to (no --server given).
portal reset
printf 'demo123\n' >"$work/password"
(
  rc=0
  timeout -k 5 300 wine "$inst/rozivoveru.exe" --login --account demo --password-stdin \
    <"$work/password" >"$work/old.out" 2>"$work/old.err" || rc=$?
  echo "$rc" >"$work/old.rc"
) &
check "the installed program logs in to the server of defaults.ini" wait_until 60 \
  bash -c '[ "$(python3 "$1/lib/portal-control.py" online)" = demo ]' _ "$HERE"
check "its first start wrote the user's settings from the defaults" test -s "$settings"
check "its first start wrote the autostart value the defaults ask for" same 1 "$(run_value)"
before="$(digest "$settings")"

# The upgrade, silent, while that client runs.
rc=0; install "$new_setup" /S || rc=$?
check "silent upgrade to $new_version: exit 0" same 0 "$rc"
check "the running client was ended by the upgrade" test -f "$work/old.rc"
check "the running client ended with status 0" same 0 "$(cat "$work/old.rc" 2>/dev/null)"
check "the running client logged off first" same 1 "$(portal count logout)"
check "the running client said it logged off" contains "$work/old.err" "已断开: 已注销"
check "the installed program is now version $new_version" same "上网认证客户端 v$new_version" "$(installed_version)"
check "the upgrade kept the user's settings as they were" same "$before" "$(digest "$settings")"
check "the upgrade without options kept defaults.ini" \
  same "$(printf 'server=%s\r\nautostart=1\r\nautologin=1\r' "$server")" \
  "$(cat "$inst/defaults.ini" 2>/dev/null)"
check "the uninstall entry now says $new_version" same "$(expected_entry "$new_version")" \
  "$(uninstall_entry | grep -v '^EstimatedSize=')"
check "the Start-menu shortcut still starts the program" same "$(expected_lnk)" "$(lnk "$startmenu")"
check "the desktop shortcut was kept" test -f "$desktop"

# A silent uninstall through the entry's QuietUninstallString, with the
# value the program writes for 开机启动 present.
wine reg add "$run_key" /v rozivoveru /t REG_SZ /d "\"$program_w\" --minimized" /f </dev/null >/dev/null 2>&1
check "the autostart value is there before the uninstall" same 1 "$(run_value)"
quiet="$(entry_value QuietUninstallString)"
if [[ "$quiet" =~ ^\"([^\"]+)\"\ (.*)$ ]]; then
  uninstall "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}"
  check "the quiet uninstall removed the program and its folder" absent "$inst"
else
  check "the QuietUninstallString is a quoted program and its options" false
fi
check "the Start-menu shortcut is gone" absent "$startmenu"
check "the desktop shortcut is gone" absent "$desktop"
check "the uninstall entry is gone" same "" "$(uninstall_entry)"
check "the autostart value is gone" same 0 "$(run_value)"
check "the user's settings stayed" same "$before" "$(digest "$settings")"

# Installed again without options: no defaults.ini; then /PURGE.
rc=0; install "$new_setup" /S || rc=$?
check "silent install over the kept settings: exit 0" same 0 "$rc"
check "no defaults.ini without /SERVER, /AUTOSTART or /AUTOLOGIN" absent "$inst/defaults.ini"
check "no desktop shortcut in a silent install without /DESKTOP=1" absent "$desktop"
uninstall "$inst/uninstall.exe" /S /PURGE
check "the uninstall with /PURGE removed the program" absent "$inst"
check "/PURGE removed the user's settings" absent "$settings_dir"
check "nothing of it is left in the Start menu" absent "$startmenu"

checks_summary "wine installer"
