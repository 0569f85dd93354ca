#!/bin/sh
# A private CUPS scheduler that prints to the emulator through rastertoquorvex and the quorvex
# backend: its own folders, socket and configuration, the system's filters beside ours.
#
#   cups_print_fixture.sh start DIR BACKEND FILTER PPD80 PPD58
#                               start it in DIR (empty, short path) with the built backend and
#                               filter; prints the scheduler's socket
#   cups_print_fixture.sh stop DIR
#
# Queues: Receipt80 (PPD80) and Receipt58 (PPD58), both on quorvex://QK/KVRPRT001, the port that
# the caller registered in the port store. The scheduler clears the environment of its jobs: the
# backend is handed ProgramFiles, QUORVEX_PORT_STORE, QUORVEX_LOCK_DIR, QUORVEX_SETTINGS_DIR
# and QUORVEX_TRACE_FILE as the caller has them, by SetEnv lines.
# Each job's bytes as the filter handed them to the backend are kept in DIR/capture/job-ID.bin,
# what the backend said in DIR/capture/job-ID.err (also when the scheduler signals the job's
# processes to cancel it: the copy ignores SIGTERM and ends with the backend's output).
# Exit 77 when CUPS cannot run here (not installed, no PDF filters, the scheduler does not come up).
set -u
command=${1:-}
dir=${2:-}
[ -n "$dir" ] || { echo "usage: $0 start DIR BACKEND FILTER PPD80 PPD58 | stop DIR" >&2; exit 2; }

stop() {
    if [ -f "$dir/cupsd.pid" ]; then
        pid=$(cat "$dir/cupsd.pid")
        kill "$pid" 2>/dev/null
        # Bounded wait: the scheduler ends its jobs' processes before it exits.
        tries=0
        while kill -0 "$pid" 2>/dev/null && [ $tries -lt 100 ]; do
            tries=$((tries + 1))
            sleep 0.1
        done
        rm -f "$dir/cupsd.pid"
    fi
}

skip() {
    echo "cups print fixture: $1" >&2
    stop
    exit 77
}

case "$command" in
stop)
    stop
    exit 0
    ;;
start) ;;
*)
    echo "usage: $0 start DIR BACKEND FILTER PPD80 PPD58 | stop DIR" >&2
    exit 2
    ;;
esac
[ $# -eq 6 ] || { echo "usage: $0 start DIR BACKEND FILTER PPD80 PPD58" >&2; exit 2; }
backend=$3
filter=$4
ppd80=$5
ppd58=$6

cupsd=$(command -v cupsd || echo /usr/sbin/cupsd)
lpadmin=$(command -v lpadmin || echo /usr/sbin/lpadmin)
[ -x "$cupsd" ] || skip "cupsd is not installed (Debian package cups-daemon)"
[ -x "$lpadmin" ] || skip "lpadmin is not installed (Debian package cups-client)"
[ -d /usr/lib/cups/filter ] || skip "no CUPS filter folder /usr/lib/cups/filter"
for needed in texttopdf pdftopdf; do
    [ -x "/usr/lib/cups/filter/$needed" ] || skip "no $needed filter (Debian package cups-filters)"
done
[ -x /usr/lib/cups/filter/gstoraster ] || [ -x /usr/lib/cups/filter/pdftoraster ] ||
    skip "no PDF rasterizer (Debian package cups-filters)"

mkdir -p "$dir/conf/ppd" "$dir/spool/tmp" "$dir/cache" "$dir/state" "$dir/log" "$dir/bin/backend" \
    "$dir/bin/filter" "$dir/capture" "$dir/real" || skip "cannot create $dir"
# The scheduler runs filters as its user (lp when it runs as root): that user walks these folders.
chmod 755 "$dir" "$dir/bin" "$dir/bin/filter" "$dir/bin/backend" || skip "cannot open up $dir"
for entry in /usr/lib/cups/*; do
    case "$(basename "$entry")" in
        backend | filter) ;;
        *) ln -sf "$entry" "$dir/bin/" ;;
    esac
done
for entry in /usr/lib/cups/filter/*; do
    ln -sf "$entry" "$dir/bin/filter/"
done
# A copy, not a link: the scheduler checks who owns the filter and who may change it.
cp "$filter" "$dir/bin/filter/rastertoquorvex" && chmod 755 "$dir/bin/filter/rastertoquorvex" ||
    skip "cannot copy the filter $filter"

# The backend, copied: the scheduler runs it as root only when no one else may read or run it
# (mode 0700), as it is installed. In front of it a wrapper of the same mode keeps a copy of the
# job's bytes for the test (whole, before the backend reads them: the copy is complete when the
# job is) and then runs the backend itself in its place (exec), so that the scheduler's signals
# and the exit code are the backend's own. The backend lives outside the backend folder, where
# the scheduler would run it for discovery a second time.
cp "$backend" "$dir/real/quorvex" && chmod 700 "$dir/real/quorvex" || skip "cannot copy the backend $backend"
cat > "$dir/bin/backend/quorvex" <<BACKEND
#!/bin/bash
if [ \$# -lt 5 ]; then exec "$dir/real/quorvex" "\$@"; fi
if [ \$# -ge 6 ]; then exec < "\$6"; fi
cat > "$dir/capture/job-\$1.bin"
exec "$dir/real/quorvex" "\$1" "\$2" "\$3" "\$4" "\$5" < "$dir/capture/job-\$1.bin" \\
    2> >(trap '' TERM; exec tee "$dir/capture/job-\$1.err" >&2)
BACKEND
chmod 700 "$dir/bin/backend/quorvex"

cat > "$dir/conf/cupsd.conf" <<CONF
Listen $dir/cups.sock
LogLevel info
Browsing No
# A failing filter ends its job at once (aborted) instead of stopping the queue.
ErrorPolicy abort-job
# A job whose backend asks for a retry (the printer is not there) is tried again a second later,
# not after the default 30 seconds (still up to the default five times).
JobRetryInterval 1
<Location />
  Order allow,deny
  Allow all
</Location>
<Location /admin>
  Order allow,deny
  Allow all
</Location>
<Policy default>
  JobPrivateAccess default
  JobPrivateValues default
  SubscriptionPrivateAccess default
  SubscriptionPrivateValues default
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
CONF
cat > "$dir/conf/cups-files.conf" <<CONF
ServerRoot $dir/conf
RequestRoot $dir/spool
CacheDir $dir/cache
StateDir $dir/state
TempDir $dir/spool/tmp
ErrorLog $dir/log/error_log
AccessLog $dir/log/access_log
PageLog $dir/log/page_log
ServerBin $dir/bin
DataDir /usr/share/cups
Sandboxing Relaxed
# What the backend needs to find the library's companions, the port store and the rest.
$(for name in ProgramFiles QUORVEX_PORT_STORE QUORVEX_LOCK_DIR QUORVEX_SETTINGS_DIR QUORVEX_TRACE_FILE; do
    eval "value=\${$name:-}"
    [ -z "$value" ] || echo "SetEnv $name $value"
done)
CONF

"$cupsd" -f -c "$dir/conf/cupsd.conf" -s "$dir/conf/cups-files.conf" > "$dir/log/cupsd.out" 2>&1 &
echo $! > "$dir/cupsd.pid"

# Bounded wait for the socket: the scheduler needs a moment to load its configuration.
tries=0
until [ -S "$dir/cups.sock" ]; do
    tries=$((tries + 1))
    [ $tries -le 100 ] || skip "the scheduler did not start: $(tail -n 3 "$dir/log/cupsd.out" "$dir/log/error_log" 2>/dev/null)"
    kill -0 "$(cat "$dir/cupsd.pid")" 2>/dev/null || skip "the scheduler ended: $(tail -n 3 "$dir/log/cupsd.out" 2>/dev/null)"
    sleep 0.1
done

export CUPS_SERVER="$dir/cups.sock"
for queue in "Receipt80 $ppd80" "Receipt58 $ppd58"; do
    set -- $queue
    # CUPS runs here, so a queue it refuses is a fault of ours (the PPD), not a reason to skip.
    if ! "$lpadmin" -p "$1" -E -v quorvex://QK/KVRPRT001 -P "$2" >> "$dir/log/lpadmin.out" 2>&1; then
        echo "cups print fixture: lpadmin failed: $(cat "$dir/log/lpadmin.out")" >&2
        stop
        exit 1
    fi
done
echo "$dir/cups.sock"
