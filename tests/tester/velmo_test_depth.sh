#!/bin/bash
# velmo-test end to end, for what a controller's tests ask of it: the
# faults of a newcomer's file all said at once, hold and a switch that
# bounces, builds and environments, waveforms kept, the report's words.
# Expected lines are written by hand, in expected/depth_*.
#   velmo_test_depth.sh SOURCE_DIR BIN_DIR CASE
. "$(dirname "$0")/../support/lib.sh"
. "$(dirname "$0")/tester_lib.sh"
src=$1 bin=$2 case=$3
cases=$(cd "$(dirname "$0")" && pwd)/cases
tester_setup "$bin"

# junit_stderr FILE NAME: a testcase's stderr, as its system-out holds it.
junit_stderr() {
    python3 - "$@" <<'PY'
import sys, xml.etree.ElementTree as ET
suite = ET.parse(sys.argv[1]).getroot()
case = [c for c in suite.findall("testcase") if c.get("name") == sys.argv[2]][0]
sys.stdout.write(case.find("system-out").text.split("\nstderr:\n", 1)[1])
PY
}

case $case in
language)
    printf 'env: {PUMP-MODE: "1"}\nsteps:\n' >bad_run.yaml
    (cd "$cases" && velmo-test pump.yaml "$dir/bad_run.yaml" ended.yaml) >out 2>err.raw
    check_status "a newcomer's files" 2 $?
    sed "s|$dir/||" err.raw >err
    expect "every fault said" depth_language.err err
    expect "nothing ran" /dev/null out
    ;;
steps)
    run 1 out --seed 4 hold.yaml fail_hold.yaml switch.yaml env.yaml
    sed -i 's/^3 passed, 1 failed (seed 4)$/0 passed/' out
    expect "hold, a bouncing switch, env" depth_steps.out out
    ;;
builds)
    # One scenario against two builds: each line and testcase says which.
    cp "$bin/button" my-button
    run 0 out --seed 2 --junit "$dir/r.xml" --run native=button --run "copy='$dir/my-button'" switch.yaml
    printf 'PASS switch [native] T\nPASS switch [copy] T\n2 passed, 0 failed (seed 2)\n' >want
    expect "the builds' lines" "$dir/want" out
    python3 - "$dir/r.xml" <<'PY' || fail "the builds' testcases"
import sys, xml.etree.ElementTree as ET
names = [c.get("name") for c in ET.parse(sys.argv[1]).getroot().findall("testcase")]
assert names == ["switch [native]", "switch [copy]"], names
PY
    velmo-test --run "a=button" --run "a=button" switch.yaml >out 2>err
    check_status "a label twice" 2 $?
    printf "velmo-test: --run: the label 'a' is given twice; give each build its own, as --run i386=...\nTry 'velmo-test --help'.\n" >want
    expect "a label twice" "$dir/want" err
    velmo-test --run "a='$dir/my-button" switch.yaml >out 2>err
    check_status "a quote not closed" 2 $?
    printf "velmo-test: --run: the single quote in 'a='%s/my-button' is not closed\nTry 'velmo-test --help'.\n" "$dir" >want
    expect "a quote not closed" "$dir/want" err
    ;;
keep_vcd)
    # Passed scenarios' waveforms too; and the steps' own end of a program
    # is no news in the report, while another's SIGKILL is.
    run 0 out --seed 2 --vcd-dir "$dir/vcd" --keep-vcd --junit "$dir/r.xml" ended.yaml killed.yaml
    for name in ended killed; do
        head -c 8 "vcd/$name.vcd" 2>/dev/null | grep -q '^\$version' || fail "no VCD kept for $name"
    done
    junit_stderr r.xml ended >ended.err
    expect "the stderr of a program the steps ended" /dev/null ended.err
    junit_stderr r.xml killed >killed.err
    printf 'velmo-emu: sh killed by signal 9 (Killed)\n' >want
    expect "the stderr of a program that killed itself" "$dir/want" killed.err
    velmo-test --keep-vcd ended.yaml >out 2>err
    check_status "--keep-vcd alone" 2 $?
    ;;
faults)
    # A stuck lamp fails button's scenario with what the line did, and the
    # report says the fault fired; one due after the program ended did not;
    # a refusal reaches the program as the library's message.
    run 1 out --seed 4 --junit "$dir/r.xml" fail_stuck.yaml late_fault.yaml refused.yaml
    sed -i 's/^2 passed, 1 failed (seed 4)$/1 failed/' out
    expect "faults" depth_faults.out out
    python3 - "$dir/r.xml" <<'PY' || fail "the faults in the JUnit report"
import sys, xml.etree.ElementTree as ET
out = {c.get("name"): c.find("system-out").text for c in ET.parse(sys.argv[1]).getroot().findall("testcase")}
assert "fault: fail_stuck.yaml:8: stuck line 6 at 0: fired at 100ms\n" in out["lamp stuck"], out["lamp stuck"]
assert "fault: late_fault.yaml:6: glitch on line 3 for 50us: not fired: the program had ended, at 0ns\n" in out["fault too late"]
assert "fault: refused.yaml:8: access refused (EPERM): fired at 50ms\n" in out["access refused"]
assert all("ports: strict\n" in text for text in out.values()), out  # faults act on each access
assert "button: read line 3: I/O port 0x50f: access denied (needs CAP_SYS_RAWIO).\n" in out["access refused"]
PY
    # Faults are put on a board in velmo-test's memory: not on a board file.
    (cd "$cases" && velmo-test --clock real refused.yaml) >out 2>err
    check_status "a fault on the real clock" 2 $?
    printf "velmo-test: refused.yaml:8: refuse-access is a fault, put on the board in velmo-test's memory: it needs the virtual clock, not the real clock\n" >want
    expect "a fault on the real clock" "$dir/want" err
    ;;
coverage)
    # The examples' coverage, the same file whatever the --jobs and on
    # every run; the gate names each gap; the page; sums of files.
    for jobs in 1 4 4; do
        velmo-test --seed 3 --jobs $jobs --coverage "cov$jobs.json" "$src"/examples/scenarios/*.yaml >"out$jobs" 2>&1
        check_status "--coverage, --jobs $jobs" 0 $?
    done
    cmp -s cov1.json cov4.json || fail "the coverage differs between --jobs 1 and --jobs 4: $(diff cov1.json cov4.json | head -5)"
    grep -q '^LINE  SET OUT/IN    DRIVEN 0/1' out1 || fail "no coverage table: $(cat out1)"
    velmo-test --seed 3 --coverage-min 'all lines driven both ways' --coverage-html "$dir/cov.html" \
        "$src"/examples/scenarios/*.yaml >gate.out 2>gate.err
    check_status "the gate" 1 $?
    expect "the gaps" depth_gaps.err gate.err
    head -n 2 cov.html | grep -q -- '<!-- velmo-test coverage -->' || fail "no coverage page"
    grep -q '<li>line 5: never driven to 1</li>' cov.html || fail "the page names no gap"
    # Summed: every count twice; the runs listed twice.
    velmo-test --merge-coverage twice.json cov1.json cov4.json >merge.out 2>merge.err
    check_status "--merge-coverage" 0 $?
    python3 - cov1.json twice.json <<'PY' || fail "the sum of two coverage files"
import json, sys
one, two = (json.load(open(f)) for f in sys.argv[1:])
assert two["runs"] == sorted(one["runs"] * 2), two["runs"]
for n, line in one["lines"].items():
    for fact, ways in line.items():
        for way, count in ways.items():
            assert two["lines"][n][fact][way] == 2 * count, (n, fact, way)
PY
    # A user's file that will not do: named with its line; nothing written.
    sed 's/"8": {/"9": {/' cov1.json >bad.json
    printf 'PASS\n' >text.json
    velmo-test --merge-coverage none.json bad.json text.json >merge.out 2>merge.err
    check_status "--merge-coverage of bad files" 2 $?
    [ ! -e none.json ] || fail "a coverage file was written from bad files"
    expect "bad coverage files" depth_merge.err merge.err LINE="$(grep -n '"9": {' bad.json | cut -d: -f1)"
    # The coverage file is never a scenario file.
    velmo-test --coverage "$cases/switch.yaml" "$cases/switch.yaml" >out 2>err
    check_status "--coverage onto a scenario" 2 $?
    ;;
replay)
    # button recorded in real time on a board file, line 3 pulled high
    # from outside after 50 ms: replayed against itself 100 times, each
    # passes; a short recording replayed against button changed to light
    # line 7 fails at that write.
    velmo-emu --board board --trace-time --trace long.trace button &
    pid=$!
    sleep 0.05
    velmo-board --board board pull 3=1
    wait $pid
    check_status "the recording" 0 $?
    runs=()
    for n in $(seq 100); do runs+=(--run "r$n=button"); done
    velmo-test --jobs 2 --replay long.trace "${runs[@]}" >hundred.out 2>hundred.err
    check_status "100 replays" 0 $?
    [ "$(grep -c '^PASS replay of long.trace \[r[0-9]*\] ' hundred.out)" = 100 ] ||
        fail "not 100 replays passed: $(grep -v '^PASS' hundred.out | head -3)"
    velmo-emu --clock virtual --line 3=1 --trace-time --trace short.trace button
    velmo-test --replay short.trace --run "line7=$bin/button_line7" >raw 2>err
    check_status "the changed program" 1 $?
    sed -E 's/ [0-9.]+(s|ms|us|ns)([:;) ])/ T\2/g; s/ \(seed [0-9]+\)$//' raw >out
    expect "the changed program" depth_replay.out out
    # A recording is a user's file: a line that is none of velmo-emu's
    # trace is refused with its line.
    printf 'ioperm 0x50f 1 1 granted\nin 0x50f 0x00\nin 0x50f\n' >bad.trace
    velmo-test --replay bad.trace --run button >out 2>err
    check_status "a bad recording" 2 $?
    expect "a bad recording" depth_replay_bad.err err
    ;;
shard)
    # The examples split in two, as two CI machines run them: every
    # scenario in one shard, the same ones on every run, the shards'
    # coverage merged the same file as a whole run's, JUnit files that
    # say their shard.
    cp -r "$src/examples/scenarios" suite
    velmo-test --seed 6 --coverage whole.json --store-durations durations.json suite/*.yaml >whole.out 2>&1
    check_status "the whole suite" 0 $?
    for k in 1 2; do
        velmo-test --seed 6 --shard $k/2 --durations durations.json --junit "junit$k.xml" --coverage "cov$k.json" \
            suite/*.yaml >"shard$k.out" 2>&1
        check_status "shard $k/2" 0 $?
        # The same split named in the other order.
        mapfile -t reversed < <(printf '%s\n' suite/*.yaml | sort -r)
        velmo-test --seed 6 --shard $k/2 --durations durations.json "${reversed[@]}" >"again$k.out" 2>&1
        [ "$(grep -c '^PASS' "shard$k.out")" -gt 0 ] || fail "shard $k/2 ran nothing"
        diff <(grep '^PASS' "shard$k.out" | cut -d' ' -f2- | sed 's/ [0-9.]*s$//' | sort) \
            <(grep '^PASS' "again$k.out" | cut -d' ' -f2- | sed 's/ [0-9.]*s$//' | sort) >/dev/null ||
            fail "shard $k/2 is another split when its files are named in another order"
    done
    [ "$(cat shard1.out shard2.out | grep -c '^PASS')" = "$(grep -c '^PASS' whole.out)" ] ||
        fail "the shards did not run each scenario once: $(cat shard1.out shard2.out)"
    velmo-test --merge-coverage merged.json cov1.json cov2.json >merge.out 2>&1
    check_status "--merge-coverage of the shards" 0 $?
    cmp -s whole.json merged.json || fail "the shards' merged coverage differs from the whole run's"
    grep -q '<testsuite name="velmo-test shard 2/2"' junit2.xml || fail "the JUnit file of shard 2 names no shard"
    grep -q '^shard 1/2: [0-9]* of 5 scenario runs$' shard1.out || fail "shard 1/2 says nothing of its share"
    ;;
examples)
    # The example with faults passes its own coverage gate, given in its
    # first lines.
    example=$src/examples/scenarios/button_faults.yaml
    rules=$(sed -n "s/^#   velmo-test --coverage-min '\(.*\)' button_faults.yaml$/\1/p" "$example")
    [ -n "$rules" ] || die "no coverage gate in $example"
    velmo-test --coverage-min "$rules" "$example" >out 2>err
    check_status "button_faults.yaml's gate" 0 $?
    expect "button_faults.yaml's gate" /dev/null err
    ;;
*) die "unknown case $case" ;;
esac
finish
