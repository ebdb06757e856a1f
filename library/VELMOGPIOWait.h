/*
 * VELMOGPIOWait: waiting on one line, as every control program does: for a
 * level, for an edge, and for a level that holds (a debounce), each with a
 * time limit.
 *
 * Beside VELMOGPIOLib, on its own calls: the line is read with
 * VelmoGPIOInputBit, so every reading is one ioperm request and one in
 * instruction on the line's data register, as the library's header says,
 * and a refused port is told by the library's message. Between readings the
 * calling thread sleeps (nanosleep); time is CLOCK_MONOTONIC. A client
 * links VELMOGPIOWait.o beside VELMOGPIOLib.o; it needs no C++ runtime.
 * Compiles as C and as C++; include VELMOGPIOLib.h too for the library's
 * own calls and error codes.
 *
 * ---------------------------------------------------------------------------
 * The readings
 * ---------------------------------------------------------------------------
 *
 * The first reading is made at once, the next ones every
 * VELMOGPIO_WAIT_INTERVAL_MS milliseconds from it; a reading made late (a
 * busy machine) is followed by the next one an interval later, not by a
 * burst to catch up. A pulse shorter than the interval can go unseen. With
 * a time limit of T ms the last reading is made at T ms exactly, so a level
 * that comes just in time counts, and a wait that comes to nothing makes
 * T + 1 readings (one for T = 0). A negative time limit is none.
 *
 * A signal that interrupts a sleep does not end the wait: a program that
 * stops on a signal gives a time limit, and looks at what its handler set
 * each time the wait comes back.
 *
 * ---------------------------------------------------------------------------
 * Results
 * ---------------------------------------------------------------------------
 *
 * Each call returns
 *   0                    the line did what was waited for;
 *   VELMOGPIO_TIMED_OUT  the time limit came first (the message is not
 *                        touched: running out of time is no error);
 *   -1                   with the message set, as for the library's calls:
 *                        a bad argument (VELMOGPIO_ERR_GPIO for a line
 *                        outside 1-8, checked first; VELMOGPIO_ERR_VALUE
 *                        for any other, then), with no port touched; or a
 *                        refused port, the library's message.
 *
 * Like the library's calls, none is thread-safe.
 */
#ifndef VELMOGPIOWAIT_H
#define VELMOGPIOWAIT_H

#ifdef __cplusplus
extern "C" {
#endif

/* Milliseconds between two readings of the line. */
#define VELMOGPIO_WAIT_INTERVAL_MS 1

/* The result of a wait whose time limit came first. */
#define VELMOGPIO_TIMED_OUT 1

/* The edges VelmoGPIOWaitEdge waits for. */
#define VELMOGPIO_EDGE_RISING 1  /* 0 to 1 */
#define VELMOGPIO_EDGE_FALLING 2 /* 1 to 0 */
#define VELMOGPIO_EDGE_BOTH 3    /* either */

/**
 * Waits until a line reads a level.
 * @param gpio       The line, 1 to 8.
 * @param level      0 or 1. A line that reads it at once ends the wait at
 *                   the first reading.
 * @param timeout_ms The time limit in milliseconds; negative for none.
 * @return 0, VELMOGPIO_TIMED_OUT or -1 (above).
 */
int VelmoGPIOWaitLevel(int gpio, unsigned int level, int timeout_ms);

/**
 * Waits for an edge: a reading that differs from the one before it. The
 * first reading is where the wait starts from, not an edge; an edge of the
 * other kind is followed (the next reading is compared with it) but does
 * not end the wait.
 * @param gpio       The line, 1 to 8.
 * @param edge       VELMOGPIO_EDGE_RISING, _FALLING or _BOTH.
 * @param timeout_ms The time limit in milliseconds; negative for none.
 * @param level      Where the level after the edge goes (1 for a rising
 *                   one), written only when the edge came; may be null.
 * @return 0, VELMOGPIO_TIMED_OUT or -1 (above).
 */
int VelmoGPIOWaitEdge(int gpio, int edge, int timeout_ms, int *level);

/**
 * Waits until a line has read a level at every reading for stable_ms
 * milliseconds: a switch that has stopped bouncing. A reading of the other
 * level starts the count again, so a bounce or a glitch shorter than
 * stable_ms is never taken for the level. Counted from the call: a line
 * that already shows the level ends the wait stable_ms later.
 * @param gpio       The line, 1 to 8.
 * @param level      0 or 1.
 * @param stable_ms  How long the level must hold, 0 or more milliseconds
 *                   (0 is VelmoGPIOWaitLevel).
 * @param timeout_ms The time limit in milliseconds; negative for none.
 * @return 0, VELMOGPIO_TIMED_OUT or -1 (above).
 */
int VelmoGPIODebounce(int gpio, unsigned int level, int stable_ms, int timeout_ms);

#ifdef __cplusplus
}
#endif

#endif /* VELMOGPIOWAIT_H */
