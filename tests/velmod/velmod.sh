#!/bin/bash
# velmod on a virtual board: velmod runs under velmo-emu, which serves its
# ports; its clients are unprivileged processes (nobody, with the socket's
# group or without), refused ports by the kernel as on a board, which reach
# the board through velmod. Root only (setpriv, the socket's group).
#   velmod.sh BIN SCENARIO
# serve   the library's calls, velmogpio and info through velmod; a client
#         outside the group; another base; --record, access for access
# claim   a claimed line refuses others; kill -9 of its holder drives its
#         safe level within 100 ms
# lost    two clients driving lines of one bank lose no write of each other
# robust  garbage, a request too long, a stalled and a flooding client: each
#         refused, and the others served meanwhile
# watch   velmogpio watch hears velmod's events of a line pulled from outside
# trace   a program that holds the ports (under velmo-emu) goes on as ever,
#         its port trace unchanged, with velmod there
# caps    the clients hold no capability at all
# config  a bad configuration, a path that is no socket: refused, said
. "$(dirname "$0")/../support/lib.sh"
bin=$1 scenario=$2
here=$(cd "$(dirname "$0")" && pwd)
skip_unless_traced
[ "$(id -u)" -eq 0 ] || skip "velmod's clients are run as nobody with setpriv, which needs root"
gid=$(getent group users | cut -d: -f3)
[ -n "$gid" ] || skip "no group 'users' to give the socket"
temp_dir
export PATH=$bin:$PATH
unset VELMO_BROKER
client=$(for_nobody "$bin/velmod_client") && gpio=$(for_nobody "$bin/velmogpio") ||
    skip "nobody cannot reach $dir, where velmod's socket and its clients' files are"
sock=$dir/gpio.sock

# A member of the socket's group, and nobody at all.
member() { setpriv --reuid=nobody --regid=nogroup --groups="$gid" "$@"; }
outsider() { as_nobody "$@"; }

velmod_pid=
start_velmod() {
    velmo-emu -- velmod --socket "$sock" --group "$gid" --config "$here/velmod.conf" "$@" 2>velmod.err &
    velmod_pid=$!
    wait_until "velmod's socket" test -S "$sock" || die "velmod did not start: $(cat velmod.err)"
    export VELMO_BROKER=$sock
}
stop_velmod() {
    kill -TERM "$velmod_pid" && wait "$velmod_pid"
    check_status "velmod stopped by SIGTERM" 0 $?
    velmod_pid=
}
cleanup() {
    if [ -n "$velmod_pid" ]; then
        kill -TERM "$velmod_pid" 2>/dev/null
        timeout 5 tail --pid="$velmod_pid" -f /dev/null || kill -KILL "$velmod_pid" 2>/dev/null
        wait "$velmod_pid" 2>/dev/null
    fi
}
trap 'cleanup; rm -rf "$dir"' EXIT

case $scenario in
serve)
    start_velmod --record rec.txt
    member "$gpio" set 6=1 >set.out 2>&1
    check_status "velmogpio set through velmod" 0 $?
    expect "velmogpio set" empty set.out
    member "$gpio" show >show.out 2>&1
    expect "velmogpio show through velmod" velmod_show.out show.out
    member "$gpio" info >info.out 2>&1
    expect "velmogpio info" velmod_info.out info.out
    # The kernel's own refusal comes first, then why velmod did not serve.
    own=$(VELMO_BROKER='' outsider "$gpio" get 6 2>&1)
    outsider "$gpio" get 6 >outsider.out 2>&1
    check_status "a client outside the group" 1 $?
    echo "$own velmod ($sock): permission denied (its group may use it)." >want.out
    expect "a client outside the group" "$dir/want.out" outsider.out
    member "$client" base 0x600 >base.out 2>&1
    check_status "a client of another base" 1 $?
    expect "a client of another base" velmod_base.out base.out
    stop_velmod
    expect "velmod's log" velmod_serve.err velmod.err
    cut -d' ' -f2- rec.txt >rec.out
    expect "velmod --record, time taken off" velmod_record.out rec.out
    awk 'NR > 1 && $1 < last { bad = 1 } { last = $1 } $1 !~ /^[0-9]+$/ { bad = 1 } END { exit bad }' rec.txt ||
        fail "the record's times are not microseconds that never go back"
    ;;
claim)
    start_velmod
    # setpriv itself, not a function's subshell: $! is the holder's pid.
    setpriv --reuid=nobody --regid=nogroup --groups="$gid" "$client" hold 6 1 >hold.out 2>&1 &
    holder=$!
    wait_until "the claim" grep -q held hold.out
    member "$gpio" set 6=0 >set.out 2>&1
    check_status "a drive of another's line" 1 $?
    member "$gpio" config 0xff >config.out 2>&1
    check_status "a configuration that turns another's line" 1 $?
    cat set.out config.out >refused.out
    expect "the refusals" velmod_held.out refused.out PID="$holder"
    member "$gpio" config 6=out 7=in
    check_status "a configuration that leaves the line as it is" 0 $?
    member "$gpio" info >info.out 2>&1
    expect "velmogpio info with a holder" velmod_info_held.out info.out PID="$holder"
    member "$client" killwait "$holder" 6 0 100 2>killwait.err
    check_status "line 6 at its safe level within 100 ms of kill -9 ($(cat killwait.err))" 0 $?
    wait "$holder" 2>/dev/null
    member "$gpio" get 6 >get.out
    echo "6=0" >want.out
    expect "line 6 after its holder went" "$dir/want.out" get.out
    ;;
lost)
    start_velmod
    member "$client" rw 5 2000 >five.out 2>&1 &
    five=$!
    member "$client" rw 6 2000 >six.out 2>&1
    check_status "the client of line 6" 0 $?
    wait "$five"
    check_status "the client of line 5" 0 $?
    cat five.out six.out >both.out
    expect "the writes undone" velmod_lost.out both.out
    ;;
robust)
    start_velmod
    cp "$here/robust.py" . && chmod 644 robust.py
    member /usr/bin/python3 robust.py "$sock" "$gpio" >robust.out 2>&1
    check_status "robust.py" 0 $?
    expect "what velmod answered each client" velmod_robust.out robust.out
    ;;
watch)
    export VELMO_BOARD=$dir/board
    start_velmod
    member "$gpio" watch 3 --count 2 --timeout 10 >watch.out 2>&1 &
    watcher=$!
    # The watch is under way once velmod samples for it: its first event
    # is the pull that comes after.
    sleep 0.3
    velmo-board pull 3=1 && sleep 0.1 && velmo-board pull 3=0
    wait "$watcher"
    check_status "velmogpio watch through velmod" 0 $?
    cut -d' ' -f2- watch.out >edges.out
    printf '3=1 rising\n3=0 falling\n' >want.out
    expect "the edges velmod sent" "$dir/want.out" edges.out
    ;;
trace)
    start_velmod
    # blink holds the ports itself under its own velmo-emu: velmod is not asked.
    run_emu blink -- --line 3=1 -- "$bin/blink" 2
    expect "blink's trace with velmod there" "$here/../packaging/blink.trace" blink.trace
    ;;
caps)
    start_velmod
    setpriv --reuid=nobody --regid=nogroup --groups="$gid" --inh-caps=-all --bounding-set=-all --no-new-privs \
        "$client" caps >caps.out 2>&1
    check_status "a client with no capability" 0 $?
    expect "the client's capabilities" velmod_caps.out caps.out
    ;;
config)
    printf 'line 6 out 0\nline 7 sideways\n' >bad.conf
    velmod --socket "$sock" --group "$gid" --config bad.conf 2>bad.err
    check_status "a bad configuration" 2 $?
    velmod --socket "$sock" --group "$gid" --config none.conf 2>>bad.err
    check_status "a configuration file that is not there" 2 $?
    printf 'line 3 in 1\n' >input.conf
    velmod --socket "$sock" --group "$gid" --config input.conf 2>>bad.err
    check_status "a level for an input" 2 $?
    echo keep >file
    velmod --socket "$dir/file" --group "$gid" --config "$here/velmod.conf" 2>>bad.err
    check_status "a path that is no socket" 1 $?
    velmod --socket "$sock" --group no-such-group-here --config "$here/velmod.conf" 2>>bad.err
    check_status "a group that is not there" 1 $?
    expect "velmod's refusals" velmod_config.err bad.err
    echo keep | cmp -s - file || fail "the file at the socket's path was changed"
    ;;
*) die "unknown scenario $scenario" ;;
esac
[ -z "$velmod_pid" ] || stop_velmod
finish
