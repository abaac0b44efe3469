#!/bin/bash
# Instructions a frame of `norvo render` against a bare Csound loop (render_bench bare) on the
# typical script (six vco2 saws, each through moogladder, the cutoff on knob 1) at one ksmps,
# end to end: callgrind's total over every thread of a 4 s render less that of a 2 s render,
# over the 96000 frames between them, so that start-up cancels.
# Usage: bench/render_callgrind.sh BUILD_DIR KSMPS [EXTRA NORVO RENDER OPTIONS...]
set -e
build="$1"
ksmps="$2"
shift 2
out=$(mktemp -d)
script="$out/typical.csd"
cat >"$script" <<CSD
<CsoundSynthesizer>
<CsInstruments>
sr = 48000
ksmps = $ksmps
nchnls = 1
0dbfs = 1
instr 1
  kcutoff = 200 + chnget:k("k1") * 4000
  chnset moogladder(vco2(0.5, 110), kcutoff, 0.5), "out1"
  chnset moogladder(vco2(0.5, 165), kcutoff, 0.5), "out2"
  chnset moogladder(vco2(0.5, 220), kcutoff, 0.5), "out3"
  chnset moogladder(vco2(0.5, 275), kcutoff, 0.5), "out4"
  chnset moogladder(vco2(0.5, 330), kcutoff, 0.5), "out5"
  chnset moogladder(vco2(0.5, 385), kcutoff, 0.5), "out6"
endin
</CsInstruments>
<CsScore>
i1 0 z
</CsScore>
</CsoundSynthesizer>
CSD
export NORVO_USER_DIR="$out/user"
# The engine in the host's own process, the one that the bare loop is compared with: callgrind
# counts only the host's process, not a helper's.
mkdir -p "$NORVO_USER_DIR"
echo '{"runScriptsInOwnProcess": false}' >"$NORVO_USER_DIR/Ostrel-Scriblet.json"
count() {
    valgrind --tool=callgrind --callgrind-out-file="$out/run" "$@" >/dev/null 2>&1
    # One file for all threads: the totals line covers them all.
    awk '/^totals:/ {print $2}' "$out/run"
}
perFrame() {
    local short long
    short=$("$@" 2)
    long=$("$@" 4)
    echo $(((long - short) / 96000))
}
moduleRun() { count "$build/bin/norvo" render "$script" --seconds "$1" "${extra[@]}"; }
bareRun() { count "$build/bin/render_bench" bare "$1" "$script"; }
extra=("$@")
module=$(perFrame moduleRun)
bare=$(perFrame bareRun)
echo "typical script, ksmps $ksmps: norvo render $module, bare loop $bare instructions a frame," \
    "ratio $(awk -v m="$module" -v b="$bare" 'BEGIN {printf "%.4f", m / b}')"
rm -r "$out"
