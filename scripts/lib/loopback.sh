# Sourced by ./dev and the scripts that start the program or a server: the
# discovery probes point at a loopback address where nothing answers unless a
# test starts the bundled gateway there, and in_netns runs a command in a
# network namespace holding only loopback, so nothing it does can leave
# 127.0.0.0/8. Values already in the environment are kept.
export ROZ_PROBE_CONNECTTEST_URL="${ROZ_PROBE_CONNECTTEST_URL:-http://127.0.0.1:9/connecttest.txt}"
export ROZ_PROBE_WEBSITE_URL="${ROZ_PROBE_WEBSITE_URL:-http://127.0.0.1:9/}"
export ROZ_PROBE_FIXED_URL="${ROZ_PROBE_FIXED_URL:-http://127.0.0.1:9}"

in_netns() { unshare -rn bash -c 'ip link set lo up && exec "$@"' netns "$@"; }
