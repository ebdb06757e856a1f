/* The cost of an operation through velmod, against the same operation
 * made directly under velmo-emu, and the operations a second with several
 * clients. Linked with the delivered object, as any client.
 *
 *   velmod_bench latency COUNT       COUNT reads of line 6, each timed:
 *                                    prints "median_us p99_us"
 *   velmod_bench rate SECONDS LINE   drives LINE for SECONDS: prints the
 *                                    operations done */
#include "library/VELMOGPIOLib.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec / 1e3;
}

static int by_value(const void *a, const void *b)
{
    const double x = *(const double *)a;
    const double y = *(const double *)b;
    return (x > y) - (x < y);
}

int main(int argc, char **argv)
{
    char *text;
    if (argc == 3 && strcmp(argv[1], "latency") == 0) {
        const long count = atol(argv[2]);
        double *took = malloc(sizeof *took * (size_t)count);
        for (long i = 0; i < count; ++i) {
            int level;
            const double start = now_us();
            if (VelmoGPIOInputBit(6, &level) != 0) {
                KVNGetLastError(&text);
                fprintf(stderr, "velmod_bench: %s\n", text);
                return 1;
            }
            took[i] = now_us() - start;
        }
        qsort(took, (size_t)count, sizeof *took, by_value);
        printf("%.1f %.1f\n", took[count / 2], took[count * 99 / 100]);
        free(took);
        return 0;
    }
    if (argc == 4 && strcmp(argv[1], "rate") == 0) {
        const double end = now_us() + atof(argv[2]) * 1e6;
        const int line = atoi(argv[3]);
        long ops = 0;
        while (now_us() < end) {
            if (VelmoGPIOOutputBit(line, (unsigned int)(ops & 1)) != 0) {
                KVNGetLastError(&text);
                fprintf(stderr, "velmod_bench: %s\n", text);
                return 1;
            }
            ++ops;
        }
        printf("%ld\n", ops);
        return 0;
    }
    fprintf(stderr, "usage: velmod_bench latency COUNT | rate SECONDS LINE\n");
    return 2;
}
