#!/usr/bin/env bash
# The benchmarks, on a Release build: each prints the client beside its floor
# and the goal beside the ratio. Nothing is asserted; run them on a quiet
# machine, or under a known load, and compare runs made alike.
#
#   scripts/bench.sh           bench_login and bench_window, natively
#   scripts/bench.sh --wine    also bench_login.exe under Wine, against the
#                              native bundled server, beside its floor
#
# Settings: JOBS, BENCH_LOAD (busy processes running beside the benchmarks,
# default 0: a loaded run is one with BENCH_LOAD set to the number of cores or
# more), BENCH_LOGINS (logins of bench_login, default 200),
# BENCH_IDLE (seconds the windows idle, 30), BENCH_ROUNDS (logins through the
# window, 100), BENCH_SOAK (seconds of the unattended soak, 1800),
# ROZ_BENCH_CLIENT (another client binary for bench_window).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
JOBS="${JOBS:-$(nproc)}"
BUILD="${ROZ_BENCH_BUILD:-build/bench}"
export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1
# Nothing leaves loopback: the probes point where nothing answers, and every
# program runs in a namespace holding only loopback.
# shellcheck source=scripts/lib/loopback.sh
source "$ROOT/scripts/lib/loopback.sh"

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DROZ_BUILD_BENCH=ON \
  -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target bench_login bench_window bench_bare_window bench_soak rozivoveru portal-server

# A known load: busy loops at normal priority, ended with the script.
load_pids=()
stop_load() { [ ${#load_pids[@]} = 0 ] || kill "${load_pids[@]}" 2>/dev/null || true; }
trap stop_load EXIT
for _ in $(seq 1 "${BENCH_LOAD:-0}"); do
  (while :; do :; done) &
  load_pids+=($!)
done
[ "${BENCH_LOAD:-0}" = 0 ] || { echo "== under load: ${BENCH_LOAD} busy processes"; sleep 5; }
echo "== load average $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) on $(nproc) cores"
in_netns "$BUILD/bench/login/bench_login" "${BENCH_LOGINS:-200}"
echo
in_netns "$BUILD/bench/window/bench_window" "${BENCH_IDLE:-30}" "${BENCH_ROUNDS:-100}"
# The unattended soak; BENCH_SOAK seconds (default 1800).
in_netns "$BUILD/bench/soak/bench_soak" "${BENCH_SOAK:-1800}"
if [ "${1:-}" = --wine ]; then
  echo
  ROZ_NATIVE_BUILD="$BUILD" "$ROOT/scripts/windows-test.sh" --bench "${BENCH_LOGINS:-200}"
fi
