#!/usr/bin/env bash
# The PE tables of the Windows build as objdump reads them: the DLL's export
# table (ordinal base 2, the 23 plain names with their ordinals) and, for the
# DLL and each program given, imports from system DLLs only; the DLL imports
# none of the calls that heuristic virus scanners take for code injection.
#   check_pe.sh OBJDUMP DLL [EXE...]
set -euo pipefail
objdump=$1 dll=$2
shift 2
failed=0
fail() { echo "FAILED: $*"; failed=1; }

expected="2 HOVgetLibType
3 HOVgetLibName
4 HOVgetLibVersion
5 SPUconfigure
6 SPUabout
7 SPUinit
8 SPUshutdown
9 SPUtest
10 SPUopen
11 SPUclose
12 SPUplaySample
13 SPUstartChannels1
14 SPUstartChannels2
15 SPUstopChannels1
16 SPUstopChannels2
17 SPUputOne
18 SPUgetOne
19 SPUsetAddr
20 SPUsetPitch
21 SPUsetVolumeL
22 SPUsetVolumeR
23 SPUplayADPCMchannel
24 SPUopen2"

dump=$("$objdump" -p "$dll")
grep -q 'Export Address Table -- Ordinal Base 2$' <<<"$dump" || fail "ordinal base is not 2"
# Name table rows are "[index] name"; the ordinal is the index plus the base.
exports=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" |
          sed -n 's/^[[:space:]]*\[ *\([0-9]*\)\] \(.*\)$/\1 \2/p' |
          awk '{ print $1 + 2, $2 }' | sort -n)
echo "exports (ordinal name):"
echo "$exports"
[ "$exports" = "$expected" ] || fail "the export table differs from the 23 names with ordinals 2 to 24"
# Every address slot is named: no export by ordinal only.
slots=$(grep -c '+base\[' <<<"$dump" || true)
[ "$slots" -eq 23 ] || fail "$slots export address slots, not 23"

for file in "$dll" "$@"; do
    imports=$("$objdump" -p "$file" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
    echo "$(basename "$file") imports: $(echo $imports)"
    for name in $imports; do
        case $name in
            kernel32.dll | user32.dll | msvcrt.dll | dsound.dll | winmm.dll) ;;
            *) fail "$(basename "$file") imports $name" ;;
        esac
    done
done
# Another thread's context, another process's handles: a sound plug-in needs
# none of them, and a scanner that flags the DLL keeps users from loading it.
suspicious="SuspendThread ResumeThread GetThreadContext SetThreadContext OpenProcess DuplicateHandle
CreateRemoteThread WriteProcessMemory ReadProcessMemory VirtualAllocEx"
functions=$("$objdump" -p "$dll" | sed -n '/DLL Name:/,$p' | awk 'NF == 3 && $1 ~ /^[0-9a-f]+$/ { print $3 }')
for name in $suspicious; do
    grep -qx "$name" <<<"$functions" && fail "$(basename "$dll") imports $name"
done
exit $failed
