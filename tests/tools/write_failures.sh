#!/bin/bash
# Every program of ours that writes files, at a file size limit (`ulimit
# -f`) and on a full disk (a small tmpfs, as root): the write fails and is
# said, with the file's name and the reason and the program's status for
# it; nothing is killed by SIGXFSZ in the middle of a record, a file that
# was there is whole up to its last record or as it was, and one made for
# the run that holds nothing is not left behind.
#   write_failures.sh SOURCE_DIR BIN_DIR CASE
# BIN_DIR holds velmo-emu, velmo-board, velmogpio, gpio_client and, where
# it is built, velmo-test.
. "$(dirname "$0")/../support/lib.sh"
src=$1 bin=$2 case=$3
skip_unless_traced
export PATH="$bin:$PATH"
temp_dir

# 200 writes of line 6, each a trace line and a change of the VCD, and a
# line of gpio_client's output: more than 1 KiB of each.
toggles=()
for _ in $(seq 100); do toggles+=(out 6 1 out 6 0); done

# ends_whole FILE: FILE holds something and ends with a newline.
ends_whole() {
    [ -s "$1" ] && [ "$(tail -c 1 "$1" | od -An -c | tr -d ' ')" = '\n' ] || fail "$1 is empty or ends inside a line"
}

case $case in
size_limit)
    # velmo-emu --trace: the run ends at the first line that does not fit,
    # status 125, and the trace is the whole run's up to the line before.
    velmo-emu --trace whole.trace -- gpio_client config 0x00 "${toggles[@]}" >/dev/null
    check_status "the run without a limit" 0 $?
    (ulimit -f 1 && velmo-emu --trace t.trace -- gpio_client config 0x00 "${toggles[@]}" >/dev/null 2>t.err)
    check_status "--trace at a file size limit" 125 $?
    expect "the message at the limit" limit_trace.err t.err
    ends_whole t.trace
    cmp -s t.trace whole.trace -n "$(stat -c %s t.trace)" || fail "t.trace is not the run's trace up to its end"

    # The program gets SIGXFSZ as velmo-emu got it: killed by it at the
    # limit, as without velmo-emu, and with it ignored a write that fails.
    (ulimit -f 1 && velmo-emu -- gpio_client config 0x00 "${toggles[@]}" >big.out 2>big.err)
    check_status "a program past the limit" 153 $?
    expect "the program's end" limit_program.err big.err
    (trap '' XFSZ && ulimit -f 1 && velmo-emu -- gpio_client config 0x00 "${toggles[@]}" >big.out 2>big.err)
    check_status "a program past the limit, SIGXFSZ ignored" 0 $?
    expect "the program's end, SIGXFSZ ignored" empty big.err

    # A board file too large for the limit is not made at all, by
    # velmo-board or velmo-emu: no damaged file that later runs refuse.
    (ulimit -f 1 && velmo-board --board new.board reset 2>reset.err)
    check_status "velmo-board reset at the limit" 1 $?
    expect "velmo-board's message" limit_board_reset.err reset.err
    (ulimit -f 1 && velmo-emu --board new.board -- gpio_client config 0x0f >/dev/null 2>emu.err)
    check_status "velmo-emu --board at the limit" 125 $?
    expect "velmo-emu's message" limit_board_emu.err emu.err
    [ ! -e new.board ] || fail "a board file was left behind"

    # A board file that is there is left as it was when a write does not
    # fit: an empty one, one of the board's four lines alone (whose first
    # write adds the change log), and one whose next change's line in the
    # ring crosses the limit (change 16, bytes 1001 to 1053).
    : >empty.board
    printf '%s\n' 'velmo-board 2' 'base=0x0500' 'bank1 direction=0xff latch=0x00 outside=0x00' \
        'bank2 direction=0xff latch=0x00 outside=0x00' >old.board
    velmo-board --board ring.board reset
    for level in 1 0 1 0 1 0 1 0 1 0 1 0 1 0 1; do velmo-board --board ring.board pull 3=$level; done
    sed -n 5p ring.board | grep -q '^changes 0000000000000015 ' || fail "ring.board has not recorded 15 changes"
    for name in empty old ring; do
        cp $name.board $name.before
        (ulimit -f 1 && velmo-board --board $name.board pull 3=0 2>>kept.err)
        check_status "a pull on $name.board at the limit" 1 $?
        cmp -s $name.board $name.before || fail "$name.board was changed"
    done
    expect "velmo-board's messages" limit_board_kept.err kept.err
    velmo-board --board ring.board show >/dev/null
    check_status "velmo-board show on ring.board afterwards" 0 $?

    # Output to a file: velmogpio and velmo-board say it and end with 1.
    # (Their messages go through a pipe, which the limit does not touch.)
    (ulimit -f 0 && velmo-emu velmogpio show >show.out) 2>&1 | cat >show.err
    check_status "velmogpio show at the limit" 1 "${PIPESTATUS[0]}"
    expect "velmogpio's message" limit_velmogpio.err show.err
    velmo-board --board b reset
    (ulimit -f 0 && velmo-board --board b show >show.out) 2>&1 | cat >show.err
    check_status "velmo-board show at the limit" 1 "${PIPESTATUS[0]}"
    expect "velmo-board's message" limit_board_show.err show.err

    # velmo-test's report.
    if [ -x "$bin/velmo-test" ]; then
        mkdir tmp
        (cd "$src/tests/tester/scenarios" && ulimit -f 1 &&
            TMPDIR=$dir/tmp velmo-test --seed 1 --junit "$dir/report.xml" stdio.yaml steps.yaml fail_wait.yaml \
                fail_stdout.yaml >"$dir/junit.out" 2>"$dir/junit.err")
        check_status "velmo-test --junit at the limit" 1 $?
        expect "velmo-test's message" limit_junit.err junit.err
        [ ! -e report.xml ] || fail "velmo-test left an empty report"
    fi
    ;;
full_disk)
    # A file system of 64 KiB, filled but for 8 KiB: less than a board file
    # with its change log (13.5 KiB) needs.
    [ "$(id -u)" -eq 0 ] || skip "mounting a small tmpfs needs root"
    mkdir full
    mount -t tmpfs -o size=64k velmo-test-full full 2>/dev/null || skip "cannot mount a tmpfs here"
    trap 'umount "$dir/full"; rm -rf "$dir"' EXIT
    : >full/empty.board
    : >full/old.trace
    printf '%s\n' 'velmo-board 2' 'base=0x0500' 'bank1 direction=0xff latch=0x00 outside=0x00' \
        'bank2 direction=0xff latch=0x00 outside=0x00' >full/old.board
    cp full/old.board old.before
    dd if=/dev/zero of=full/filler bs=4k 2>/dev/null
    truncate -s -8K full/filler

    # A board file written in part is taken back: the empty one stays
    # empty, the old one as it was, and one made for the run is removed.
    for name in empty old new; do
        velmo-board --board full/$name.board reset 2>>board.err
        check_status "velmo-board reset on full/$name.board" 1 $?
    done
    expect "velmo-board's messages" full_board.err board.err
    [ -f full/empty.board ] && [ ! -s full/empty.board ] || fail "full/empty.board is not as it was"
    cmp -s full/old.board old.before || fail "full/old.board was changed"
    [ ! -e full/new.board ] || fail "full/new.board was left behind"

    # Now not a byte is free. A trace or VCD velmo-emu made and could not
    # write is removed, with the reason said and status 125; one that was
    # there before stays.
    dd if=/dev/zero of=full/more bs=1k 2>/dev/null
    velmo-emu --trace full/t.trace -- gpio_client config 0x0f >emu.out 2>>emu.err
    check_status "--trace on a full disk" 125 $?
    velmo-emu --vcd full/w.vcd -- gpio_client config 0x0f >>emu.out 2>>emu.err
    check_status "--vcd on a full disk" 125 $?
    velmo-emu --vcd full/w.vcd --trace full/t.trace -- gpio_client config 0x0f >>emu.out 2>>emu.err
    check_status "--vcd and --trace on a full disk" 125 $?
    velmo-emu --trace full/old.trace -- gpio_client config 0x0f >>emu.out 2>>emu.err
    check_status "--trace over an empty file on a full disk" 125 $?
    expect "velmo-emu's messages" full_emu.err emu.err
    expect "output (the program may not start with a VCD that cannot be written)" empty emu.out
    [ ! -e full/t.trace ] && [ ! -e full/w.vcd ] || fail "an output file was left behind: $(ls -m full)"
    [ -f full/old.trace ] || fail "full/old.trace, there before the run, was removed"

    # velmo-test's kept VCD and its report, the same.
    if [ -x "$bin/velmo-test" ]; then
        mkdir tmp
        TMPDIR=$dir/tmp velmo-test --seed 1 --junit full/report.xml --vcd-dir full \
            "$src/tests/tester/scenarios/fail_wait.yaml" >test.out 2>test.err
        check_status "velmo-test on a full disk" 1 $?
        expect "velmo-test's messages" full_test.err test.err
        [ ! -e full/report.xml ] && [ ! -e full/wait_for_a_level.vcd ] || fail "velmo-test left a file: $(ls -m full)"
    fi
    ;;
*)
    die "unknown case $case"
    ;;
esac
finish
