# shellcheck shell=bash
# shellcheck disable=SC2154 # $dir is lib.sh's, $cases the test's
# What velmo-test's end-to-end tests share, sourced after ../support/lib.sh:
#
#   tester_setup BIN_DIR   skips where velmo-test cannot run here; else puts
#                          BIN_DIR first in PATH and works in a folder of
#                          the test's own, with tmp/ (the TMPDIR) and vcd/
#   run STATUS OUT VELMO-TEST-ARGUMENT...
#                          velmo-test in the folder $cases (the test's own
#                          scenario files); its output in $dir/OUT with the
#                          real times of the PASS/FAIL lines written T and
#                          run times with a fraction kept to a tenth of a
#                          millisecond, the rest written ~ (the edges a
#                          program times itself come some microseconds later
#                          in one build than in another: a sanitized C
#                          library reads the clock more as it starts); its
#                          error in $dir/OUT.err; the status checked

tester_setup() {
    skip_unless_traced
    [ -x "$1/velmo-test" ] || skip "velmo-test is not built in this preset (no yaml-cpp for its target)"
    export PATH="$1:$PATH"
    temp_dir
    mkdir tmp vcd
    export TMPDIR=$dir/tmp
}

run() {
    local status=$1 out=$2
    shift 2
    (cd "$cases" && velmo-test "$@") >"$dir/$out.raw" 2>"$dir/$out.err"
    check_status "velmo-test $*" "$status" $?
    sed -E 's/^(PASS|FAIL) (.*) [0-9]+\.[0-9]{2}s/\1 \2 T/; s/([0-9]+\.[0-9])[0-9]+ms/\1~ms/g' "$dir/$out.raw" >"$dir/$out"
}
