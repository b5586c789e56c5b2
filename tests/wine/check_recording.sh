#!/usr/bin/env bash
# Checks the recorder's script of the voice scenario: the sample's upload
# is one load line, and the last call, which reached the recorder just
# before the process's exit ended its writer's thread, is written too.
#   check_recording.sh SCRIPT
set -euo pipefail
script=$1
grep -qx 'load 0x1000 voice-record-1.bin' "$script" || { echo "$script: the upload is not one load line" >&2; exit 1; }
last=$(tail -n 2 "$script" | tr '\n' ' ')
[ "$last" = 'SPUclose expect 0 ' ] || { echo "$script ends with '$last', not with SPUclose" >&2; exit 1; }
echo "$script: $(wc -l <"$script") lines, the upload one load, the last call SPUclose"
