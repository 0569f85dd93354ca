#!/usr/bin/env bash
# The chain of the Windows build against the emulated printer of the Linux build: the job client
# runs once as a Linux program on libQuorvex.so and once under wine64 on Quorvex.dll (loaded by its
# plain export names), each against a fresh qvx-emulator on loopback with a port registered in a
# scratch port store by the qvx-portsetup of its own system. Both must print their text, and the
# two trace files must hold the same lines (time, process, thread and tag stripped; the client's
# callback address and thread id named, as they cannot be the same).
#
#   run_chain.sh WINDOWS_BUILD LINUX_BUILD [print|job]
set -euo pipefail
WIN=${1:?usage: run_chain.sh WINDOWS_BUILD LINUX_BUILD [print|job]}
LINUX=${2:?usage: run_chain.sh WINDOWS_BUILD LINUX_BUILD [print|job]}
MODE=${3:-print}
for needed in "$LINUX/bin/qvx-emulator" "$LINUX/bin/job_client" "$LINUX/bin/qvx-portsetup" \
    "$LINUX/lib/libQuorvex.so" "$WIN/bin/job_client.exe" "$WIN/bin/qvx-portsetup.exe" "$WIN/lib/Quorvex.dll"; do
    if [ ! -e "$needed" ]; then
        echo "missing $needed (the Linux build comes first: ./run test builds both)" >&2
        exit 1
    fi
done
SCRATCH=$(mktemp -d /tmp/quorvex-chain.XXXXXX)
EMULATOR_PID=""
stop_emulator() {
    if [ -n "$EMULATOR_PID" ] && kill -0 "$EMULATOR_PID" 2>/dev/null; then
        kill "$EMULATOR_PID" 2>/dev/null || true
        wait "$EMULATOR_PID" 2>/dev/null || true
    fi
    EMULATOR_PID=""
}
trap 'stop_emulator; [ -n "${QVX_KEEP_CHAIN:-}" ] || rm -rf "$SCRATCH"' EXIT INT TERM

windows_path() {  # the Windows form of a path, as Wine maps the root to Z:
    printf 'Z:%s' "$1" | tr / '\\'
}

start_emulator() {  # dir: sets DEVICE and CONTROL
    "$LINUX/bin/qvx-emulator" --listen 127.0.0.1:0 --control 127.0.0.1:0 --paper "$1/paper.log" \
        >"$1/emulator.out" 2>"$1/emulator.err" &
    EMULATOR_PID=$!
    for _ in $(seq 100); do
        [ -s "$1/emulator.out" ] && break
        kill -0 "$EMULATOR_PID" 2>/dev/null || break
        sleep 0.05
    done
    read -r _ DEVICE _ CONTROL <"$1/emulator.out" || { cat "$1/emulator.err" >&2; exit 1; }
}

run_side() {  # side text: runs the client of that side; its output in $SCRATCH/side/client.out
    local side=$1 text=$2 dir=$SCRATCH/$1 port status=0
    mkdir -p "$dir/locks" "$dir/settings"
    start_emulator "$dir"
    if [ "$side" = linux ]; then
        export ProgramFiles=$LINUX/ProgramFiles QUORVEX_PORT_STORE=$dir/ports.db \
            QUORVEX_TRACE_FILE=$dir/trace.log QUORVEX_LOCK_DIR=$dir/locks QUORVEX_SETTINGS_DIR=$dir/settings
        port=$("$LINUX/bin/qvx-portsetup" add-port --type NET --address "$DEVICE")
        "$LINUX/bin/job_client" "$LINUX/lib/libQuorvex.so" "pipe://QK/$port" "$CONTROL" "$MODE" "$text" \
            >"$dir/client.out" 2>&1 || status=$?
    else
        # The Windows side finds the companions in Wine's Program Files folder (wine-run.sh).
        unset ProgramFiles
        export QUORVEX_PORT_STORE=$(windows_path "$dir/ports.db") QUORVEX_TRACE_FILE=$(windows_path "$dir/trace.log")
        export QUORVEX_LOCK_DIR=$(windows_path "$dir/locks") QUORVEX_SETTINGS_DIR=$(windows_path "$dir/settings")
        port=$("$WIN/wine-run.sh" "$WIN/bin/qvx-portsetup.exe" add-port --type NET --address "$DEVICE" | tr -d '\r')
        "$WIN/wine-run.sh" "$WIN/bin/job_client.exe" "$(windows_path "$WIN/lib/Quorvex.dll")" "pipe://QK/$port" \
            "$CONTROL" "$MODE" "$text" >"$dir/client.out" 2>&1 || status=$?
    fi
    stop_emulator
    tr -d '\r' <"$dir/client.out" | sed "s/^/$side: /"
    if [ "$status" -ne 0 ]; then
        echo "$side: the client failed (exit $status)" >&2
        return 1
    fi
    if ! grep -q "$text" "$dir/paper.log"; then
        echo "$side: the text did not reach the paper" >&2
        return 1
    fi
    # The trace lines without time, process id, thread id and tag, compared as the same lines
    # the same number of times: threads of the library write at the same time (the device check
    # beside the client's calls), and where the device's replies and status fall among a
    # thread's own lines depends on when they arrive, so the order varies from run to run on
    # either system. A write's job is named after the thread that wrote it: that id, the
    # seventh field of the send thread's lines, is named THREAD. Only that field: Wine's thread
    # ids are small numbers, which a byte count in the same line can equal. The client's callback
    # address (the one pointer that is not at the same address on both sides) and the library's
    # own file name (libQuorvex.so, Quorvex.dll) are named too.
    local callback
    callback=$(sed -n 's/^callback: \([0-9a-f]*\).*/\1/p' "$dir/client.out" | tr -d '\r')
    tr -d '\r' <"$dir/trace.log" |
        awk '{ ids[$3] = 1; text = $0
               for (f = 1; f <= 4; ++f) text = substr(text, index(text, " ") + 1)
               line[NR] = text }
             END { for (i = 1; i <= NR; ++i) {
                       n = split(line[i], field, ",")
                       if (n >= 7 && field[4] == "SendThread" && field[5] == "SendEvent" && (field[7] in ids)) {
                           field[7] = "THREAD"
                           l = field[1]
                           for (k = 2; k <= n; ++k) l = l "," field[k]
                           print l
                       } else print line[i] } }' |
        sed -e "s/\b$callback\b/CALLBACK/g" -e "s/\b${callback#"${callback%%[1-9a-f]*}"}\b/CALLBACK/g" \
            -e 's/libQuorvex\.so   /LIBRARY/; s/Quorvex\.dll     /LIBRARY/' |
        # Ioctl lines carry the three buffer addresses of the call: inside the library they are
        # its own, which no two processes share.
        awk -F, -v OFS=, '$4 == "Ioctl" && NF >= 11 { $7 = "PTR"; $9 = "PTR"; $11 = "PTR" } { print }' |
        # The send engine looks at each status event that arrives while a job's error watch is
        # registered; which ones fall into that window (the power-on report of the device check
        # can) is timing, so the entry and exit lines of that look are left out. What it finds
        # (its warning and error lines) is compared.
        grep -Ev '^(->|<-),[0-9A-F]*,,CheckErrorWhileSending,SendEvent,CheckError,' |
        LC_ALL=C sort >"$dir/trace.lines"
}

failed=0
run_side linux "PRINTED THROUGH THE CHAIN $$" || failed=1
run_side windows "PRINTED THROUGH THE CHAIN $$" || failed=1
[ "$failed" -eq 0 ] || exit 1
if ! diff -u "$SCRATCH/linux/trace.lines" "$SCRATCH/windows/trace.lines" >"$SCRATCH/trace.diff"; then
    echo "the trace lines differ between Linux and Windows:" >&2
    head -n 60 "$SCRATCH/trace.diff" >&2
    exit 1
fi
echo "chain: both clients printed; $(wc -l <"$SCRATCH/linux/trace.lines") trace lines, the same on both sides"
