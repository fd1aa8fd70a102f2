#!/usr/bin/env bash
# Runs every fuzzer of a build for a bounded time each; any crash fails.
# What failed, with the input that did it, is also written to
# <build dir>/fuzz-failures.txt, which ./dev test repeats in its summary (the
# fuzzers' own output scrolls far away before a long run ends).
set -euo pipefail
dir="${1:?build dir}"
secs="${FUZZ_SECONDS:-20}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
failures="$dir/fuzz-failures.txt"
: > "$failures"
status=0
for f in "$dir"/tests/fuzz/fuzz_*; do
  [ -f "$f" ] && [ -x "$f" ] || continue
  name="$(basename "$f")"
  corpus="$(mktemp -d)"
  artifacts="$(mktemp -d)"
  seeds="$root/tests/fuzz/corpus/$name"
  [ -d "$seeds" ] && cp -r "$seeds"/. "$corpus"/
  echo "-- $name (${secs}s)"
  if ! "$f" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=256 -print_final_stats=0 \
    -artifact_prefix="$artifacts/" "$corpus" >"$corpus.log" 2>&1; then
    echo "FUZZER FAILED: $name"; tail -40 "$corpus.log"; status=1
    {
      echo "$name: $(grep -m1 -E '^==[0-9]+==ERROR|^SUMMARY|ERROR: libFuzzer' "$corpus.log" || tail -1 "$corpus.log")"
      for a in "$artifacts"/*; do
        [ -f "$a" ] || continue
        echo "  $(basename "$a") ($(stat -c %s "$a") bytes, base64): $(head -c 2048 "$a" | base64 -w0)"
      done
    } >>"$failures"
  fi
  rm -rf "$corpus" "$corpus.log" "$artifacts"
done
exit $status
