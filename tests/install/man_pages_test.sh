#!/usr/bin/env bash
# The manual pages of the tools, as a user reads them after installing:
#
#   DESTDIR=STAGE cmake --install BUILD --prefix /usr;  MANPATH=STAGE/usr/share/man man TOOL
#
# Each page is installed into its section, renders without a warning of groff, has a NAME line
# that whatis can read, and names every command and option that the tool's --help names, so that
# page and tool do not drift apart.
#
#   man_pages_test.sh BUILD_DIR [CMAKE]
set -euo pipefail
build=$1
cmake=${2:-cmake}
scratch=$(mktemp -d /tmp/qvx-man-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
failures=0

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

for tool in man groff lexgrog; do
    command -v "$tool" > /dev/null || { echo "FAIL: $tool is not installed (man-db, groff-base)" >&2; exit 1; }
done

stage=$scratch/stage
DESTDIR=$stage "$cmake" --install "$build" --prefix /usr > "$scratch/install.log" ||
    { cat "$scratch/install.log" >&2; echo "FAIL: cmake --install" >&2; exit 1; }
manpath=$stage/usr/share/man

# Page, section and the program whose --help it must cover (in the build tree's bin/ unless given).
pages=("quorvex 1" "qvx-portsetup 1" "qvx-modeldb 1" "qvx-emulator 1")
[ -x "$build/bin/rastertoquorvex" ] && pages+=("rastertoquorvex 7")
# The backend is a second program named quorvex: its page is named after its role.
[ -x "$build/cups/backend/quorvex" ] && pages+=("quorvex-backend 7 $build/cups/backend/quorvex")

for entry in "${pages[@]}"; do
    read -r name section program <<< "$entry"
    program=${program:-$build/bin/$name}
    file=$manpath/man$section/$name.$section
    echo "== $name($section)"
    [ -f "$file" ] || { fail "$name: no page $file"; continue; }
    [ "$(stat -c %a "$file")" = 644 ] || fail "$name: the page's mode is $(stat -c %a "$file"), not 644"

    warnings=$(LC_ALL=C groff -man -ww -z "$file" 2>&1 || true)
    [ -z "$warnings" ] || fail "$name: groff warns: $warnings"
    whatis=$(lexgrog "$file" 2>&1) || fail "$name: whatis cannot read its NAME line: $whatis"
    case "$whatis" in *"\"$name - "*) ;; *) fail "$name: the NAME line is not \"$name - ...\": $whatis" ;; esac

    rendered=$scratch/$name.txt
    if ! MANPATH=$manpath MANWIDTH=200 LC_ALL=C man -P cat "$name" > "$rendered" 2> "$scratch/man.err"; then
        fail "$name: man $name fails: $(cat "$scratch/man.err")"
        continue
    fi
    head -n 1 "$rendered" | grep -q "^${name^^}($section)" || fail "$name: man shows another page: $(head -n 1 "$rendered")"
    grep -q "Quorvex $(sed -n 's/^project(Quorvex VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../../CMakeLists.txt")" "$rendered" ||
        fail "$name: the page does not carry the project's version"

    # Every option of the usage ("--json" anywhere) is in the rendered page, and every command
    # ("  ports [--json]" at a line start) is the bold head of an item of the page's source.
    help=$("$program" --help)
    mapfile -t options < <(grep -o -- '--[a-z][a-z-]*' <<< "$help" | sort -u)
    mapfile -t commands < <(sed -n 's/^  \([a-z][a-z-]*\)\( .*\)\{0,1\}$/\1/p' <<< "$help" | sort -u)
    [ ${#options[@]} -gt 0 ] || fail "$name: no option found in its --help"
    for option in "${options[@]}"; do
        grep -q -e "\(^\|[^a-z-]\)$option\($\|[^a-z-]\)" "$rendered" || fail "$name: --help names $option, the page does not"
    done
    for command in "${commands[@]}"; do
        grep -q -e "^\.B ${command//-/\\\\-}\( \|$\)" "$file" || fail "$name: --help names the command $command, the page has no item for it"
    done
done

# man finds the pages through the path of the installation's manual, as after a real install.
MANPATH=$manpath man -w quorvex > /dev/null || fail "man -w quorvex does not find the page"

if [ $failures -ne 0 ]; then
    echo "$failures failed" >&2
    exit 1
fi
echo "man pages: all checks passed"
