#!/bin/bash
# norvo run of tests/scripts/six_saws.csd with its window on a virtual display (Xvfb), under a
# JACK server with its dummy driver, while the "Load script" file dialog is opened from the
# panel's menu and closed again, several times; prints the run's last line (frames, underruns,
# worst callback as a share of its budget). Without a session bus, as on a bare machine.
#
#   bench/jack_dialog.sh BUILD_DIR [FRAMES_A_BUFFER] [DIALOGS] [NORVO_PROGRAM]
#
# Defaults: 256 frames a buffer, 5 dialogs, the build's own norvo.
set -euo pipefail
build=$(cd "$1" && pwd)
frames=${2:-256}
dialogs=${3:-5}
norvo_program=${4:-$build/bin/norvo}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/scriblet-jack-dialog.XXXXXX")
export JACK_DEFAULT_SERVER=scriblet-dialog-bench JACK_NO_AUDIO_RESERVATION=1
export NORVO_USER_DIR="$work/user"
unset DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR GSETTINGS_BACKEND NO_AT_BRIDGE
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n 1 "$work/display")"
jackd --realtime -d dummy -r 48000 -p "$frames" >"$work/jackd.log" 2>&1 &
pids+=($!)
jack_wait -w -t 20 >/dev/null

cp "$source_dir/tests/scripts/six_saws.csd" "$work/saws.csd"
"$norvo_program" run --audio jack --seconds $((dialogs * 3 + 6)) "$work/saws.csd" \
    >"$work/out" 2>"$work/err" &
norvo=$!
pids+=($norvo)
window=""
for _ in $(seq 1 200); do
    window=$(xdotool search --onlyvisible --name '^norvo' 2>/dev/null | head -n 1 || true)
    [ -n "$window" ] && break
    sleep 0.1
done
[ -n "$window" ] || { echo "no window: $(cat "$work/err")" >&2; exit 1; }
sleep 1
for _ in $(seq 1 "$dialogs"); do
    # The file row of the display opens the module's menu; "Load script" is its second entry.
    xdotool mousemove --window "$window" 100 52 click 1
    sleep 0.3
    xdotool mousemove --window "$window" 40 $((52 + 30)) click 1
    dialog=""
    for _ in $(seq 1 100); do
        dialog=$(xdotool search --onlyvisible --name '^Open File$' 2>/dev/null | head -n 1 || true)
        [ -n "$dialog" ] && break
        sleep 0.1
    done
    [ -n "$dialog" ] || { echo "no dialog: $(cat "$work/err")" >&2; exit 1; }
    sleep 1
    xdotool windowfocus --sync "$dialog" key Escape
    sleep 1
done
wait $norvo
echo "$frames frames a buffer, $dialogs dialogs opened and closed: $(tail -n 1 "$work/out")"
grep -c . "$work/err" | sed 's/^/lines on stderr: /'
