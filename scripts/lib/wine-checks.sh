# shellcheck shell=bash
# Sourced by the scripts that check the Windows program as a user would
# meet it under Wine (scripts/wine-console-test.sh,
# scripts/wine-installer-test.sh): a check that says what it expected, and
# a bounded wait for a condition. They run inside the loopback-only
# namespace of scripts/windows-test.sh, with the Wine settings of
# scripts/wine-env.sh.

ROZ_CHECKS_PASSED=0
ROZ_CHECKS_FAILED=0

# check <description> <command...>: the command's success is the check's.
check() {
  local what="$1"; shift
  if "$@"; then
    ROZ_CHECKS_PASSED=$((ROZ_CHECKS_PASSED + 1))
    echo "  ok: $what"
  else
    ROZ_CHECKS_FAILED=$((ROZ_CHECKS_FAILED + 1))
    echo "  FAILED: $what"
  fi
}

# same <expected> <actual>: equal texts; says both when they differ.
same() {
  [ "$1" = "$2" ] && return 0
  printf '    expected: %q\n    actual:   %q\n' "$1" "$2"
  return 1
}

# contains <file> <text>: the file holds the text (a fixed string).
contains() {
  grep -qF -- "$2" "$1" && return 0
  echo "    '$2' not in $1:"
  sed 's/^/      | /' "$1" | tail -n 20
  return 1
}

# wait_until <seconds> <command...>: true once the command succeeds, false
# when it has not within the seconds. A bound, not a measurement.
wait_until() {
  local limit="$1"; shift
  local end=$((SECONDS + limit))
  until "$@"; do
    [ "$SECONDS" -ge "$end" ] && return 1
    sleep 0.2
  done
}

# Every line of the file starts with the local time ("2026-12-16 08:30:00 ").
timestamped() {
  local bad
  bad="$(grep -cvE '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ' "$1" || true)"
  [ "$bad" = 0 ] && [ -s "$1" ] && return 0
  echo "    lines without a time in $1:"
  grep -vE '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ' "$1" | sed 's/^/      | /' | head
  return 1
}

# The closing line of a script; its exit status.
checks_summary() {
  echo "$1: $ROZ_CHECKS_PASSED checks ok, $ROZ_CHECKS_FAILED failed"
  [ "$ROZ_CHECKS_FAILED" = 0 ]
}
