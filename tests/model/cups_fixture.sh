#!/bin/sh
# A private CUPS scheduler for the spooler test: its own folder, its own socket, two queues.
#
#   cups_fixture.sh start DIR   start it in DIR (empty, short path) and print its socket
#   cups_fixture.sh stop DIR    stop the scheduler started in DIR
#
# Queues: QvxReceipt  quorvex://KVRPRT001   option ModelName=QK-J210, raw
#         QvxDisplay  quorvex://KVRPRT002V  no ModelName, driver "TAVON QK-T40II Receipt"
# Exit 77 when CUPS cannot run here (not installed, or the scheduler does not come up).
set -u
command=${1:-}
dir=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
[ -n "$dir" ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }

stop() {
    if [ -f "$dir/cupsd.pid" ]; then
        kill "$(cat "$dir/cupsd.pid")" 2>/dev/null
        rm -f "$dir/cupsd.pid"
    fi
}

skip() {
    echo "cups fixture: $1" >&2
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
    echo "usage: $0 start|stop DIR" >&2
    exit 2
    ;;
esac

cupsd=$(command -v cupsd || echo /usr/sbin/cupsd)
lpadmin=$(command -v lpadmin || echo /usr/sbin/lpadmin)
[ -x "$cupsd" ] || skip "cupsd is not installed (Debian package cups-daemon)"
[ -x "$lpadmin" ] || skip "lpadmin is not installed (Debian package cups-client)"
[ -d /usr/lib/cups/backend ] || skip "no CUPS server folder /usr/lib/cups"

mkdir -p "$dir/conf/ppd" "$dir/spool" "$dir/cache" "$dir/state" "$dir/log" "$dir/bin/backend" || skip "cannot create $dir"
# The scheduler accepts only device URIs whose scheme has a backend; ours takes and drops jobs.
for entry in /usr/lib/cups/*; do
    [ "$(basename "$entry")" = backend ] || ln -sf "$entry" "$dir/bin/"
done
cat > "$dir/bin/backend/quorvex" <<'BACKEND'
#!/bin/sh
[ $# -eq 0 ] && { echo 'direct quorvex "Unknown" "Quorvex port"'; exit 0; }
cat > /dev/null
BACKEND
chmod 755 "$dir/bin/backend/quorvex"

cat > "$dir/conf/cupsd.conf" <<CONF
Listen $dir/cups.sock
LogLevel warn
Browsing No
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
TempDir $dir/spool
ErrorLog $dir/log/error_log
AccessLog $dir/log/access_log
PageLog $dir/log/page_log
ServerBin $dir/bin
DataDir /usr/share/cups
Sandboxing Relaxed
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
"$lpadmin" -p QvxReceipt -E -v quorvex://KVRPRT001 -m raw -o ModelName-default=QK-J210 > "$dir/log/lpadmin.out" 2>&1 ||
    skip "lpadmin failed: $(cat "$dir/log/lpadmin.out")"
"$lpadmin" -p QvxDisplay -E -v quorvex://KVRPRT002V -P "$here/cups_fixture.ppd" >> "$dir/log/lpadmin.out" 2>&1 ||
    skip "lpadmin failed: $(cat "$dir/log/lpadmin.out")"
echo "$dir/cups.sock"
