#!/bin/bash
# Instructions a frame that bare Csound and the module spend on one script, counted by
# callgrind as the difference between a run of 96000 frames and one of 48000, so that start-up
# cancels. Usage: bench/csound_callgrind.sh BUILD_DIR KSMPS light|typical
set -e
bench="$1/bin/csound_bench"
ksmps="$2"
script="$3"
out=$(mktemp -d)
for kind in bare module; do
    for frames in 48000 96000; do
        valgrind --tool=callgrind --callgrind-out-file="$out/$kind.$frames" \
            "$bench" run "$kind" "$script" "$ksmps" "$frames" >/dev/null 2>&1
    done
    short=$(awk '/^totals:/ {print $2}' "$out/$kind.48000")
    long=$(awk '/^totals:/ {print $2}' "$out/$kind.96000")
    echo "$kind $script ksmps $ksmps: $(((long - short) / 48000)) instructions a frame"
done
rm -r "$out"
