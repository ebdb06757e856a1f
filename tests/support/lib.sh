# shellcheck shell=bash
# What every shell test shares. Sourced by each, from its own folder:
#   . "$(dirname "$0")/../support/lib.sh"
#
#   fail MESSAGE...        says so; the test goes on and ends with status 1
#   die MESSAGE...         says so and ends the test now (status 1), after
#                          the test's own `cleanup` function if it has one
#   skip REASON...         ends the test as skipped (77: SKIP_RETURN_CODE),
#                          or as failed if something already failed
#   skip_unless_traced     skips where velmo-emu cannot trace this build's
#                          programs (VELMO_EMU_SKIP gives the reason)
#   temp_dir               a fresh folder in $dir, the current one, removed
#                          at exit
#   check_status WHAT WANT GOT
#   expect WHAT EXPECTED ACTUAL [NAME=VALUE]...
#                          ACTUAL's text must be EXPECTED's, a file written
#                          by hand (in $expected unless a path is given),
#                          where @DIR@ stands for $dir and each @NAME@ for
#                          its VALUE; else the diff
#   wait_until WHAT COMMAND...
#                          runs COMMAND every 10 ms until it succeeds, for
#                          at most 10 s (a failure then)
#   run_emu [--stdin FILE] [--status N] NAME -- VELMO-EMU-ARGUMENT...
#                          runs velmo-emu (on PATH) with a trace; its
#                          output, error and trace land in NAME.out,
#                          NAME.err, NAME.trace; the status is checked
#   uart_decodes VCD BAUD EXPECTED
#                          sigrok-cli's UART decoder, on line6 of VCD at
#                          BAUD, gives EXPECTED's bytes (expect's rules),
#                          says nothing on stderr and sees no error
#   recipe DOC             prints DOC's recipe for a test on a board file,
#                          word for word: the lines of its shell block
#                          from the one that exports VELMO_BOARD to the
#                          block's end
#   run_recipe DOC [LINE]  runs DOC's recipe (then LINE) as a `set -e`
#                          script in the current folder, with TMPDIR a
#                          folder of its own: it must end with status 0
#                          and leave nothing in that folder
#   as_nobody COMMAND...   runs COMMAND as the user nobody (as root)
#   for_nobody PROGRAM     prints a path to PROGRAM that nobody may run:
#                          its own, or a copy in $dir where a directory
#                          on its way is closed to others (a clone in a
#                          0700 home); fails when nobody cannot enter
#                          $dir, where the test works (a private TMPDIR)
#   finish                 ends the test: status 0 and "ok", or 1
#
# A test's board is its own: a VELMO_BOARD of the caller's is never used.
# The tools a test runs (awk's numbers, sort, a shell's "Stopped") read and
# speak as in the C locale, whatever the caller's; its character set stays
# the caller's.
set -u
unset VELMO_BOARD LANGUAGE
if [ -n "${LC_ALL:-}" ]; then
    export LANG=$LC_ALL
    unset LC_ALL
fi
export LC_NUMERIC=C LC_COLLATE=C LC_MESSAGES=C LC_TIME=C
expected=$(cd "$(dirname "$0")" && pwd)/expected
dir=
failed=0

fail() {
    echo "FAIL: $*"
    failed=1
}

die() {
    echo "FAILED: $*"
    if declare -F cleanup >/dev/null; then
        cleanup
    fi
    exit 1
}

skip() {
    echo "SKIP: $*"
    [ "$failed" -eq 0 ] || exit 1
    exit 77
}

skip_unless_traced() {
    [ -z "${VELMO_EMU_SKIP:-}" ] || skip "$VELMO_EMU_SKIP"
}

temp_dir() {
    dir=$(mktemp -d) || die "mktemp -d"
    trap 'rm -rf "$dir"' EXIT
    chmod 755 "$dir"
    cd "$dir" || die "cd $dir"
}

check_status() {
    [ "$3" -eq "$2" ] || fail "$1: exit status $3, expected $2"
}

expect() {
    local what=$1 want=$2 got=$3 script="s|@DIR@|$dir|g" pair
    shift 3
    for pair in "$@"; do
        script="$script;s|@${pair%%=*}@|${pair#*=}|g"
    done
    case $want in
    /*) ;;
    *) want=$expected/$want ;;
    esac
    if ! sed "$script" "$want" | diff -u - "$got" >"${dir:-/tmp}/.diff.$$"; then
        fail "$what differs (--- expected ${want#"$expected"/}, +++ actual):"
        cat "${dir:-/tmp}/.diff.$$"
    fi
    rm -f "${dir:-/tmp}/.diff.$$"
}

# use_tmux: a tmux server of the test's own, in $dir. tmux runs a
# session's command with $SHELL, or else the user's login shell, which for
# nobody is nologin: the commands are bash's, as the tests are.
use_tmux() {
    command -v tmux >/dev/null || skip "tmux is not installed"
    export TMUX_TMPDIR=$dir SHELL=$BASH
}

wait_until() {
    local what=$1
    shift
    for _ in $(seq 1000); do
        "$@" && return 0
        sleep 0.01
    done
    fail "$what: not within 10 s"
    return 1
}

run_emu() {
    local stdin=/dev/null status=0
    while [ "$1" != -- ] && [ "${1#--}" != "$1" ]; do
        case $1 in
        --stdin) stdin=$2; shift 2 ;;
        --status) status=$2; shift 2 ;;
        *) die "run_emu: unknown option $1" ;;
        esac
    done
    local name=$1
    shift 2
    velmo-emu --trace "$name.trace" "$@" <"$stdin" >"$name.out" 2>"$name.err"
    local got=$?
    check_status "$name" "$status" "$got"
    [ "$got" -eq "$status" ] || cat "$name.err"
}

uart_decodes() {
    local vcd=$1 decoder=uart:rx=line6:baudrate=$2 want=$3
    sigrok-cli -I vcd -i "$vcd" -P "$decoder" -A uart=rx-data >rx.out 2>rx.err
    sigrok-cli -I vcd -i "$vcd" -P "$decoder" >all.out 2>&1
    expect "the bytes sigrok-cli decoded" "$want" rx.out
    expect "what sigrok-cli said" empty rx.err
    if grep -i error all.out; then
        fail "the decoder saw errors"
    fi
}

recipe() {
    awk '/^```/ { if (!inside) { inside = 1; next } if (found) exit; inside = 0; next }
         inside && /^export VELMO_BOARD=/ { found = 1 }
         found' "$1"
}

run_recipe() {
    local doc=$1
    recipe "$doc" >recipe.sh
    [ -s recipe.sh ] || { fail "no recipe in $doc"; return; }
    [ $# -lt 2 ] || echo "$2" >>recipe.sh
    rm -rf recipe.tmp && mkdir recipe.tmp
    TMPDIR=$dir/recipe.tmp bash -e recipe.sh
    check_status "the recipe of $doc, under set -e" 0 $?
    ls -A recipe.tmp >recipe.left
    expect "what the recipe of $doc left in \$TMPDIR" empty recipe.left
}

as_nobody() {
    setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"
}

for_nobody() {
    as_nobody test -x "${dir:-.}" 2>/dev/null || return 1
    if as_nobody test -x "$1" 2>/dev/null; then
        echo "$1"
        return 0
    fi
    mkdir -p "$dir/.nobody" && chmod 755 "$dir/.nobody" && cp "$1" "$dir/.nobody/" &&
        chmod 755 "$dir/.nobody/${1##*/}" || return 1
    as_nobody test -x "$dir/.nobody/${1##*/}" 2>/dev/null || return 1
    echo "$dir/.nobody/${1##*/}"
}

finish() {
    if [ "$failed" -ne 0 ]; then
        exit 1
    fi
    echo "ok"
    exit 0
}
