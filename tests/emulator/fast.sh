#!/bin/bash
# velmo-emu's fast path (docs/velmo-emu.md, "The fast path"): the same
# traces and waveforms as --strict, and what a program may do to what
# velmo-emu put in it.
#   fast.sh BIN_DIR SCENARIO
#
#   same            every client of the library here (fast_probe dynamic and
#                   static, with threads, children and exec; gpio_client,
#                   the examples, the demo), on the virtual clock with times
#                   and on the real one: trace and VCD byte for byte as
#                   with --strict, and the program's output
#   race            two threads from the start, the sites rewritten under
#                   them: every access in the trace, every read right
#   signal          a timer's handler making accesses in the middle of the
#                   program's own: every one of them in the trace
#   code            what a program reads of its own primitives
#   clock           clock reads on the virtual clock served in the program:
#                   what a round and a read cost, by hand, fast and with
#                   --strict, dynamic and static (x86_64, or i386 in the
#                   i386 preset)
#   hostile         a program that writes over the agent's code and region,
#                   as root: no real port, by any way it tries
#   hostile_nobody  the same as an unprivileged user
. "$(dirname "$0")/../support/lib.sh"
bin=$1 scenario=$2
skip_unless_traced
export PATH="$bin:$PATH"
# VELMO_EMU_STRICT=1 (the whole suite run with --strict): no agent anywhere.
agents=2
[ "${VELMO_EMU_STRICT:-}" != 1 ] || agents=0
temp_dir

# named TRACE: the thread IDs of its labelled lines (after the time, if
# any) named A, B, ... in the
# order they first appear (they differ from run to run).
named() {
    awk 'match($0, /\[pid [0-9]+\]/) {
        id = substr($0, RSTART + 5, RLENGTH - 6)
        if (!(id in name)) name[id] = sprintf("%c", 65 + count++)
        $0 = substr($0, 1, RSTART - 1) "[pid " name[id] "]" substr($0, RSTART + RLENGTH)
    } { print }' "$1" >"$1.named" && mv "$1.named" "$1"
}

# both NAME STDIN VELMO-EMU-OPTIONS... -- PROGRAM ARGS...: the run fast and
# with --strict, their traces, waveforms, output and statuses compared.
both() {
    local name=$1 input=$2
    shift 2
    velmo-emu --trace "$name.fast.trace" --vcd "$name.fast.vcd" "$@" <"$input" >"$name.fast.out" 2>"$name.fast.err"
    local fast=$?
    velmo-emu --strict --trace "$name.strict.trace" --vcd "$name.strict.vcd" "$@" <"$input" >"$name.strict.out" \
        2>"$name.strict.err"
    check_status "$name with --strict" "$fast" $?
    named "$name.fast.trace"
    named "$name.strict.trace"
    [ -s "$name.strict.trace" ] || fail "$name: no trace"
    for what in trace out err; do
        cmp -s "$name.fast.$what" "$name.strict.$what" ||
            fail "$name: $what differs: $(diff "$name.strict.$what" "$name.fast.$what" | head -5)"
    done
    case " $* " in
    *" virtual "*)
        cmp -s "$name.fast.vcd" "$name.strict.vcd" ||
            fail "$name: VCD differs: $(diff "$name.strict.vcd" "$name.fast.vcd" | head -5)" ;;
    esac
}

# count FILE: trace lines of accesses (ioperm, in, out), any task's.
count() {
    grep -cE '^(\[pid [0-9]+\] )?(ioperm|in|out) ' "$1"
}

case $scenario in
same)
    probes=fast_probe
    [ -x "$bin/fast_probe_static" ] && probes="$probes fast_probe_static"
    for clock in virtual real; do
        times=
        [ "$clock" = real ] || times=--trace-time
        for probe in $probes; do
            for run in "loop 50" "threads 20" "fork 5" "exec 5"; do
                # shellcheck disable=SC2086 # the mode and its count are two words
                both "$probe.${run% *}.$clock" /dev/null --clock $clock $times --line 3=1 -- "$probe" $run
            done
        done
        both "client.$clock" /dev/null --clock $clock $times --line 3=1 -- \
            gpio_client config 0x0f out 6 1 in 3 out 6 0 config 0xfb
        both "client_deny.$clock" /dev/null --clock $clock $times --deny -- gpio_client config 0x0f in 3
        both "blink.$clock" /dev/null --clock $clock $times -- blink 3
        both "demo.$clock" "$expected/demo_read.in" --clock $clock $times --line 7=1 -- VelmoGPIO
    done
    both uart_tx.virtual /dev/null --clock virtual --trace-time -- uart_tx -b 9600 Velmo
    for probe in $probes; do
        both "$probe.clock.virtual" /dev/null --clock virtual --trace-time --port-time 250ns --line 3=1 -- \
            "$probe" clock 5000
    done
    ;;
clock)
    # A round is an ioperm and an in, an ioperm and an out: 2 x 1000 ns +
    # 2 x 250 ns; a read 1000 ns. 5000 rounds and reads are 25000 entries,
    # past the ring's 16384: the agent hands a read back to the stop on
    # the way.
    probes=fast_probe
    [ -x "$bin/fast_probe_static" ] && probes="$probes fast_probe_static"
    printf '%s\n' "a round and a read: 3500 ns" "gettimeofday to CLOCK_REALTIME: 2 us" "time: the same second" \
        "CPU time: 0" "5000 rounds and reads: 17500000 ns" >want
    for probe in $probes; do
        owner=none
        [ "$agents" -eq 0 ] || owner="the agent's"
        for how in fast strict; do
            strict=
            [ $how = fast ] || strict=--strict
            velmo-emu $strict --clock virtual --port-time 250ns --line 3=1 "$probe" clock 5000 >"$probe.$how.out" 2>&1
            check_status "$probe clock, $how" 0 $?
            expect "$probe clock, $how" "$dir/want" "$probe.$how.out"
            velmo-emu $strict --clock virtual "$probe" vdso >"$probe.$how.vdso" 2>&1
            [ $how = fast ] || owner=none
            echo "its vDSO: $owner" >want.vdso
            expect "$probe's vDSO, $how" "$dir/want.vdso" "$probe.$how.vdso"
        done
    done
    ;;
race)
    velmo-emu --trace race.trace --line 3=1 fast_probe race 2000 >race.out 2>race.err
    check_status "fast_probe race" 0 $?
    expect "fast_probe race's output" empty race.out
    [ "$(count race.trace)" -eq 16000 ] || fail "race.trace has $(count race.trace) accesses, not 16000"
    ;;
signal)
    velmo-emu --trace signal.trace --line 3=1 fast_probe signal 50000 >signal.out 2>signal.err
    check_status "fast_probe signal" 0 $?
    rounds=$(cut -d' ' -f1 signal.out)
    [ "$(count signal.trace)" -eq $((rounds * 4)) ] ||
        fail "signal.trace has $(count signal.trace) accesses, not 4 for each of $(cat signal.out)"
    ;;
code)
    fast_probe code >built.out 2>&1
    ! grep -q 'no primitive found' built.out ||
        skip "this preset's primitives are not in a form the fast path rewrites (the sanitize preset's, unoptimised)"
    velmo-emu --line 3=1 fast_probe code >fast.out 2>&1
    check_status "fast_probe code" 0 $?
    if [ "$agents" -eq 0 ]; then
        expect "its code with VELMO_EMU_STRICT=1" fast_code_strict.out fast.out
    else
        expect "its code on the fast path" fast_code.out fast.out
    fi
    velmo-emu --strict --line 3=1 fast_probe code >strict.out 2>&1
    check_status "fast_probe code with --strict" 0 $?
    expect "its code with --strict" fast_code_strict.out strict.out
    ;;
hostile | hostile_nobody)
    program=$bin/fast_probe
    run=()
    if [ "$scenario" = hostile_nobody ]; then
        [ "$(id -u)" -eq 0 ] || skip "needs root to run the program as nobody"
        program=$(for_nobody "$program") || skip "nobody cannot run $bin/fast_probe here"
        emu=$(for_nobody "$bin/velmo-emu") || skip "nobody cannot run velmo-emu here"
        run=(as_nobody)
    else
        [ "$(id -u)" -eq 0 ] || skip "needs root: the unprivileged half is hostile_nobody"
        emu=$bin/velmo-emu
    fi
    mkdir -m 777 out
    "${run[@]}" "$emu" --trace out/hostile.trace --line 3=1 "$program" hostile >hostile.out 2>hostile.err
    check_status "fast_probe hostile" 0 $?
    mv out/hostile.trace .
    expect "what the hostile program got" fast_hostile.out hostile.out "AGENTS=$agents"
    expect "velmo-emu's word on it" empty hostile.err
    tail -n 4 hostile.trace >hostile.end
    expect "the end of its trace" fast_hostile.trace hostile.end
    ;;
*) die "fast.sh: no scenario $scenario" ;;
esac
finish
