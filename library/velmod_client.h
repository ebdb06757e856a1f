/*
 * velmod, the board's keeper, as a client reaches it: a Unix socket on which
 * velmod, which alone holds the board's ports, carries out the library's
 * operations one at a time. The protocol is text, one request line and one
 * answer line (docs/velmod.md).
 *
 * Compiled into the delivered object (its symbols made local there), into
 * the Python module, and on its own for a program that links the object
 * and speaks to velmod itself (velmogpio's watch and info). Plain C calls,
 * nothing from the C++ runtime. Never blocks for long: every wait is
 * bounded by VELMOD_TIMEOUT_MS.
 */
#ifndef VELMO_LIBRARY_VELMOD_CLIENT_H
#define VELMO_LIBRARY_VELMOD_CLIENT_H

#ifdef __cplusplus
extern "C" {
#endif

#define VELMOD_PROTOCOL 1                            /* the version in "hello 1" */
#define VELMOD_DEFAULT_SOCKET "/run/velmo/gpio.sock" /* when VELMO_BROKER is not set */
#define VELMOD_LINE_MAX 256                          /* a request or answer, its newline included */
#define VELMOD_TIMEOUT_MS 2000                       /* for an answer, and for a connection */

/* The library's operations, as the library hands them to velmod. */
enum velmod_operation {
    VELMOD_CONFIG,  /* a: the word */
    VELMOD_GET,     /* a: the line; *value the level */
    VELMOD_SET,     /* a: the line, b: the level */
    VELMOD_IN,      /* a: the port; *value the byte */
    VELMOD_OUT,     /* a: the port, b: the byte */
    VELMOD_CLAIM,   /* a: the line */
    VELMOD_RELEASE, /* a: the line */
};

/* What velmod_call and velmod_ask answer, beside the library's codes 1-3
 * (an argument velmod's library refused: the caller sets its own message). */
#define VELMOD_DONE 0
#define VELMOD_REFUSED (-1)     /* velmod said no: its reason is in text */
#define VELMOD_NONE (-2)        /* no velmod named or there: nothing was sent */
#define VELMOD_UNREACHABLE (-3) /* named or there, but it did not serve: why in text */

/* The socket velmod serves this process on, copied to path (size bytes):
 * VELMO_BROKER's value when it is set and not empty; the default when
 * VELMO_BROKER is not set and the default socket exists. 0 when there is
 * one, -1 when there is none (VELMO_BROKER set empty means none). */
int velmod_socket(char *path, unsigned int size);

/* Carries out one operation of the library through this process's own
 * connection to velmod (opened at the first call, again in a child after
 * fork, and once more after velmod went away, when the process held no
 * claim). base and the two position tables are the caller's globals, which
 * velmod checks against its own. Threads take turns. */
int velmod_call(enum velmod_operation op, int base, const int *pos1, const int *pos2, unsigned int a, unsigned int b,
                unsigned int *value, char *text, unsigned int size);

/* A connection of the caller's own, for a watch or a question (velmogpio
 * info): opened on path and greeted; VELMOD_DONE with the descriptor in
 * *fd, or VELMOD_UNREACHABLE with why in text. The caller closes it. */
int velmod_open(const char *path, int *fd, char *text, unsigned int size);

/* One request line (without its newline) on fd, and its answer: the text
 * after "ok " in answer (answer_size bytes); VELMOD_REFUSED with the
 * refusal in answer, a code 1-3, or VELMOD_UNREACHABLE with why in answer.
 * path is for the messages. */
int velmod_ask(int fd, const char *path, const char *request, char *answer, unsigned int answer_size);

/* One line that velmod sends on fd by itself (a watch's event), without
 * its newline, waiting at most timeout_ms (-1: no limit): 1 with the line
 * in line, 0 when none came in time or a signal came, -1 when the
 * connection ended or sent a line too long (why in line). */
int velmod_receive(int fd, char *line, unsigned int size, int timeout_ms);

/* Whether velmod serves this process as far as can be told without asking
 * the kernel for a port: a socket as for velmod_socket, and the process
 * neither holds CAP_SYS_RAWIO nor runs under a tracer (velmo-emu serves a
 * traced program's ports). 1 or 0. */
int velmod_serves_this_process(void);

#ifdef __cplusplus
}
#endif

#endif /* VELMO_LIBRARY_VELMOD_CLIENT_H */
