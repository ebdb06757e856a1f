#!/bin/bash
# scripts/vcd2svg's time window (--from, --to) on a dump written here by
# hand, against a picture whose every coordinate was worked out by hand:
# 10 ms to 20 ms of a run in microseconds is 880 pixels from x = 70, 0.088
# a microsecond.
#   vcd2svg.sh SOURCE_DIR
. "$(dirname "$0")/../support/lib.sh"
vcd2svg=$1/scripts/vcd2svg
temp_dir

# line6 high from 12 ms to 15 ms, line1 high from 30 ms; the run ends at
# 40 ms.
cat >run.vcd <<'VCD'
$timescale 1 us $end
$scope module velmo $end
$var wire 1 ! line1 $end
$var wire 1 " line6 $end
$upscope $end
$enddefinitions $end
#0
0!
0"
#12000
1"
#15000
0"
#30000
1!
#40000
VCD
# One note before the window (left out), one within, one cut at its end.
printf '%s\n' '2000 3000 before' '11000 13000 in' '19000 25000 cut' >notes

# line6 starts low at 10 ms, the level it took at 0; line1 stays low to
# the window's end, its rise at 30 ms outside it.
"$vcd2svg" -w line6,line1 -a notes --from 10ms --to 20ms run.vcd >ms.svg
check_status "--from 10ms --to 20ms" 0 $?
expect "the window 10-20 ms" vcd2svg_window.svg ms.svg
# The same window in the dump's own units, and with --opt=value.
"$vcd2svg" -w line6,line1 -a notes --from=10000 --to=0.02s run.vcd >units.svg
check_status "--from=10000 --to=0.02s" 0 $?
expect "the window in the dump's units" vcd2svg_window.svg units.svg

# Refused, with status 2 and nothing drawn: a time that is not one, an
# empty window, a window after the end of the run.
: >refused.err
for args in "--from|10 ms" "--from|20ms|--to|10ms" "--from|41ms" "--from|41ms|--to|50ms"; do
    IFS='|' read -r -a words <<<"$args"
    "$vcd2svg" "${words[@]}" run.vcd >refused.svg 2>>refused.err
    check_status "vcd2svg ${words[*]}" 2 $?
    [ ! -s refused.svg ] || fail "vcd2svg ${words[*]} drew: $(head -c 200 refused.svg)"
done
expect "the refusals" vcd2svg_refused.err refused.err
finish
