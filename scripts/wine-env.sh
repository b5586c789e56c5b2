#!/usr/bin/env bash
# A private environment for running the Windows programs under Wine: an X
# server, a PulseAudio server with a null sink, and a fresh Wine prefix, all
# under one directory and stopped by their process ids.
#
#   wine-env.sh start DIR      start everything; DIR/env holds the variables
#   wine-env.sh run DIR CMD..  run CMD inside the environment (its output
#                              comes when it ends)
#   wine-env.sh stop DIR       stop what start started
#
# The null sink is called "capture"; record it from "capture.monitor".
set -euo pipefail

cmd=${1:?usage: wine-env.sh start|run|stop DIR [CMD...]}
dir=${2:?usage: wine-env.sh start|run|stop DIR [CMD...]}
shift 2

wait_for() {  # wait_for SECONDS TEST...: poll until TEST succeeds
    local limit=$(( $1 * 10 )); shift
    for _ in $(seq "$limit"); do "$@" && return 0; sleep 0.1; done
    return 1
}

start() {
    stop  # what an earlier, interrupted run left behind
    rm -rf "$dir"
    mkdir -p "$dir/x11" "$dir/pulse" "$dir/tmp"
    chmod 700 "$dir/pulse"
    dir=$(cd "$dir" && pwd)

    # X: a wildcard cookie, so the file is ready before the display number is.
    local cookie
    cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
    echo "ffff 0000  0000  0012 4d49542d4d414749432d434f4f4b49452d31 0010 $cookie" |
        xauth -q -f "$dir/x11/auth" nmerge - 2>/dev/null
    Xvfb -displayfd 3 -auth "$dir/x11/auth" -nolisten tcp -screen 0 1024x768x24 \
        3>"$dir/x11/display" </dev/null >"$dir/x11/log" 2>&1 &
    echo $! >"$dir/x11/pid"
    wait_for 20 test -s "$dir/x11/display" || { echo "Xvfb did not start" >&2; cat "$dir/x11/log" >&2; exit 1; }
    local display=":$(head -n1 "$dir/x11/display")"

    # PulseAudio: no default script, so only what is loaded here, and no
    # client may spawn a server of its own.
    printf 'autospawn = no\n' >"$dir/pulse/client.conf"
    cat >"$dir/env" <<VARS
export DISPLAY=$display
export XAUTHORITY=$dir/x11/auth
export XDG_RUNTIME_DIR=$dir/pulse
export PULSE_RUNTIME_PATH=$dir/pulse
export PULSE_STATE_PATH=$dir/pulse
export PULSE_CLIENTCONFIG=$dir/pulse/client.conf
export PULSE_SERVER=unix:$dir/pulse/native
export WINEPREFIX=$dir/prefix
export WINEARCH=win64
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export TMPDIR=$dir/tmp
VARS
    # shellcheck source=/dev/null
    . "$dir/env"
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --log-target=stderr \
        -L "module-native-protocol-unix socket=$dir/pulse/native auth-anonymous=1" \
        -L "module-null-sink sink_name=capture rate=44100 channels=2" \
        -L "module-always-sink" </dev/null >"$dir/pulse/log" 2>&1 &
    echo $! >"$dir/pulse/pid"
    wait_for 20 pactl info >/dev/null 2>&1 || { echo "PulseAudio did not start" >&2; cat "$dir/pulse/log" >&2; exit 1; }
    pactl set-default-sink capture
    # A stream of silence keeps the sink running between the tests' streams.
    pacat --playback --raw --rate=44100 --channels=2 --format=s16le -d capture </dev/zero >/dev/null 2>&1 &
    echo $! >"$dir/pulse/keepalive.pid"

    # Wine: a new prefix made with the display set; unmanaged windows, so
    # that a box closes as soon as it is answered.
    # One server for all the tests, kept running until stop; started with its
    # output in a file, so that it holds no pipe of whoever runs this script.
    mkdir -p "$WINEPREFIX"
    wineserver -p </dev/null >"$dir/wineserver.log" 2>&1
    wineboot -i </dev/null >"$dir/wineboot.log" 2>&1
    wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f </dev/null >>"$dir/wineboot.log" 2>&1
    # A window that stays open keeps Wine's desktop process running: started
    # anew by a test's first window, it would cost that test seconds.
    wine notepad </dev/null >"$dir/keepalive.log" 2>&1 &
    echo "wine environment ready in $dir (display $display)"
}

stop() {
    [ -f "$dir/env" ] || return 0
    # shellcheck source=/dev/null
    . "$dir/env"
    wineserver -k 2>/dev/null || true
    local pidfile
    for pidfile in "$dir/pulse/keepalive.pid" "$dir/pulse/pid" "$dir/x11/pid"; do
        [ -f "$pidfile" ] || continue
        local pid; pid=$(cat "$pidfile")
        kill "$pid" 2>/dev/null || true
        wait_for 5 bash -c "! kill -0 $pid 2>/dev/null" || kill -9 "$pid" 2>/dev/null || true
        rm -f "$pidfile"
    done
}

case $cmd in
    start) start ;;
    stop) stop ;;
    run)
        # shellcheck source=/dev/null
        . "$dir/env"
        # The output goes through a file: Wine's desktop process, started by
        # the first window, outlives the program and would hold a pipe open.
        log=$(mktemp "$dir/tmp/run-XXXXXX.log")
        status=0
        "$@" </dev/null >"$log" 2>&1 || status=$?
        grep -v '^ALSA lib' "$log" || true
        rm -f "$log"
        exit $status ;;
    *) echo "unknown command $cmd" >&2; exit 2 ;;
esac
