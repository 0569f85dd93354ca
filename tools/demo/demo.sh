#!/usr/bin/env bash
# The demo: starts qvx-emulator, registers its port in a scratch port store, and runs the quorvex
# client's demonstration against it through the library. Everything it makes lives in a scratch
# folder that is removed at the end, and the emulator is always stopped.
set -euo pipefail
BUILD=${1:?usage: demo.sh BUILD_DIR}
BUILD=$(cd "$BUILD" && pwd)

SCRATCH=$(mktemp -d /tmp/quorvex-demo.XXXXXX)
EMULATOR_PID=""
cleanup() {
    if [ -n "$EMULATOR_PID" ] && kill -0 "$EMULATOR_PID" 2>/dev/null; then
        kill "$EMULATOR_PID" 2>/dev/null || true
        wait "$EMULATOR_PID" 2>/dev/null || true
    fi
    rm -rf "$SCRATCH"
}
trap cleanup EXIT INT TERM

export ProgramFiles="$BUILD/ProgramFiles"
export QUORVEX_PORT_STORE="$SCRATCH/ports.db"
export QUORVEX_TRACE_FILE="$SCRATCH/trace.log"
export QUORVEX_LOCK_DIR="$SCRATCH/locks"
export QUORVEX_SETTINGS_DIR="$SCRATCH/settings"

echo "== starting the emulated printer"
# At 20000 bytes a second, about as fast as a receipt printer prints a logo: its pages take long
# enough that each confirmation is seen to follow the printing.
"$BUILD/bin/qvx-emulator" --listen 127.0.0.1:0 --control 127.0.0.1:0 --paper "$SCRATCH/paper.log" \
    --speed 20000 \
    >"$SCRATCH/emulator.out" 2>"$SCRATCH/emulator.err" &
EMULATOR_PID=$!
for _ in $(seq 50); do
    [ -s "$SCRATCH/emulator.out" ] && break
    sleep 0.1
done
read -r _ DEVICE _ CONTROL <"$SCRATCH/emulator.out" || { cat "$SCRATCH/emulator.err" >&2; exit 1; }
echo "   device connection $DEVICE, control connection $CONTROL"

echo "== registering the printer as a network port"
PORT=$("$BUILD/bin/qvx-portsetup" add-port --type NET --address "$DEVICE")
echo "   port $PORT: $("$BUILD/bin/qvx-portsetup" show "$PORT" | tr '\n' ' ')"

"$BUILD/bin/quorvex" demo "pipe://QK/$PORT" --control "$CONTROL"

echo "== stopping the emulator"
kill "$EMULATOR_PID"
wait "$EMULATOR_PID" 2>/dev/null || true
EMULATOR_PID=""
echo "== the library wrote $(wc -l <"$QUORVEX_TRACE_FILE") trace lines; the last ones:"
tail -n 8 "$QUORVEX_TRACE_FILE" | cut -c1-160
