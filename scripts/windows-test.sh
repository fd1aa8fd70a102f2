#!/usr/bin/env bash
# Cross-builds the Windows executable and the tests that need no window with
# mingw-w64, checks the executable's form, and runs the tests under Wine
# against the bundled server, which runs natively on loopback; then the
# executable's own window under Wine on a private Xvfb, driven by a native
# test program (tests/e2e/window_wine.cpp) of the native tree; then the
# console mode as a person runs it (scripts/wine-console-test.sh) and the
# installer's install, upgrade and uninstall (scripts/wine-installer-test.sh,
# with an installer of an older version built beside this one).
#
#   scripts/windows-test.sh            the tests, as ./dev test runs them
#   scripts/windows-test.sh --bench N  instead of the tests, bench_login.exe
#                                      with N logins against the same server,
#                                      then the window's memory shown and
#                                      hidden (bench/window/wine_window_bench.cpp;
#                                      BENCH_IDLE seconds hidden, default 30)
#                                      (scripts/bench.sh --wine)
set -euo pipefail
BENCH=0
if [ "${1:-}" = --bench ]; then BENCH="${2:-200}"; fi
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
JOBS="${JOBS:-$(nproc)}"
BUILD="${ROZ_WIN_BUILD:-build/win}"
NATIVE="${ROZ_NATIVE_BUILD:-build/asan}"   # where the native portal-server was built

# Discovery probes stay on loopback, where nothing answers unless a test
# starts the gateway there.
# shellcheck source=scripts/lib/loopback.sh
source "$ROOT/scripts/lib/loopback.sh"

echo "-- Windows dependencies (cached outside the repo)"
PREFIX="$("$ROOT/scripts/win-deps.sh" | tail -1)"
export ROZ_WIN_DEPS_PREFIX="$PREFIX"
# shellcheck source=scripts/wine-env.sh
source "$ROOT/scripts/wine-env.sh"

echo "-- cross build ($BUILD)"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
  -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
  -DROZ_WIN_DEPS_PREFIX="$PREFIX" -DCMAKE_BUILD_TYPE=Release -DROZ_BUILD_BENCH=ON \
  -DROZ_UPDATE_PUBKEY="$(cat "$ROOT/tests/fixtures/update-test-key.pub.b64")" >/dev/null
cmake --build "$BUILD" -j "$JOBS"

SETUP="" OLD_SETUP="" VERSION="" OLD_VERSION=0.0.1
if [ "$BENCH" = 0 ]; then
  echo "-- installer"
  command -v makensis >/dev/null || { echo "makensis missing: install the Debian package nsis (./dev test does)"; exit 1; }
  cmake --build "$BUILD" -j "$JOBS" --target installer
  VERSION="$(sed -n 's/^ROZ_VERSION:STRING=//p' "$BUILD/CMakeCache.txt")"
  SETUP="$BUILD/rozivoveru-$VERSION-setup.exe"
  # The same program as an older version, for the upgrade: the program and
  # its installer alone (ccache makes everything but the version's few
  # files a cache hit).
  OLD="${BUILD}-$OLD_VERSION"
  cmake -S "$ROOT" -B "$OLD" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
    -DROZ_WIN_DEPS_PREFIX="$PREFIX" -DCMAKE_BUILD_TYPE=Release -DROZ_BUILD_TESTS=OFF -DROZ_VERSION=$OLD_VERSION \
    -DROZ_UPDATE_PUBKEY="$(cat "$ROOT/tests/fixtures/update-test-key.pub.b64")" >/dev/null
  cmake --build "$OLD" -j "$JOBS" --target installer
  OLD_SETUP="$OLD/rozivoveru-$OLD_VERSION-setup.exe"
fi

SERVER="$NATIVE/tools/portal-server/portal-server"
[ -x "$SERVER" ] || { echo "native portal-server missing at $SERVER (build the native tree first)"; exit 1; }
WINDOW_TEST=""
if [ "$BENCH" = 0 ]; then
  echo "-- executable form"
  EXE="$BUILD/src/rozivoveru.exe"
  "$ROOT/scripts/check-exe.sh" "$EXE" "$(sed -n 's/^ROZ_VERSION:STRING=//p' "$BUILD/CMakeCache.txt")"
  echo "-- tests under Wine"
  # The window under Wine is driven by a native test program (X, xdotool,
  # screenshots); the native tree builds it with its window tests.
  cmake --build "$NATIVE" -j "$JOBS" --target test_e2e_wine
  WINDOW_TEST="$NATIVE/tests/test_e2e_wine"
else
  echo "-- bench_login under Wine"
  # The window's memory under Wine is driven from the native side too.
  cmake --build "$NATIVE" -j "$JOBS" --target bench_wine_window
  WINDOW_TEST="$NATIVE/bench/window/bench_wine_window"
fi
# One namespace holding only loopback for the server and every Wine process.
# Wine opens sockets inside wineserver, not in the program: a wineserver
# already running outside for the same prefix (another shell, an earlier
# run) would make every connection from outside this namespace. A fresh
# tmpfs over the wineserver's socket directory, in a private mount namespace,
# gives the tests their own wineserver in here; the rest of /tmp stays, since
# the checkout itself may live there. Upstream Wine keeps that directory in
# /tmp/.wine-UID; Debian's Wine in $TMPDIR/wine-XXXXXX (the name is kept in
# the prefix), so TMPDIR points into the same tmpfs.
# ROZ_WIN_CTEST_ARGS (e.g. "-R PortalLogin") narrows the run while working.
unshare -rnm bash -s "$SERVER" "$BUILD" "${ROZ_WIN_CTEST_ARGS:-}" "$WINDOW_TEST" "$BENCH" "$ROOT" \
  "$SETUP" "$VERSION" "$OLD_SETUP" "$OLD_VERSION" <<'INNER'
set -euo pipefail
server="$1"; build="$2"; read -r -a extra <<<"$3"; window_test="$4"; bench="$5"; root="$6"
setup="$7"; version="$8"; old_setup="$9"; old_version="${10}"
ip link set lo up
mkdir -p "/tmp/.wine-$(id -u)"
mount -t tmpfs -o mode=700 tmpfs "/tmp/.wine-$(id -u)"
export TMPDIR="/tmp/.wine-$(id -u)"
# The control token lands in this namespace's private tmpfs; the tests under
# Wine get it through the environment.
"$server" --addr 127.0.0.1 --portal-port 8080 --dual --gateway --gateway-port 80 \
  --control-token-file "$TMPDIR/portal-server-control-token" </dev/null >"$build/portal-server.log" 2>&1 &
spid=$!
trap 'kill $spid 2>/dev/null || true' EXIT
for _ in $(seq 100); do grep -q "listening" "$build/portal-server.log" && break; sleep 0.1; done
grep -q "listening" "$build/portal-server.log" || { echo "portal-server did not start:"; cat "$build/portal-server.log"; exit 1; }
export ROZ_TEST_SERVER_ADDR=127.0.0.1 ROZ_TEST_SERVER_PORT=8080 ROZ_TEST_SERVER_GATEWAY_PORT=80
ROZ_TEST_SERVER_TOKEN="$(cat "$TMPDIR/portal-server-control-token")"
export ROZ_TEST_SERVER_TOKEN
if [ "$bench" != 0 ]; then
  # The login beside its floor, both inside this one Wine process.
  rc=0
  wine "$build/bench/login/bench_login.exe" "$bench" </dev/null || rc=$?
  # A wineserver (and its desktop) started without a display cannot make
  # windows: the window's run starts with a fresh one.
  timeout 30 wineserver -w </dev/null || true
  echo
  ROZ_WIN_EXE="$build/src/rozivoveru.exe" ROZ_WIN_MEMORY_EXE="$build/bench/window/bench_process_memory.exe" \
    timeout -k 10 600 "$window_test" "${BENCH_IDLE:-30}" </dev/null || rc=$?
  timeout 30 wineserver -w </dev/null || true
  exit $rc
fi
# Wine processes share one wineserver: run the tests one at a time.
rc=0
# stdin is this script (bash -s): nothing below may read it.
ctest --test-dir "$build" --output-on-failure -j 1 --timeout 1200 "${extra[@]}" </dev/null || rc=$?
# Then the real window: rozivoveru.exe on a private Xvfb, logged in and out
# against the same server; screenshots in $build/e2e-artifacts.
echo "-- the window under Wine"
ROZ_WIN_EXE="$build/src/rozivoveru.exe" ROZ_E2E_ARTIFACTS="$build/e2e-artifacts" \
  timeout -k 10 600 "$window_test" </dev/null || rc=$?
# The console mode from a prompt, and the installer's whole cycle.
bash "$root/scripts/wine-console-test.sh" "$build/src/rozivoveru.exe" </dev/null || rc=$?
bash "$root/scripts/wine-installer-test.sh" "$setup" "$version" "$old_setup" "$old_version" </dev/null || rc=$?
# Let this namespace's wineserver write its registry and end before its
# socket directory goes.
timeout 30 wineserver -w </dev/null || true
exit $rc
INNER
