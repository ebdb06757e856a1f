// velmo-board's watch: a live panel on a terminal, or one timestamped line
// per change for a log.
#ifndef VELMO_TOOLS_BOARD_PANEL_H
#define VELMO_TOOLS_BOARD_PANEL_H

#include "sim/board_file.h"

// velmo-board watch on file: a panel when standard output is a terminal,
// until q, the end of its input or SIGINT/SIGTERM/SIGHUP; a log line per
// change otherwise, until one of those signals (or q or the end of input
// when its input is a terminal). Returns the exit status.
// Process-wide, while it runs: handlers for SIGINT, SIGTERM and SIGHUP,
// which are blocked but in its waits (the mask as it was is put back at
// its end), and on a terminal, standard input in raw mode (put back at
// its end).
int run_watch(velmo::sim::BoardFile &file);

#endif
