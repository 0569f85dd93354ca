#!/usr/bin/env bash
# Port configuration through the library on both systems: qvx-portsetup of the Linux build (on
# libQuorvex.so) and of the Windows build under wine64 (on Quorvex.dll) each register the
# emulator's port description in a scratch store of their own, export it, list the family, register
# it again (which must reuse the port), remove the family and list it again. Both must answer the
# same, and what they answer must be what a registration means.
#
#   run_port_configuration.sh WINDOWS_BUILD LINUX_BUILD SOURCE_DIR
set -euo pipefail
WIN=${1:?usage: run_port_configuration.sh WINDOWS_BUILD LINUX_BUILD SOURCE_DIR}
LINUX=${2:?usage: run_port_configuration.sh WINDOWS_BUILD LINUX_BUILD SOURCE_DIR}
SOURCE=${3:?usage: run_port_configuration.sh WINDOWS_BUILD LINUX_BUILD SOURCE_DIR}
DESCRIPTION=$SOURCE/data/emulator-port.xml
for needed in "$LINUX/bin/qvx-portsetup" "$WIN/bin/qvx-portsetup.exe" "$WIN/lib/Quorvex.dll" "$DESCRIPTION"; do
    if [ ! -e "$needed" ]; then
        echo "missing $needed (the Linux build comes first: ./run test builds both)" >&2
        exit 1
    fi
done
SCRATCH=$(mktemp -d /tmp/quorvex-portconfig.XXXXXX)
trap '[ -n "${QVX_KEEP_CHAIN:-}" ] || rm -rf "$SCRATCH"' EXIT INT TERM

windows_path() {  # the Windows form of a path, as Wine maps the root to Z:
    printf 'Z:%s' "$1" | tr / '\\'
}

run_side() {  # side: the answers of the sequence in $SCRATCH/side/answers
    local side=$1 dir=$SCRATCH/$1 tool description
    mkdir -p "$dir/settings"
    if [ "$side" = linux ]; then
        export ProgramFiles=$LINUX/ProgramFiles QUORVEX_PORT_STORE=$dir/ports.db QUORVEX_SETTINGS_DIR=$dir/settings
        tool=("$LINUX/bin/qvx-portsetup")
        description=$DESCRIPTION
    else
        unset ProgramFiles  # Wine's Program Files folder is the build's (wine-run.sh)
        export QUORVEX_PORT_STORE=$(windows_path "$dir/ports.db") QUORVEX_SETTINGS_DIR=$(windows_path "$dir/settings")
        tool=("$WIN/wine-run.sh" "$WIN/bin/qvx-portsetup.exe")
        description=$(windows_path "$DESCRIPTION")
    fi
    local name
    {
        name=$("${tool[@]}" register "$description" | tr -d '\r')
        echo "register: $name"
        echo "export:"
        "${tool[@]}" export "$name" | tr -d '\r'
        echo "list:"
        "${tool[@]}" list --family QK | tr -d '\r'
        echo "register again: $("${tool[@]}" register "$description" | tr -d '\r')"
        "${tool[@]}" unregister "$name"
        echo "list after unregister:"
        "${tool[@]}" list --family QK | tr -d '\r'
    } >"$dir/answers" 2>"$dir/errors" || {
        echo "$side: a command failed" >&2
        cat "$dir/answers" "$dir/errors" >&2
        return 1
    }
}

run_side linux
run_side windows
if ! diff -u "$SCRATCH/linux/answers" "$SCRATCH/windows/answers" >&2; then
    echo "Linux and Windows answer differently (above)" >&2
    exit 1
fi
expected='register: QK/KVRPRT001
export:
<xmlroot><property id="PortType" type="string" value="NET"/>
<property id="PortName" type="string" value="127.0.0.1:9100"/>
<property id="ModelName" type="string" value="QK-T40III"/>
<property id="DeviceID" type="number" value="40"/>
<property id="spooler.portname" type="string" value="Receipts &amp; tickets"/>
<property id="Control.TimeoutPrinting" type="number" value="30000"/>
</xmlroot>
list:
KVRPRT001
register again: QK/KVRPRT001
list after unregister:'
if [ "$(cat "$SCRATCH/windows/answers")" != "$expected" ]; then
    echo "the answers are not those of a registration:" >&2
    diff -u <(printf '%s\n' "$expected") "$SCRATCH/windows/answers" >&2 || true
    exit 1
fi
echo "port configuration: the same $(wc -l <"$SCRATCH/linux/answers") lines on Linux and Windows"
