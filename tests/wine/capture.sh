#!/usr/bin/env bash
# Records the null sink while a Windows program plays under Wine, then
# checks the recording.
#   capture.sh ENV_DIR PROGRAM ARGS... -- CHECK ARGS...
# In CHECK's arguments, @capture@ stands for the recording (raw 16-bit
# stereo at 44100 Hz).
set -euo pipefail
env_dir=$1
shift
play=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do play+=("$1"); shift; done
shift
# shellcheck source=/dev/null
. "$env_dir/env"
# A capture whose sound is right but for its timing (check exit code 3) may
# have been spoilt by a dropout of the loaded sound server: taken again, up to
# three times in all. A wrong sound fails at once; a real timing fault fails
# every time.
for attempt in 1 2 3; do
  out=$(mktemp "$env_dir/tmp/capture-XXXXXX.raw")
  check=()
  for arg in "$@"; do check+=("${arg//@capture@/$out}"); done

  parec -d capture.monitor --raw --rate=44100 --channels=2 --format=s16le --latency-msec=20 </dev/null >"$out" 2>"$out.log" &
  recorder=$!
  trap 'kill $recorder 2>/dev/null || true' EXIT
  # The keep-alive stream makes the monitor deliver from the start: wait for
  # the first bytes, so the recording surely begins before the program.
  for _ in $(seq 100); do [ -s "$out" ] && break; sleep 0.05; done
  sleep 0.2
  bash "$(dirname "$0")/../../scripts/wine-env.sh" run "$env_dir" wine "${play[@]}"
  sleep 0.4
  kill "$recorder"
  wait "$recorder" 2>/dev/null || true
  trap - EXIT
  status=0
  "${check[@]}" || status=$?
  rm -f "$out" "$out.log"
  [ $status -eq 3 ] || exit $status
  echo "capture $attempt: the timing is off, taking it again"
done
exit 1
