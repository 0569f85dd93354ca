#!/usr/bin/env bash
# Installing as packagers and users do, into stages of a scratch folder:
#
#   DESTDIR=STAGE cmake --install BUILD --prefix PREFIX
#
# for the prefix /usr and for a prefix in the scratch folder. Every stage gets quorvex.pc naming
# its prefix, the companions below STAGE/opt/TAVON/Sorvent, the filter in the CUPS filter folder
# (mode 755, owned by the installing user), the backend in the CUPS backend folder (mode 700, so
# that the scheduler runs it as root) and the PPDs in the CUPS model folder, which cupstestppd
# checks against the stage. A tiny C program is built against the staged quorvex.pc
# and run with the staged companions.
#
# Always staged: the companions and the CUPS folders are the system's own (/opt, /usr/lib/cups),
# which a test must not write to.
#
#   install_test.sh BUILD_DIR [CMAKE]
set -euo pipefail
build=$1
cmake=${2:-cmake}
scratch=$(mktemp -d /tmp/qvx-install-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
failures=0

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

check_stage() {  # stage prefix
    local stage=$1 prefix=$2 pc
    echo "== DESTDIR=$stage --prefix $prefix"
    DESTDIR=$stage "$cmake" --install "$build" --prefix "$prefix" > "$scratch/install.log" ||
        { cat "$scratch/install.log" >&2; fail "cmake --install failed"; return; }

    pc=$(find "$stage$prefix" -path '*/pkgconfig/quorvex.pc' | head -n 1)
    [ -n "$pc" ] || { fail "no quorvex.pc below $stage$prefix"; return; }
    local libdir
    libdir=$(dirname "$(dirname "$pc")")
    grep -qx "prefix=$prefix" "$pc" || fail "quorvex.pc does not name the prefix $prefix: $(head -n 1 "$pc")"

    for companion in libSVTIF.so libPortSetup.so libTraceSinkLibrary.so; do
        [ -f "$stage/opt/TAVON/Sorvent/$companion" ] || fail "no $companion in $stage/opt/TAVON/Sorvent"
    done

    local filter
    filter=$(find "$stage" -path '*/cups/filter/rastertoquorvex')
    if [ -z "$filter" ]; then
        fail "no rastertoquorvex in a CUPS filter folder of the stage"
    else
        [ "$(stat -c %a "$filter")" = 755 ] || fail "the filter's mode is $(stat -c %a "$filter"), not 755"
        [ "$(stat -c %u "$filter")" = "$(id -u)" ] || fail "the filter is not owned by the installing user"
    fi
    # The backend: run as root by the scheduler only without world read and execute permission.
    local backend
    backend=$(find "$stage" -path '*/cups/backend/quorvex')
    if [ -z "$backend" ]; then
        fail "no quorvex backend in a CUPS backend folder of the stage"
    else
        [ "$(stat -c %a "$backend")" = 700 ] || fail "the backend's mode is $(stat -c %a "$backend"), not 700"
        [ "$(stat -c %u "$backend")" = "$(id -u)" ] || fail "the backend is not owned by the installing user"
    fi
    local ppds
    ppds=$(find "$stage" -path '*/cups/model/quorvex/*.ppd' | sort)
    [ "$(echo "$ppds" | grep -c 'quorvex-receipt-\(58\|80\)mm.ppd$')" = 2 ] ||
        fail "the two PPDs are not in a CUPS model folder of the stage: $ppds"
    if command -v cupstestppd > /dev/null && [ -n "$ppds" ]; then
        # -R: the filter the PPDs name is looked for, and its permissions checked, in the stage.
        # shellcheck disable=SC2086
        cupstestppd -R "$stage" $ppds > "$scratch/cupstestppd.log" 2>&1 ||
            { cat "$scratch/cupstestppd.log" >&2; fail "cupstestppd"; }
    fi

    cat > "$scratch/tiny.c" <<'PROGRAM'
#include <quorvex/quorvex.h>
#include <stdio.h>

int main(void) {
    /* Without its companions the library is inert and answers everything with "not available". */
    QvxResult result = Qvx_Close(12345);
    printf("Qvx_Close: %08x\n", result);
    return result == QVX_E_NOT_AVAILABLE ? 1 : 0;
}
PROGRAM
    local flags
    flags=$(PKG_CONFIG_SYSROOT_DIR=$stage PKG_CONFIG_LIBDIR=$libdir/pkgconfig \
        pkg-config --cflags --libs quorvex) || { fail "pkg-config does not read quorvex.pc"; return; }
    # shellcheck disable=SC2086
    cc -Wall -Wextra -Werror -o "$scratch/tiny" "$scratch/tiny.c" $flags ||
        { fail "the tiny program does not build with: $flags"; return; }
    LD_LIBRARY_PATH=$libdir ProgramFiles=$stage/opt QUORVEX_PORT_STORE=$scratch/ports.db \
        QUORVEX_SETTINGS_DIR=$scratch "$scratch/tiny" || fail "the tiny program did not find the staged companions"
}

check_stage "$scratch/stage-usr" /usr
check_stage "$scratch/stage-prefix" "$scratch/prefix"

if [ $failures -ne 0 ]; then
    echo "$failures failed" >&2
    exit 1
fi
echo "install: all checks passed"
