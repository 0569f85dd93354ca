#!/usr/bin/env bash
# The C client of the Windows build (linked against Quorvex.dll's import library) under wine64,
# against the Linux build's emulator: registers the emulator as a network port with the Windows
# qvx-portsetup, runs the client and checks that its text reached the paper.
#   run_c_client_windows.sh WINDOWS_BUILD LINUX_BUILD
set -euo pipefail
WIN=${1:?usage: run_c_client_windows.sh WINDOWS_BUILD LINUX_BUILD}
LINUX=${2:?usage: run_c_client_windows.sh WINDOWS_BUILD LINUX_BUILD}
[ -x "$LINUX/bin/qvx-emulator" ] || { echo "missing $LINUX/bin/qvx-emulator (build Linux first)" >&2; exit 1; }
SCRATCH=$(mktemp -d /tmp/quorvex-c-client-windows.XXXXXX)
EMULATOR_PID=""
cleanup() {
    if [ -n "$EMULATOR_PID" ] && kill -0 "$EMULATOR_PID" 2>/dev/null; then
        kill "$EMULATOR_PID" 2>/dev/null || true
        wait "$EMULATOR_PID" 2>/dev/null || true
    fi
    [ -n "${QVX_KEEP_CHAIN:-}" ] || rm -rf "$SCRATCH"
}
trap cleanup EXIT INT TERM
windows_path() { printf 'Z:%s' "$1" | tr / '\\'; }

mkdir -p "$SCRATCH/locks"
export QUORVEX_PORT_STORE=$(windows_path "$SCRATCH/ports.db") QUORVEX_TRACE_FILE=$(windows_path "$SCRATCH/trace.log")
export QUORVEX_LOCK_DIR=$(windows_path "$SCRATCH/locks")
# Quorvex.dll is found as an application's DLLs are: along the search path.
export WINEPATH=$(windows_path "$WIN/lib")
"$LINUX/bin/qvx-emulator" --listen 127.0.0.1:0 --control 127.0.0.1:0 --paper "$SCRATCH/paper.log" \
    >"$SCRATCH/emulator.out" 2>"$SCRATCH/emulator.err" &
EMULATOR_PID=$!
for _ in $(seq 100); do
    [ -s "$SCRATCH/emulator.out" ] && break
    kill -0 "$EMULATOR_PID" 2>/dev/null || break
    sleep 0.05
done
read -r _ DEVICE _ _ <"$SCRATCH/emulator.out" || { cat "$SCRATCH/emulator.err" >&2; exit 1; }
PORT=$("$WIN/wine-run.sh" "$WIN/bin/qvx-portsetup.exe" add-port --type NET --address "$DEVICE" | tr -d '\r')
TEXT="PRINTED BY A C CLIENT ON WINDOWS $$"
"$WIN/wine-run.sh" "$WIN/bin/c_client.exe" "pipe://QK/$PORT" "$TEXT"$'\n'
kill "$EMULATOR_PID"
wait "$EMULATOR_PID" 2>/dev/null || true
EMULATOR_PID=""
if ! grep -q "$TEXT" "$SCRATCH/paper.log"; then
    echo "the text did not reach the paper; paper log:" >&2
    cat "$SCRATCH/paper.log" >&2
    exit 1
fi
echo "c_client (Windows): text printed"
