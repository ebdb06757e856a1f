/* A client of velmod as a board user writes one, linked with the delivered
 * object, for velmod.sh:
 *   rw LINE COUNT          drive LINE to i%2 and read it back COUNT times;
 *                          prints how many reads found the write undone
 *   hold LINE LEVEL        claim LINE, drive it to LEVEL, say "held", wait
 *   killwait PID LINE LEVEL MS
 *                          kill -9 PID, then read LINE until it is LEVEL:
 *                          status 0 when within MS milliseconds
 *   caps                   print the process's capability sets, then drive
 *                          line 7 high
 *   base PORT              drive line 6 high with BaseAddress PORT
 * A refusal prints "velmod_client: MESSAGE" and ends with status 1. */
#include "library/VELMOGPIOLib.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int refused(void)
{
    char *text;
    KVNGetLastError(&text);
    printf("velmod_client: %s\n", text);
    return 1;
}

static double now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1e6;
}

int main(int argc, char **argv)
{
    if (argc == 4 && strcmp(argv[1], "rw") == 0) {
        const int line = atoi(argv[2]);
        const long count = atol(argv[3]);
        long undone = 0;
        for (long i = 0; i < count; ++i) {
            int level = -1;
            if (VelmoGPIOOutputBit(line, (unsigned int)(i % 2)) != 0 || VelmoGPIOInputBit(line, &level) != 0) {
                return refused();
            }
            undone += level != (int)(i % 2);
        }
        printf("line %d: %ld writes, %ld undone\n", line, count, undone);
        return 0;
    }
    if (argc == 4 && strcmp(argv[1], "hold") == 0) {
        if (VelmoGPIOClaim(atoi(argv[2])) != 0 || VelmoGPIOOutputBit(atoi(argv[2]), (unsigned int)atoi(argv[3])) != 0) {
            return refused();
        }
        printf("held\n");
        fflush(stdout);
        for (;;) {
            pause();
        }
    }
    if (argc == 6 && strcmp(argv[1], "killwait") == 0) {
        const int line = atoi(argv[3]);
        const int want = atoi(argv[4]);
        const double limit = atof(argv[5]);
        kill((pid_t)atoi(argv[2]), SIGKILL);
        const double start = now_ms();
        for (;;) {
            int level = -1;
            if (VelmoGPIOInputBit(line, &level) != 0) {
                return refused();
            }
            const double took = now_ms() - start;
            if (level == want) {
                fprintf(stderr, "line %d at %d %.1f ms after the kill\n", line, want, took);
                return took <= limit ? 0 : 1;
            }
            if (took > 5000) {
                printf("line %d not at %d 5 s after the kill\n", line, want);
                return 1;
            }
        }
    }
    if (argc == 2 && strcmp(argv[1], "caps") == 0) {
        FILE *status = fopen("/proc/self/status", "r");
        char text[256];
        while (status != NULL && fgets(text, sizeof text, status) != NULL) {
            if (strncmp(text, "Cap", 3) == 0 || strncmp(text, "NoNewPrivs", 10) == 0) {
                fputs(text, stdout);
            }
        }
        return VelmoGPIOOutputBit(7, 1) != 0 ? refused() : 0;
    }
    if (argc == 3 && strcmp(argv[1], "base") == 0) {
        BaseAddress = (int)strtol(argv[2], NULL, 0);
        return VelmoGPIOOutputBit(6, 1) != 0 ? refused() : 0;
    }
    fprintf(stderr, "usage: velmod_client rw|hold|killwait|caps|base ...\n");
    return 2;
}
