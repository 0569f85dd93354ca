#!/usr/bin/env bash
# Runs the C client against the emulated printer: starts qvx-emulator, registers it as a network
# port in a scratch port store, runs the client and checks that its text reached the paper.
set -euo pipefail
BIN=${1:?usage: run_c_client.sh BIN_DIR}
SCRATCH=$(mktemp -d /tmp/quorvex-c-client.XXXXXX)
EMULATOR_PID=""
cleanup() {
    if [ -n "$EMULATOR_PID" ] && kill -0 "$EMULATOR_PID" 2>/dev/null; then
        kill "$EMULATOR_PID" 2>/dev/null || true
        wait "$EMULATOR_PID" 2>/dev/null || true
    fi
    rm -rf "$SCRATCH"
}
trap cleanup EXIT INT TERM

export QUORVEX_PORT_STORE="$SCRATCH/ports.db"
export QUORVEX_TRACE_FILE="$SCRATCH/trace.log"
export QUORVEX_LOCK_DIR="$SCRATCH/locks"
export QUORVEX_SETTINGS_DIR="$SCRATCH/settings"

"$BIN/qvx-emulator" --listen 127.0.0.1:0 --control 127.0.0.1:0 --paper "$SCRATCH/paper.log" \
    >"$SCRATCH/emulator.out" 2>"$SCRATCH/emulator.err" &
EMULATOR_PID=$!
# The emulator prints its addresses once it listens; wait for that line (or its end).
for _ in $(seq 100); do
    [ -s "$SCRATCH/emulator.out" ] && break
    kill -0 "$EMULATOR_PID" 2>/dev/null || break
    sleep 0.05
done
read -r _ DEVICE _ _ <"$SCRATCH/emulator.out" || { cat "$SCRATCH/emulator.err" >&2; exit 1; }
PORT=$("$BIN/qvx-portsetup" add-port --type NET --address "$DEVICE")

TEXT="PRINTED BY A C CLIENT $$"
"$BIN/c_client" "pipe://QK/$PORT" "$TEXT"$'\n'

kill "$EMULATOR_PID"
wait "$EMULATOR_PID" 2>/dev/null || true
EMULATOR_PID=""
if ! grep -q "$TEXT" "$SCRATCH/paper.log"; then
    echo "the text did not reach the paper; paper log:" >&2
    cat "$SCRATCH/paper.log" >&2
    exit 1
fi
echo "c_client: text printed"
