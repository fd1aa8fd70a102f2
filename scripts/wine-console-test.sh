#!/usr/bin/env bash
# The console mode of the Windows program under Wine, as a person runs it
# from cmd: --login against the bundled server, --status and --logout asking
# it over the one-client channel, --quit, and a refused password. Checks the
# exit statuses and the Chinese lines the program writes.
#
#   scripts/wine-console-test.sh <rozivoveru.exe>
#
# Run by scripts/windows-test.sh inside its loopback-only namespace, with
# the bundled server it started (ROZ_TEST_SERVER_ADDR, _PORT, _TOKEN) and
# the Wine settings of scripts/wine-env.sh.
set -uo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=scripts/lib/wine-checks.sh
source "$HERE/lib/wine-checks.sh"
exe="${1:?usage: wine-console-test.sh <rozivoveru.exe>}"
portal() { python3 "$HERE/lib/portal-control.py" "$@"; }
server="$ROZ_TEST_SERVER_ADDR:$ROZ_TEST_SERVER_PORT"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# Beats soon and often, so a few of them happen while the session is up.
export ROZ_HEARTBEAT_FIRST_MS=200 ROZ_HEARTBEAT_PERIOD_MS=400 ROZ_RELOGIN_PAUSE_MS=200

# run <name> <args...>: the program run to its end; standard error in
# $work/<name>.err, the exit status in $work/<name>.rc.
run() {
  local name="$1"; shift
  local rc=0
  timeout -k 5 120 wine "$exe" "$@" </dev/null >"$work/$name.out" 2>"$work/$name.err" || rc=$?
  echo "$rc" >"$work/$name.rc"
}
rc_of() { cat "$work/$1.rc"; }
err_of() { cat "$work/$1.err"; }
online() { [ "$(portal online)" = "$1" ]; }

# A console client left running, logged in as demo; its status in
# $work/<name>.rc once it has ended (ended <name>).
start_client() {
  local name="$1"
  printf 'demo123\n' >"$work/password"
  (
    rc=0
    timeout -k 5 300 wine "$exe" --login --method portal --server "$server" --account demo --password-stdin \
      <"$work/password" >"$work/$name.out" 2>"$work/$name.err" || rc=$?
    echo "$rc" >"$work/$name.rc"
  ) &
}
ended() { [ -f "$work/$1.rc" ]; }

echo "-- the console mode under Wine"
portal reset
run status0 --status
check "--status with no client: exit 3" same 3 "$(rc_of status0)"
check "--status with no client says so" same "没有正在运行的客户端" "$(err_of status0)"

start_client login1
check "--login logs in" wait_until 60 online demo
check "--login says it is online" wait_until 30 grep -qF "已连接: 登录成功!" "$work/login1.err"
run status1 --status
check "--status while online: exit 0" same 0 "$(rc_of status1)"
check "--status while online says 已连接" same "已连接" "$(err_of status1)"
run second --login --method portal --server "$server" --account demo
check "a second client does not start: exit 1" same 1 "$(rc_of second)"
check "a second client says one runs" contains "$work/second.err" "已有客户端在运行"
run logout1 --logout
check "--logout: exit 0" same 0 "$(rc_of logout1)"
check "--logout says 已注销" same "已注销" "$(err_of logout1)"
check "the console client ends after --logout" wait_until 30 ended login1
check "the console client's exit status is 0" same 0 "$(cat "$work/login1.rc" 2>/dev/null)"
check "the server saw one logout" same 1 "$(portal count logout)"
check "nobody is online afterwards" online ""
for line in "正在登录..." "已连接: 登录成功!" "正在注销..." "已断开: 已注销"; do
  check "the console client wrote '$line'" contains "$work/login1.err" "$line"
done
check "every line of the console client has its time" timestamped "$work/login1.err"
run status2 --status
check "--status after the client ended: exit 3" same 3 "$(rc_of status2)"

# --quit, as the installer asks a running client to end.
portal reset
start_client login2
check "a new console client logs in" wait_until 60 online demo
run quit1 --quit
check "--quit: exit 0" same 0 "$(rc_of quit1)"
check "--quit says the client ended" same "客户端已退出" "$(err_of quit1)"
check "the console client has ended when --quit returns" wait_until 10 ended login2
check "the console client's exit status after --quit is 0" same 0 "$(cat "$work/login2.rc" 2>/dev/null)"
check "--quit logged the session off" same 1 "$(portal count logout)"
run quit2 --quit
check "--quit with no client: exit 0" same 0 "$(rc_of quit2)"
check "--quit with no client says so" same "没有正在运行的客户端" "$(err_of quit2)"

# A refused password ends the run with status 2 and no second try.
portal reset
portal scenario password_error
printf 'wrong-password\n' >"$work/wrong"
rc=0
timeout -k 5 120 wine "$exe" --login --method portal --server "$server" --account demo --password-stdin \
  <"$work/wrong" >"$work/refused.out" 2>"$work/refused.err" || rc=$?
check "a refused password: exit 2" same 2 "$rc"
check "a refused password says it is not tried again" contains "$work/refused.err" "服务器拒绝了用户名或密码, 不再重试"
check "a refused password is tried once" same 1 "$(portal count login)"
check "the password is in no line the program wrote" bash -c '! grep -qF wrong-password "$1"/*.err "$1"/*.out' _ "$work"
portal reset

checks_summary "wine console"
