#!/usr/bin/env bash
# The chain of the Windows build against the emulated printer of the Linux build: the job client
# runs once as a Linux program on libQuorvex.so and once under wine64 on Quorvex.dll (loaded by its
# plain export names), each against a fresh qvx-emulator on loopback with a port registered in a
# scratch port store by the qvx-portsetup of its own system. Both must print their text, and the
# two trace files must hold the same lines (time, process, thread and tag stripped; the client's
# callback address and thread id named, as they cannot be the same; what depends on timing alone
# is held to a rule instead, see split_trace). In job mode the client prints a job of three pages
# that the emulator's cover interrupts in page 2; the paper and the job's events must follow the
# rule of a reprint on both sides.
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
[ -z "${QVX_KEEP_CHAIN:-}" ] || echo "chain: the scratch folder $SCRATCH is kept" >&2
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
    "$LINUX/bin/qvx-emulator" --listen 127.0.0.1:0 --control 127.0.0.1:0 --page-marks --paper "$1/paper.log" \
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
    if [ "$MODE" = job ] && ! paper_by_the_rule "$dir/paper.log" "$text"; then
        echo "$side: the paper does not show each page once and in order (page 2 at most twice):" >&2
        grep -v '^page ' "$dir/paper.log" | sed 's/^/    /' >&2
        return 1
    fi
    split_trace "$side"
}

# The job's paper: pages 1, 2 and 3 once each and in order; page 2, which the cover interrupted,
# may stand in front of itself with its start (any number of its lines, up to all of them), as
# what the printer printed of it before the stop, and what it still held and printed after the
# cover closed, comes before the reprint.
paper_by_the_rule() {  # paper-log text
    local page1 page2 page3 printed prefix candidate
    page1=$(printf 'text %s PAGE 1\ncut full' "$2")
    page2=$(printf 'text %s PAGE 2 FIRST HALF\ntext %s PAGE 2 SECOND HALF\ncut full' "$2" "$2")
    page3=$(printf 'text %s PAGE 3\ncut full' "$2")
    printed=$(grep -v '^page ' "$1")
    for lines in 0 1 2 3; do
        prefix=$(printf '%s\n' "$page2" | head -n "$lines")
        candidate=$(printf '%s\n%s%s\n%s' "$page1" "${prefix:+$prefix$'\n'}" "$page2" "$page3")
        [ "$printed" = "$candidate" ] && return 0
    done
    return 1
}

# The trace lines without time, process id, thread id and tag, compared between the sides as the
# same lines the same number of times: threads of the library write at the same time (the device
# check beside the client's calls), and where the device's replies and status fall among a
# thread's own lines depends on when they arrive, so the order varies from run to run on either
# system. A write's job is named after the thread that wrote it: that id, the seventh field of the
# send thread's lines, is named THREAD. Only that field: Wine's thread ids are small numbers,
# which a byte count in the same line can equal. The client's callback address (the one pointer
# that is not at the same address on both sides), the buffer addresses of the Ioctl lines (the
# library's own, which no two processes share) and the library's own file name (libQuorvex.so,
# Quorvex.dll) are named too.
#
# Three groups of lines depend on timing alone, on either system, and are held to a rule instead:
# - The client's job (the send thread's lines of job 7). Where the job's thread learns of the
#   stop (in its page wait, between chunks, before the next page: "Reprint,WaitPID" and its
#   siblings) depends on whether the device's status overtakes the thread, how many page waits it
#   began depends on that too, and while the job stands stopped the thread pushes a null send
#   ("ForceNullSend") every 1.2 s until the client restarts it. Whether page 2 goes out again
#   depends on whether its confirmation or the stop reaches the thread first. On each side the
#   job starts and ends once, stops once, is confirmed once and sends three or four times; its
#   other lines, with the place of the stop named and without those two kinds, are the same kinds
#   of lines on both sides (each counted once).
#   The device's answers to the page waits' requests ("ResponseEvent[00050016]") go with the job:
#   one for each page wait it began and one for the job's own confirmation.
# - The service's connection notice (event 00060001) comes while Open registers the handlers:
#   the status manager's trigger and the send engine's error check see it when they are
#   registered first, so a side may show each of their spans once or not at all.
# - The offline check's running counts ("OfflineCheckOK, B, A") add up the replies and the
#   received bytes, which two service threads deliver side by side: the order of the sums varies,
#   their number and their end do not.
split_trace() {  # side: $SCRATCH/side/trace.{lines,job,offline,notice}
    local dir=$SCRATCH/$1 callback
    callback=$(sed -n 's/^callback: \([0-9a-f]*\).*/\1/p' "$dir/client.out" | tr -d '\r')
    tr -d '\r' <"$dir/trace.log" |
        sed -e "s/\b$callback\b/CALLBACK/g" -e "s/\b${callback#"${callback%%[1-9a-f]*}"}\b/CALLBACK/g" \
            -e 's/libQuorvex\.so   /LIBRARY/; s/Quorvex\.dll     /LIBRARY/' |
        awk -F, -v OFS=, '$4 == "Ioctl" && NF >= 11 { $7 = "PTR"; $9 = "PTR"; $11 = "PTR" } { print }' |
        awk -v dir="$dir" '
            { ids[$3] = 1; thread[NR] = $3; text = $0
              for (f = 1; f <= 4; ++f) text = substr(text, index(text, " ") + 1)
              line[NR] = text }
            END {
              for (i = 1; i <= NR; ++i) {
                  n = split(line[i], field, ",")
                  group = "lines"
                  if (n >= 7 && field[4] == "SendThread" && field[5] == "SendEvent" && (field[7] in ids)) {
                      field[7] = "THREAD"
                      l = field[1]
                      for (k = 2; k <= n; ++k) l = l "," field[k]
                      line[i] = l
                  } else if ((field[4] == "SendThread" && line[i] ~ /, ?7(,|$)/) ||
                             line[i] ~ /,ResponseDataParse,ResponseEvent\[00050016\],/) {
                      group = "job"
                  } else if (line[i] ~ /^->,.*,(CheckTrigger,Prepare|CheckErrorWhileSending,SendEvent,CheckError),00060001$/) {
                      notice[thread[i]] = 1
                      group = "notice"
                  } else if (thread[i] in notice) {
                      if (line[i] ~ /^<-,.*,00060001$/)
                          delete notice[thread[i]]
                      group = "notice"
                  } else if (field[4] == "WaitOfflineCheck") {
                      group = "offline"
                  }
                  print line[i] > (dir "/trace." group)
              } }'
    local group
    for group in lines job notice offline; do
        touch "$dir/trace.$group"
        LC_ALL=C sort -o "$dir/trace.$group" "$dir/trace.$group"
    done
    # The send engine looks at each status event that arrives while a job's error watch is
    # registered; which ones fall into that window (the power-on report of the device check
    # can) is timing, so the entry and exit lines of that look are left out. What it finds
    # (its warning and error lines) is compared.
    grep -Ev '^(->|<-),[0-9A-F]*,,CheckErrorWhileSending,SendEvent,CheckError,' "$dir/trace.lines" \
        >"$dir/trace.lines.kept" || true
    mv "$dir/trace.lines.kept" "$dir/trace.lines"
}

# The job's lines by the rule on one side; what is left of them to compare, in trace.job.same.
job_by_the_rule() {  # side
    local file=$SCRATCH/$1/trace.job count what
    if [ "$MODE" != job ]; then
        cp "$file" "$file.same"  # no job: nothing of it on either side
        return 0
    fi
    for what in '^->,.*,SendThread,SendEvent,Start,7$' '^<-,.*,SendThread,SendEvent,End,7$' \
        ',SendThread,SendEvent,Reprint,[A-Za-z]*,7$' ',SendThread,SendEvent,PIDComplete,7$'; do
        count=$(grep -c -- "$what" "$file" || true)
        if [ "$count" -ne 1 ]; then
            echo "$1: the job's trace has $count lines of $what, not one" >&2
            return 1
        fi
    done
    local waits replies
    waits=$(grep -c -e ',SendEvent,WaitPrintPage, 7$' -e ',SendEvent,PrintCompleteWait,7$' "$file" || true)
    replies=$(grep -c 'ResponseEvent\[00050016\]' "$file" || true)
    if [ "$waits" -ne "$replies" ]; then
        echo "$1: the job began $waits page waits, the device answered $replies" >&2
        return 1
    fi
    # Pages 1 and 3 go out once; page 2 once more when the thread learnt of the stop before the
    # device confirmed the page, not when the confirmation came first (the printer printed what
    # it held of the page once the cover closed).
    count=$(grep -c '^<-,.*,SendThread,SendEvent,Send,7,00000000,' "$file" || true)
    if [ "$count" -lt 3 ] || [ "$count" -gt 4 ]; then
        echo "$1: the job sent $count times, not 3 or 4" >&2
        return 1
    fi
    grep -v -e ',SendEvent,ForceNullSend,7$' -e ',SendEvent,WaitPrintPage, 7$' -e 'ResponseEvent\[00050016\]' "$file" |
        sed 's/,SendEvent,Reprint,[A-Za-z]*,7$/,SendEvent,Reprint,WHERE,7/' | LC_ALL=C sort -u >"$file.same"
}

# Each span of the connection notice at most once on one side.
notice_by_the_rule() {  # side
    local count
    count=$(grep -c '^->,' "$SCRATCH/$1/trace.notice" || true)
    if [ "$count" -gt 2 ] || [ "$(grep '^->,' "$SCRATCH/$1/trace.notice" | sort | uniq -d)" != "" ]; then
        echo "$1: the connection notice came more than once:" >&2
        cat "$SCRATCH/$1/trace.notice" >&2
        return 1
    fi
}

# The offline check's sums: their number and the last of each.
offline_summary() {  # side
    awk -F', ' '{ if ($2 > b) b = $2; if ($3 > a) a = $3 } END { print NR " lines, up to " b ", " a }' \
        "$SCRATCH/$1/trace.offline"
}

differs() {  # what file1 file2
    if ! diff -u "$2" "$3" >"$SCRATCH/trace.diff"; then
        echo "$1 differ between Linux and Windows:" >&2
        head -n 60 "$SCRATCH/trace.diff" >&2
        return 0
    fi
    return 1
}

failed=0
run_side linux "PRINTED THROUGH THE CHAIN $$" || failed=1
run_side windows "PRINTED THROUGH THE CHAIN $$" || failed=1
[ "$failed" -eq 0 ] || exit 1
for side in linux windows; do
    job_by_the_rule $side || failed=1
    notice_by_the_rule $side || failed=1
done
[ "$failed" -eq 0 ] || exit 1
if differs "the trace lines" "$SCRATCH/linux/trace.lines" "$SCRATCH/windows/trace.lines" ||
    differs "the job's trace lines" "$SCRATCH/linux/trace.job.same" "$SCRATCH/windows/trace.job.same"; then
    exit 1
fi
if [ "$(offline_summary linux)" != "$(offline_summary windows)" ]; then
    echo "the offline check's sums differ: Linux $(offline_summary linux), Windows $(offline_summary windows)" >&2
    exit 1
fi
job=""
[ "$MODE" != job ] || job=", $(wc -l <"$SCRATCH/linux/trace.job.same") kinds of the job's lines by the rule"
echo "chain: both clients printed; $(wc -l <"$SCRATCH/linux/trace.lines") trace lines the same on both sides$job;" \
    "offline check $(offline_summary linux)"
