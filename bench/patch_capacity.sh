#!/bin/bash
# The largest patch of the typical script (tests/scripts/six_saws.csd: six vco2 into a
# moogladder) that norvo run plays under a JACK server with its dummy driver with no underrun
# and no late period (a period of a script apart that was not back in time plays silence, as
# the capacity bench counts it late): patches of 1, 2, 4, ... modules until one has either,
# then halving between the last two.
#
#   bench/patch_capacity.sh BUILD_DIR [FRAMES_A_BUFFER] [here|apart] [SECONDS]
#
# Defaults: 256 frames a buffer, apart (each script in a process of its own), 10 seconds a run.
# Every module of the patch steps (the first is heard); each run's last line (frames,
# underruns, worst callback) is printed as it ends.
set -euo pipefail
build=$(cd "$1" && pwd)
frames=${2:-256}
placement=${3:-apart}
seconds=${4:-10}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/scriblet-patch-capacity.XXXXXX")
export JACK_DEFAULT_SERVER=scriblet-capacity JACK_NO_AUDIO_RESERVATION=1
export NORVO_USER_DIR="$work/user" NORVO_MOST_MODULES=100000
mkdir -p "$NORVO_USER_DIR"
apart=true
[ "$placement" = here ] && apart=false
# As many helpers as the patch asks for: the limit is what is measured here.
echo "{\"runScriptsInOwnProcess\": $apart, \"mostScriptProcesses\": 100000}" \
    >"$NORVO_USER_DIR/Ostrel-Scriblet.json"
jackd --realtime -d dummy -r 48000 -p "$frames" >"$work/jackd.log" 2>&1 &
jackd=$!
trap 'kill $jackd 2>/dev/null; wait $jackd 2>/dev/null; rm -rf "$work"' EXIT
jack_wait -w -t 20 >/dev/null
cp "$source_dir/tests/scripts/six_saws.csd" "$work/saws.csd"

# dropouts N: plays a patch of N modules and prints its underruns and late periods together
# (-1 when it did not play).
dropouts() {
    python3 - "$work/patch.json" "$work/saws.csd" "$1" <<'PY'
import json, sys
patch, script, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
module = {"maker": "Scriblet", "kind": "Scriblet", "state": {"path": script}}
json.dump({"norvoPatch": 1, "row": [module] * count}, open(patch, "w"))
PY
    if ! "$build/bin/norvo" run --no-window --audio jack --seconds "$seconds" "$work/patch.json" \
        >"$work/out" 2>"$work/err"; then
        echo "$1 modules: did not play: $(tail -n 1 "$work/err")" >&2
        echo -1
        return
    fi
    local last
    last=$(tail -n 1 "$work/out")
    echo "$1 modules: $last" >&2
    sed -n 's/.*underruns \([0-9]*\),.*late periods \([0-9]*\).*/\1 \2/p' <<<"$last" |
        awk '{ print $1 + $2 }'
}

good=0
bad=0
n=1
while :; do
    u=$(dropouts "$n")
    if [ "$u" = 0 ]; then
        good=$n
        n=$((n * 2))
    else
        bad=$n
        break
    fi
done
while [ $((bad - good)) -gt 1 ]; do
    n=$(((good + bad) / 2))
    u=$(dropouts "$n")
    if [ "$u" = 0 ]; then good=$n; else bad=$n; fi
done
echo "largest patch with no underrun or late period, $placement, $frames frames a buffer, $seconds s: $good modules"
