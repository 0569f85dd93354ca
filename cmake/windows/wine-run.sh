#!/usr/bin/env bash
# Runs a program of the Windows build under wine64, in the build's own Wine prefix unless the
# caller names another one. The prefix is made on first use, with the build's ProgramFiles folder
# as its Program Files folder (Wine sets %ProgramFiles% from it for every program, over what the
# environment says), so that the library finds the companions of the build as it finds the
# installed ones. Wine's own chatter stays out of the program's output. The build's lib folder
# is on the DLL search path: the tools that link Quorvex.dll sit beside it in the package, not in
# the build tree.
build=$(cd "$(dirname "$0")" && pwd)
export WINEPREFIX="${WINEPREFIX:-$build/wine-prefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
lib="Z:$(printf '%s' "$build/lib" | tr / '\\')"
export WINEPATH="$lib${WINEPATH:+;$WINEPATH}"
programFiles="Z:$(printf '%s' "$build/ProgramFiles" | tr / '\\')"
if [ "$(cat "$WINEPREFIX/.qvx-program-files" 2>/dev/null)" != "$programFiles" ]; then
    mkdir -p "$WINEPREFIX"
    # Two first uses at once would both make the prefix: one waits for the other.
    (
        flock 9
        if [ "$(cat "$WINEPREFIX/.qvx-program-files" 2>/dev/null)" != "$programFiles" ]; then
            [ -f "$WINEPREFIX/system.reg" ] || /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1
            /usr/lib/wine/wine64 reg add 'HKLM\Software\Microsoft\Windows\CurrentVersion' /v ProgramFilesDir \
                /d "$programFiles" /f >/dev/null 2>&1
            /usr/lib/wine/wineserver -w
            printf '%s' "$programFiles" >"$WINEPREFIX/.qvx-program-files"
        fi
    ) 9>"$WINEPREFIX.lock"
fi
# A program that dies of an unhandled exception does not always end with a failing exit code
# under Wine (a test program that crashed with threads of the library running ended with 0), so
# Wine's own report of the crash, which the dying process writes to standard error before it
# ends, counts as the failure too. Standard error is passed on when the program has ended.
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
/usr/lib/wine/wine64 "$@" 2>"$errors"
status=$?
cat "$errors" >&2
if grep -q '^wine: Unhandled' "$errors" && [ "$status" -eq 0 ]; then
    echo "wine-run.sh: $1 died of an unhandled exception (exit code 0 under Wine)" >&2
    status=1
fi
exit "$status"
