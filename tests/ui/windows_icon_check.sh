#!/usr/bin/env bash
# The Windows icon file is the built-in icon at every size: scripts/make-ico.py
# run on resources/icon.png, read back with ImageMagick (a reader of its own).
#   windows_icon_check.sh <source dir>
set -euo pipefail
src="${1:?source dir}"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
python3 "$src/scripts/make-ico.py" "$src/resources/icon.png" "$tmp/icon.ico"

fail() { echo "FAIL: $*"; exit 1; }
sizes="$(identify -format '%wx%h ' "$tmp/icon.ico")"
[ "$sizes" = "16x16 24x24 32x32 48x48 64x64 " ] || fail "sizes are '$sizes'"
# The largest image is the source drawing itself.
ae="$(compare -metric AE "$src/resources/icon.png" "$tmp/icon.ico[4]" null: 2>&1 || true)"
[ "$ae" = 0 ] || fail "the 64-pixel image differs from icon.png in $ae pixels"
# Each smaller image is the drawing scaled down (ImageMagick's box average as
# the reference; rounding alone keeps them within a hundredth).
i=0
for s in 16 24 32 48; do
  convert "$src/resources/icon.png" -scale "${s}x${s}" "$tmp/ref$s.png"
  rmse="$(compare -metric RMSE "$tmp/ref$s.png" "$tmp/icon.ico[$i]" null: 2>&1 | sed -n 's/.*(\(.*\)).*/\1/p' || true)"
  awk -v e="$rmse" 'BEGIN { exit !(e != "" && e < 0.01) }' || fail "${s}x${s} differs from the scaled drawing (RMSE $rmse)"
  i=$((i + 1))
done
echo "ok: $sizes"
