#!/bin/bash
# norvo run of tests/scripts/six_saws.csd under a JACK server with its dummy driver while the
# script is saved again and again, or started from a patch after consent; prints the run's
# last line (frames, underruns, worst callback as a share of its budget).
#
#   bench/jack_reload.sh BUILD_DIR [FRAMES_A_BUFFER] [SAVES] [save|consent]
#
# Defaults: 64 frames a buffer, 20 saves one second apart, save.
set -euo pipefail
build=$(cd "$1" && pwd)
frames=${2:-64}
saves=${3:-20}
mode=${4:-save}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/scriblet-jack-reload.XXXXXX")
export JACK_DEFAULT_SERVER=scriblet-bench JACK_NO_AUDIO_RESERVATION=1
export NORVO_USER_DIR="$work/user"
jackd --realtime -d dummy -r 48000 -p "$frames" >"$work/jackd.log" 2>&1 &
jackd=$!
trap 'kill $jackd 2>/dev/null; wait $jackd 2>/dev/null; rm -rf "$work"' EXIT
jack_wait -w -t 20 >/dev/null

script="$work/saws.csd"
version() { cat "$source_dir/tests/scripts/six_saws.csd"; echo "; save $1"; }
version 0 >"$script"
target=$script
seconds=$((saves + 4))
if [ "$mode" = consent ]; then
    target="$work/patch.json"
    python3 - "$target" "$work/gone.csd" "$script" <<'PY'
import json, sys
patch, gone, script = sys.argv[1:]
text = open(script).read()
json.dump({"norvoPatch": 1, "row": [{"maker": "Scriblet", "kind": "Scriblet",
                                      "state": {"path": gone, "script": text}}]},
          open(patch, "w"))
PY
    seconds=4
    saves=0
fi
"$build/bin/norvo" run --no-window --audio jack --trust --seconds "$seconds" "$target" \
    >"$work/out" 2>"$work/err" &
norvo=$!
for _ in $(seq 1 100); do grep -q "playing on" "$work/err" && break; sleep 0.1; done
for i in $(seq 1 "$saves"); do
    sleep 1
    version "$i" >"$script"
done
wait $norvo
echo "$mode, $frames frames a buffer, $saves saves: $(tail -n 1 "$work/out")"
