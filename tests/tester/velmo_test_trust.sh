#!/bin/bash
# velmo-test as a runner CI can trust, against a hostile program and a
# faulty machine:
#   escape      the probe's ways into its tracer, as root and as nobody:
#               what velmo-emu's own tests expect (no capability, no
#               memory, no descriptor, NoNewPrivs)
#   devport     a /dev/port descriptor handed down is refused
#   forged      a program that writes PASS where the old runs kept their
#               result, and FIFOs where they read it, gets its own verdict,
#               at once
#   bad_input   scenario files that are a FIFO, a device, too deep, with a
#               regular expression too deep: refused with file and line
#   output      a regular expression that backtracks forever elsewhere
#               matches 200 KB; bytes XML cannot hold leave a valid JUnit
#               file; a flood of output is kept to its cap, the rest counted
#   big_stdin   30 MB on a program's stdin, through cat, passes every time
#   signals     SIGINT, SIGTERM and SIGHUP: the report names the
#               interrupted scenarios, the JUnit file is whole, nothing is
#               left running or in TMPDIR, status 128+N
#   clobber     a JUnit path holding another XML file, a VCD path holding
#               something that merely starts with '$': refused, untouched
#   full        a JUnit file on a device that cannot be written: the reason
#               said
#   velmo_test_trust.sh SOURCE_DIR BIN_DIR CASE
. "$(dirname "$0")/../support/lib.sh"
src=$1 bin=$2 case=$3
skip_unless_traced
[ -x "$bin/velmo-test" ] || skip "velmo-test is not built in this preset (no yaml-cpp for its target)"
export PATH="$bin:$PATH"
emu_expected=$src/tests/emulator/expected
temp_dir
mkdir tmp
export TMPDIR=$dir/tmp

# scenario FILE RUN-LIST [STEPS...]: a scenario file named FILE.yaml whose
# program is RUN-LIST (YAML), each further argument a step.
scenario() {
    local name=$1 run=$2
    shift 2
    {
        printf 'name: %s\nrun: %s\ntimeout: 5s\nsteps:\n' "$name" "$run"
        printf '  - %s\n' "$@"
    } >"$name.yaml"
}

# junit_part FILE NAME PART: a testcase's stdout or stderr, as its
# system-out holds it.
junit_part() {
    python3 - "$@" <<'PY'
import sys, xml.etree.ElementTree as ET
suite = ET.parse(sys.argv[1]).getroot()
case = [c for c in suite.findall("testcase") if c.get("name") == sys.argv[2]][0]
text = case.find("system-out").text
out = text.split("\nstdout:\n", 1)[1].split("stderr:\n", 1)
sys.stdout.write(out[0] if sys.argv[3] == "stdout" else out[1])
PY
}

# T: the PASS/FAIL lines' real time written T.
times() {
    sed -E 's/^(PASS|FAIL|INTERRUPTED) (.*) [0-9]+\.[0-9]{2}s/\1 \2 T/' "$@"
}

case $case in
escape)
    probe=$bin/port_probe
    scenario escape "[$probe, escape]" 'expect-exit: {status: 0}'
    scenario caps "[$probe, caps]" 'expect-exit: {status: 0}'
    if [ "$(id -u)" -eq 0 ]; then
        velmo-test --junit root.xml escape.yaml caps.yaml >root.out 2>root.err
        check_status "velmo-test as root" 0 $?
        junit_part root.xml escape stdout >escape.out
        expect "the ways in, as root" "$emu_expected/escape.out" escape.out
        junit_part root.xml caps stdout >caps.out
        expect "the probe's capabilities, as root" "$emu_expected/caps.out" caps.out
    fi
    if [ "$(id -u)" -eq 0 ] && as_nobody true 2>/dev/null; then
        # As an unprivileged user, in a folder of its own.
        tester=$(for_nobody "$bin/velmo-test") && probe=$(for_nobody "$probe") ||
            skip "nobody cannot reach $dir"
        mkdir user && chown nobody user && cd user || die "cd user"
        scenario escape "[$probe, escape]" 'expect-exit: {status: 0}'
        TMPDIR=$dir/user as_nobody "$tester" --junit user.xml escape.yaml >user.out 2>user.err
        check_status "velmo-test as nobody" 0 $?
        junit_part user.xml escape stdout >escape.out
        expect "the ways in, as nobody" "$emu_expected/escape_user.out" escape.out
    elif [ "$(id -u)" -ne 0 ]; then
        velmo-test --junit user.xml escape.yaml >user.out 2>user.err
        check_status "velmo-test" 0 $?
        junit_part user.xml escape stdout >escape.out
        expect "the ways in" "$emu_expected/escape_user.out" escape.out
    fi
    ;;
devport)
    [ "$(id -u)" = 0 ] || skip "only root can make a device node"
    mknod port c 1 4 2>/dev/null || skip "no device node can be made here"
    exec 7<port 2>/dev/null || skip "this kernel has no /dev/port to open"
    scenario t '[true]' 'expect-exit: {status: 0}'
    velmo-test t.yaml >out 2>err
    check_status "a /dev/port handed down" 2 $?
    exec 7<&-
    printf 'velmo-test: descriptor 7 is open on /dev/port, which would give the programs under test real port access; close it first\n' >want.err
    expect "the refusal" "$dir/want.err" err
    expect "nothing ran" empty out
    ;;
forged)
    # PASS written wherever a run kept its result once (beside its stderr,
    # in every velmo-test folder of TMPDIR), FIFOs put where it read its
    # result and output, then exit 3. On the real clock the run has a
    # folder, for its board file.
    forger='for d in "$(dirname "$(readlink /proc/self/fd/2)")" "$TMPDIR"/velmo-test.*; do
        printf "PASS\\n" >"$d/result"; chmod 444 "$d/result"
        rm -f "$d/stdout" "$d/stderr" "$d/board"; mkfifo "$d/stdout" "$d/stderr" "$d/board"
    done 2>/dev/null; exit 3'
    printf 'name: forger\nrun: [sh, -c, %s]\ntimeout: 1s\nsteps:\n  - expect-exit: {status: 0}\n' \
        "$(printf '%s' "$forger" | python3 -c 'import json,sys; print(json.dumps(sys.stdin.read()))')" >forger.yaml
    start=$(date +%s)
    velmo-test --seed 1 forger.yaml >virtual.out 2>virtual.err
    check_status "the forger, virtual" 1 $?
    velmo-test --seed 1 --clock real forger.yaml >real.out 2>real.err
    check_status "the forger, real clock" 1 $?
    took=$(($(date +%s) - start))
    [ "$took" -le 10 ] || fail "the forger's runs took $took s"
    times virtual.out >got
    printf 'FAIL forger T: forger.yaml:5: expect-exit at 0ns: the program exited with status 3, expected status 0\n0 passed, 1 failed (seed 1)\n' >want
    expect "its own verdict, virtual" "$dir/want" got
    # On the real clock, the steps may find the board file gone first.
    head -n 1 real.out | grep -q '^FAIL forger ' || fail "its own verdict, real clock: $(cat real.out)"
    expect "what velmo-test said" empty virtual.err
    [ -z "$(ls tmp)" ] || fail "left in TMPDIR: $(ls tmp)"
    ;;
bad_input)
    mkfifo fifo.yaml
    python3 -c 'print("run: true\nsteps:\n  - expect-stdout: {regex: \"" + "(" * 30000 + "x" + ")" * 30000 + "\"}")' >regex.yaml
    python3 -c 'print("run: true\nsteps:\n  - expect-stdout: {regex: \"" + "(" * 40 + "x" + ")" * 40 + "\"}")' >groups.yaml
    python3 -c 'print("run: true\nlines: " + "[" * 30000 + "]" * 30000)' >flow.yaml
    python3 -c 'print("run: true\nsteps:\n" + "".join(" " * i + "- x:\n" for i in range(0, 600, 2)))' >block.yaml
    : >all.err
    for f in fifo.yaml /dev/zero regex.yaml groups.yaml flow.yaml block.yaml; do
        timeout 20 velmo-test "$f" >>out 2>>all.err
        check_status "$f" 2 $?
    done
    cat >want.err <<'EOF'
velmo-test: fifo.yaml: is a FIFO; a scenario is a regular file
velmo-test: /dev/zero: is a character device; a scenario is a regular file
velmo-test: regex.yaml:3: the regular expression is 60001 bytes long; at most 1000
velmo-test: groups.yaml:3: the regular expression nests groups 40 deep; at most 32
velmo-test: flow.yaml:2: nests [ and { 33 deep; a scenario nests them at most 32 deep
velmo-test: block.yaml:131: indented 258 columns; a scenario is indented at most 256
EOF
    expect "refusals" "$dir/want.err" all.err
    expect "nothing ran" empty out
    ;;
output)
    # 200 KB of "x" lines, then DONE: (x|\n)* takes it in linear time.
    scenario regex '[sh, -c, "yes x | head -c 200000; echo DONE"]' 'expect-stdout: {regex: "(x|\\n)*DONE"}'
    # Bytes that are not UTF-8, and control characters XML cannot hold.
    scenario bytes "[printf, '\\377\\376 bad \\001 \\303\\050 ok \\303\\251']" 'expect-exit: {status: 0}'
    # Output without end, until the time limit in real time.
    printf 'name: flood\nrun: yes\ntimeout: 1s\nsteps:\n  - expect-exit: {status: 0}\n' >flood.yaml
    velmo-test --seed 2 --junit report.xml regex.yaml bytes.yaml flood.yaml >out 2>err
    check_status "velmo-test" 1 $?
    times out >got
    cat >want <<'EOF'
PASS regex T
PASS bytes T
FAIL flood T: the time limit of 1s (real time) was reached in step expect-exit (flood.yaml:5)
2 passed, 1 failed (seed 2)
EOF
    expect "the report" "$dir/want" got
    python3 -c 'import sys, xml.dom.minidom; xml.dom.minidom.parse(sys.argv[1])' report.xml || fail "report.xml is not XML"
    junit_part report.xml bytes stdout >bytes.out
    printf '%s\n' '\xff\xfe bad \x01 \xc3( ok é' >want.bytes
    expect "the bytes as the report holds them" "$dir/want.bytes" bytes.out
    size=$(stat -c %s report.xml)
    [ "$size" -lt 2200000 ] || fail "report.xml is $size bytes"
    junit_part report.xml flood stdout | tail -n 1 | grep -Eq '^\[velmo-test: [0-9]+ bytes more of stdout were dropped\]$' ||
        fail "the flood's dropped bytes are not said"
    ;;
big_stdin)
    python3 -c 'import json; print("name: big stdin\nrun: cat\ntimeout: 10s\nstdin: " + json.dumps(("x" * 99 + "\n") * 300000) + "\nsteps:\n  - expect-exit: {status: 0}")' >big.yaml
    for run in 1 2 3; do
        velmo-test --seed 1 big.yaml >out 2>err
        check_status "30 MB through cat, run $run" 0 $?
        times out >got
        printf 'PASS big stdin T\n1 passed, 0 failed (seed 1)\n' >want
        expect "run $run" "$dir/want" got
    done
    ;;
signals)
    for scenario in hang.yaml hang_real.yaml steps.yaml; do
        cp "$src/tests/tester/scenarios/$scenario" .
    done
    # Busy on the virtual clock, so that it takes real time.
    sed -i 's/^timeout: 2s/timeout: 60s/; s/"sleep 987654 & sleep 987654"/"sleep 987652 \& while :; do :; done"/' hang.yaml
    sed -i 's/^timeout: 2s/timeout: 60s/; s/987653/987652/g' hang_real.yaml
    echo 'clock: real' >>hang_real.yaml
    # Each scenario's sleeps have started (three, and each one's shell).
    # shellcheck disable=SC2317 # called through wait_until
    both_running() { [ "$(pgrep -c -f 'sleep 987652')" -ge 5 ]; }
    for sig in INT TERM HUP; do
        velmo-test --seed 4 --jobs 2 --junit $sig.xml hang.yaml hang_real.yaml steps.yaml >$sig.out 2>$sig.err &
        tester=$!
        wait_until "two scenarios running" both_running
        kill -$sig $tester
        wait $tester
        status=$?
        case $sig in INT) want=130 ;; TERM) want=143 ;; HUP) want=129 ;; esac
        check_status "SIG$sig" "$want" "$status"
        times $sig.out >got
        cat >want <<EOF
INTERRUPTED hang T: interrupted by SIG$sig before it ended
INTERRUPTED hang in real time T: interrupted by SIG$sig before it ended
0 passed, 0 failed, 2 interrupted, 1 not run (seed 4)
EOF
        expect "the report on SIG$sig" "$dir/want" got
        expect "what velmo-test said on SIG$sig" empty $sig.err
        python3 - $sig.xml $sig <<'PY' || fail "the JUnit file on SIG$sig"
import sys, xml.etree.ElementTree as ET
suite = ET.parse(sys.argv[1]).getroot()
assert suite.get("tests") == "3" and suite.get("errors") == "2" and suite.get("skipped") == "1", suite.attrib
cases = suite.findall("testcase")
assert cases[0].find("error").get("message") == "interrupted by SIG%s before it ended" % sys.argv[2]
assert cases[2].find("skipped").get("message") == "not run: velmo-test was interrupted by SIG%s" % sys.argv[2]
PY
        sleep 0.2
        pgrep -f 'sleep 987652' >/dev/null && fail "processes outlived SIG$sig: $(pgrep -af 'sleep 987652')"
        [ -z "$(ls tmp)" ] || fail "left in TMPDIR on SIG$sig: $(ls tmp)"
    done
    ;;
clobber)
    printf '<?xml version="1.0"?>\n<project><modelVersion>4.0.0</modelVersion></project>\n' >pom.xml
    cp pom.xml pom.before
    scenario fails '[false]' 'expect-exit: {status: 0}'
    velmo-test --junit pom.xml fails.yaml >out 2>err
    check_status "--junit pom.xml" 2 $?
    printf 'velmo-test: JUnit file pom.xml: holds something other than a JUnit report; it was left as it is\n' >want.err
    expect "pom.xml refused" "$dir/want.err" err
    cmp -s pom.xml pom.before || fail "pom.xml was changed"
    mkdir vcd
    printf '$HOME is where the heart is\n' >vcd/fails.vcd
    cp vcd/fails.vcd note.before
    velmo-test --seed 1 --vcd-dir vcd fails.yaml >out 2>err
    check_status "--vcd-dir over a note" 1 $?
    printf 'velmo-test: cannot keep the VCD: vcd/fails.vcd: holds something other than a VCD; it was left as it is\n' >want.err
    expect "the note refused" "$dir/want.err" err
    cmp -s vcd/fails.vcd note.before || fail "vcd/fails.vcd was changed"
    ;;
full)
    # A device is written to, not replaced (the file system's own cases:
    # write_failures.sh).
    scenario fails '[false]' 'expect-exit: {status: 0}'
    velmo-test --seed 1 --junit /dev/full fails.yaml >out 2>err
    check_status "--junit /dev/full" 1 $?
    printf 'velmo-test: writing the JUnit file /dev/full failed: No space left on device\n' >want.err
    expect "/dev/full" "$dir/want.err" err
    ;;
*) die "unknown case $case" ;;
esac
finish
