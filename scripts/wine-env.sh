# shellcheck shell=bash
# Sourced (not run) by scripts that start cross-built Windows programs:
#
#   source scripts/wine-env.sh     # installs Wine if needed, prepares a prefix
#   roz_wine build-win/tests/foo_test.exe --gtest_brief=1
#
# It must work unattended (CI: root, no stdin, no display), so Wine is told
# not to offer its Mono/Gecko downloads, keeps quiet, and the one-time prefix
# creation is bounded in time.
#
# Caller settings: ROZ_WINEPREFIX (prefix directory), ROZ_WINEBOOT_TIMEOUT
# (seconds for the first prefix creation, default 300), ROZ_WINE_WARM
# (if set to N > 0, sourcing also calls roz_wine_warm N; unset by default).
#
# Before many short runs (ctest), call roz_wine_warm in the same mount/network
# namespace and with the same /tmp as the tests: see that function.
# This file does not change the caller's shell options (set -e etc.).

export WINEDEBUG=-all
export WINEARCH=win64
export WINEPREFIX="${ROZ_WINEPREFIX:-$HOME/.cache/rozivoveru-wineprefix}"
# Empty overrides disable mscoree (.NET/Mono) and mshtml (Gecko): without them
# Wine would ask to download those on first start.
export WINEDLLOVERRIDES="mscoree,mshtml="

_roz_wine_log() { printf '[wine-env] %s\n' "$*" >&2; }

# Installs the wine and wine64 packages when the 'wine' command is missing.
roz_wine_install() {
  command -v wine >/dev/null 2>&1 && return 0
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then sudo=(sudo -n); fi
  local logf="${TMPDIR:-/tmp}/rozivoveru-wine-install.log"
  _roz_wine_log "installing wine64 (log: $logf)"
  # wine32 is only recommended and needs i386 packages: not wanted here.
  if ! DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y \
        --no-install-recommends wine wine64 >"$logf" 2>&1 </dev/null; then
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get update >>"$logf" 2>&1 </dev/null || true
    if ! DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y \
          --no-install-recommends wine wine64 >>"$logf" 2>&1 </dev/null; then
      _roz_wine_log "installing wine failed; last lines of $logf:"
      tail -n 20 "$logf" >&2
      return 1
    fi
  fi
  command -v wine >/dev/null 2>&1
}

# Creates the Wine prefix once. A marker file written only after a complete
# wineboot tells later calls (and later CI runs) that the prefix is usable.
roz_wine_prefix() {
  local marker="$WINEPREFIX/.rozivoveru-ready"
  [ -f "$marker" ] && return 0
  mkdir -p "$(dirname "$WINEPREFIX")"
  local lockf="$WINEPREFIX.lock" rc=0
  (
    # Two callers at once would both run wineboot on the same directory.
    flock 9
    [ -f "$marker" ] && exit 0
    _roz_wine_log "creating Wine prefix $WINEPREFIX"
    local t=${ROZ_WINEBOOT_TIMEOUT:-300}
    # No display: wineboot must not try to open dialogs; stdin closed so
    # nothing can wait for an answer. wineserver -w waits for the registry
    # to be written out before the marker is set.
    if env -u DISPLAY -u WAYLAND_DISPLAY timeout -k 10 "$t" wine wineboot --init \
          </dev/null >"$WINEPREFIX.boot.log" 2>&1 \
       && timeout -k 10 "$t" wineserver -w </dev/null >>"$WINEPREFIX.boot.log" 2>&1 \
       && [ -f "$WINEPREFIX/system.reg" ]; then
      touch "$marker"
    else
      _roz_wine_log "wineboot failed or timed out after ${t}s; see $WINEPREFIX.boot.log"
      tail -n 20 "$WINEPREFIX.boot.log" >&2
      exit 1
    fi
  ) 9>"$lockf" || rc=$?
  return "$rc"
}

# Wine installed and the prefix ready; returns non-zero otherwise.
roz_wine_ensure() {
  roz_wine_install && roz_wine_prefix
}

# Starts the wineserver and Wine's background services now, detached from
# the caller's stdout/stderr, and keeps them for $1 idle seconds (default 120).
# Why: every program started while no server runs boots Wine's services,
# and those inherit the program's output pipes; ctest then waits a few
# seconds per test until they exit (measured: 5 tests 25 s cold, 2.4 s warm).
# The server ends by itself once idle for that long.
roz_wine_warm() {
  local keep=${1:-120}
  [ "$keep" = 0 ] && return 0
  # Fails harmlessly when a server for this prefix already runs.
  wineserver -p"$keep" </dev/null >/dev/null 2>&1 || true
  timeout -k 5 120 wine cmd /c exit </dev/null >/dev/null 2>&1 || true
}

# Runs a Windows program under Wine with the settings above; the exit status
# is the program's.
roz_wine() {
  roz_wine_ensure || return 1
  wine "$@"
}

if roz_wine_ensure; then
  if [ "${ROZ_WINE_WARM:-0}" != 0 ]; then roz_wine_warm "$ROZ_WINE_WARM"; fi
else
  false
fi
