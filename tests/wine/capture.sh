#!/usr/bin/env bash
# Records the null sink while the Windows check program plays a scenario,
# then checks the recording.
#   capture.sh ENV_DIR CAPTURE_CHECK SCENARIO WINE_CHECKS DLL
set -euo pipefail
env_dir=$1 capture_check=$2 scenario=$3 program=$4 dll=$5
# shellcheck source=/dev/null
. "$env_dir/env"
out=$(mktemp "$env_dir/tmp/capture-$scenario-XXXXXX.raw")
parec -d capture.monitor --raw --rate=44100 --channels=2 --format=s16le --latency-msec=20 </dev/null >"$out" 2>"$out.log" &
recorder=$!
trap 'kill $recorder 2>/dev/null || true' EXIT
# The keep-alive stream makes the monitor deliver from the start: wait for
# the first bytes, so the recording surely begins before the scenario.
for _ in $(seq 100); do [ -s "$out" ] && break; sleep 0.05; done
sleep 0.2
bash "$(dirname "$0")/../../scripts/wine-env.sh" run "$env_dir" wine "$program" "play-$scenario" "$dll"
sleep 0.4
kill "$recorder"
wait "$recorder" 2>/dev/null || true
trap - EXIT
"$capture_check" "$scenario" "$out"
rm -f "$out" "$out.log"
