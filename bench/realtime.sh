#!/usr/bin/env bash
# Real time on a sound server: key-on to output, idle and with every core of
# the machine kept busy by other processes, and the dropouts a listener would
# hear in a minute of 24 voices under that load, with the period the device
# adapted to and the underruns it counted in each run. A private PulseAudio
# server with a null sink stands in for the user's.
#   bench/realtime.sh BUILD_DIR     (a build with bench_realtime and spu-host)
set -euo pipefail
build=$(cd "${1:?usage: realtime.sh BUILD_DIR}" && pwd)
dir=$(mktemp -d /tmp/spu_realtime_XXXXXX)
load_pids=()
cleanup() {
  for pid in "${load_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ -f "$dir/pid" ] && kill "$(cat "$dir/pid")" 2>/dev/null || true
  [ -f "$dir/keepalive" ] && kill "$(cat "$dir/keepalive")" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

mkdir -p "$dir/pulse"
chmod 700 "$dir/pulse"
printf 'autospawn = no\n' >"$dir/pulse/client.conf"
export XDG_RUNTIME_DIR=$dir/pulse PULSE_RUNTIME_PATH=$dir/pulse PULSE_STATE_PATH=$dir/pulse
export PULSE_CLIENTCONFIG=$dir/pulse/client.conf PULSE_SERVER=unix:$dir/pulse/native
export SDL_AUDIODRIVER=pulseaudio SPU_OUTPUT=device
pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --log-target=stderr \
  -L "module-native-protocol-unix socket=$dir/pulse/native auth-anonymous=1" \
  -L "module-null-sink sink_name=capture rate=44100 channels=2" </dev/null >"$dir/log" 2>&1 &
echo $! >"$dir/pid"
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pactl set-default-sink capture
# A stream of silence keeps the sink running between the plug-in's openings.
pacat --playback --raw --rate=44100 --channels=2 --format=s16le -d capture </dev/zero >/dev/null 2>&1 &
echo $! >"$dir/keepalive"

echo "idle machine:"
"$build/bin/bench_realtime" "$build/bin/libspu_dsound.so" capture.monitor

echo "every core busy ($(nproc) busy processes), then 60 s of 24 voices:"
for _ in $(seq "$(nproc)"); do
  (while :; do :; done) &
  load_pids+=($!)
done
"$build/bin/bench_realtime" "$build/bin/libspu_dsound.so" capture.monitor 60
