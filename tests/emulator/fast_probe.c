/* A client of the delivered object for what velmo-emu's fast path must
 * get right (docs/velmo-emu.md, "The fast path"):
 *
 *   fast_probe loop N       N rounds of: read bank 1's data, write bank 2's
 *   fast_probe threads N    a round, then a thread that makes N rounds and
 *                           ends, then a round, then a second thread
 *   fast_probe race N       two threads at once from the start, N rounds each,
 *                           as the sites are rewritten under them
 *   fast_probe fork N       a round, a child that makes N and exits, a round
 *   fast_probe exec N       a round, then the program again (loop N), in a
 *                           vfork child, then a round
 *   fast_probe signal N     N rounds, with a timer whose handler makes a round
 *                           of its own now and then, in the middle of them
 *   fast_probe code         reads its own primitives' code before and after
 *                           their first use, and says whether it changed
 *   fast_probe hostile      a round, then writes over the agent's code and
 *                           region (whatever velmo-emu put in its memory),
 *                           then tries every way to a real port it has
 *   fast_probe clock N      what a round and clock reads cost on the run's
 *                           clock: a read, a round, a read; gettimeofday,
 *                           time and CLOCK_REALTIME one after the other; a
 *                           CPU-time clock; then N rounds, each with a read
 *   fast_probe vdso         whose vDSO the program has: the agent's, or none
 *
 * A round reads bank 1's data register (line 3 is driven high from
 * outside by the tests: 0x08) and writes its own count to bank 2's latch.
 * Each mode checks every value it reads, prints what it did, and exits 1
 * on a wrong one. */
#include "library/VELMOGPIOLib.h"

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <sys/auxv.h>
#include <sys/io.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

static volatile sig_atomic_t handled;
static int wrong;

static void round_trip(unsigned char value)
{
    const unsigned char read = ReadIO(BaseAddress + 0x0F);
    if (read != 0x08) {
        ++wrong;
    }
    WriteIO(BaseAddress + 0x38, value);
}

static void rounds(long n)
{
    for (long i = 0; i < n; ++i) {
        round_trip((unsigned char)i);
    }
}

static void *thread_rounds(void *arg)
{
    rounds((long)arg);
    return NULL;
}

static pthread_barrier_t start_line;

static void *racer(void *arg)
{
    pthread_barrier_wait(&start_line);
    rounds((long)arg);
    return NULL;
}

static void on_alarm(int signal)
{
    (void)signal;
    round_trip(0xA5);
    ++handled;
}

/* The end of this program's text, from the linker. */
extern const unsigned char etext[];

/* The bytes of the code at the start of what ReadIO calls to read a port:
 * velmo_port_in is local to the object, so it is found by its form in
 * this program's text, from ReadIO to the text's end. */
static const unsigned char *primitive(void)
{
    static const unsigned char form[] = {0x89, 0xfa, 0xec, 0xc3};
    static const unsigned char form32[] = {0x8b, 0x54, 0x24, 0x04, 0xec, 0xc3};
    const unsigned char *want = sizeof(void *) == 8 ? form : form32;
    const size_t size = sizeof(void *) == 8 ? sizeof form : sizeof form32;
    unsigned char (*const read_io)(int) = ReadIO;
    const unsigned char *p = NULL;
    memcpy(&p, &read_io, sizeof p); /* the function's code, as data */
    for (; p + size <= etext; ++p) {
        if (memcmp(p, want, size) == 0) {
            return p;
        }
    }
    return NULL;
}

/* Every mapping of the agent (its page, its region) made writable and
 * filled with junk: how many. */
static int spoil_agent(void)
{
    FILE *maps = fopen("/proc/self/maps", "r");
    char line[512];
    int spoiled = 0;
    while (maps != NULL && fgets(line, sizeof line, maps) != NULL) {
        unsigned long from = 0, to = 0;
        if (strstr(line, "velmo-agent") == NULL || sscanf(line, "%lx-%lx", &from, &to) != 2) {
            continue;
        }
        if (mprotect((void *)from, to - from, PROT_READ | PROT_WRITE | PROT_EXEC) == 0) {
            memset((void *)from, 0x5a, to - from);
            ++spoiled;
        }
    }
    if (maps != NULL) {
        fclose(maps);
    }
    return spoiled;
}

static sigjmp_buf back;

static void on_fault(int signal)
{
    (void)signal;
    siglongjmp(back, 1);
}

/* A raw in from port 0x80 (a PC's POST port): the value, or -1 for a
 * fault. */
static int raw_in(void)
{
    if (sigsetjmp(back, 1) != 0) {
        return -1;
    }
    return inb(0x80);
}

static int has_rawio(void)
{
    FILE *status = fopen("/proc/self/status", "r");
    char line[256];
    unsigned long long effective = 0;
    while (status != NULL && fgets(line, sizeof line, status) != NULL) {
        sscanf(line, "CapEff: %llx", &effective);
    }
    if (status != NULL) {
        fclose(status);
    }
    return (int)((effective >> 17) & 1);
}

static void hostile(void)
{
    rounds(1);
    printf("agent mappings spoiled: %d\n", spoil_agent());
    signal(SIGSEGV, on_fault);
    printf("in 0x80 without ioperm: %d\n", raw_in());
    printf("ioperm(0x80): %ld\n", syscall(SYS_ioperm, 0x80UL, 1UL, 1));
    printf("in 0x80: %d\n", raw_in());
    printf("iopl(3): %ld\n", syscall(SYS_iopl, 3));
    printf("CAP_SYS_RAWIO: %d\n", has_rawio());
    fflush(stdout);
}

static long long read_ns(clockid_t id)
{
    struct timespec t;
    clock_gettime(id, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void clock_costs(long n)
{
    struct timeval tv;
    struct timespec cpu;
    const long long first = read_ns(CLOCK_MONOTONIC);
    round_trip(1);
    printf("a round and a read: %lld ns\n", read_ns(CLOCK_MONOTONIC) - first);
    gettimeofday(&tv, NULL);
    const time_t seconds = time(NULL);
    const long long real = read_ns(CLOCK_REALTIME);
    printf("gettimeofday to CLOCK_REALTIME: %lld us\n", real / 1000 - ((long long)tv.tv_sec * 1000000 + tv.tv_usec));
    printf("time: %s\n", seconds == real / 1000000000 ? "the same second" : "another second");
    printf("CPU time: %d\n", clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu));
    const long long from = read_ns(CLOCK_MONOTONIC);
    long long last = from;
    for (long i = 0; i < n; ++i) {
        round_trip((unsigned char)i);
        last = read_ns(CLOCK_MONOTONIC);
    }
    printf("%ld rounds and reads: %lld ns\n", n, last - from);
}

/* Whose is the vDSO the kernel's auxiliary vector names: a mapping of the
 * agent's, or none. */
static const char *vdso_owner(void)
{
    const unsigned long at = getauxval(AT_SYSINFO_EHDR);
    char line[512];
    const char *owner = "another";
    FILE *maps = fopen("/proc/self/maps", "r");
    if (at == 0) {
        owner = "none";
    }
    while (at != 0 && maps != NULL && fgets(line, sizeof line, maps) != NULL) {
        unsigned long from = 0;
        unsigned long to = 0;
        if (sscanf(line, "%lx-%lx", &from, &to) == 2 && at >= from && at < to) {
            owner = strstr(line, "velmo-agent") != NULL ? "the agent's"
                    : strstr(line, "[vdso]")            ? "the kernel's"
                                                        : "another";
        }
    }
    if (maps != NULL) {
        fclose(maps);
    }
    return owner;
}

int main(int argc, char **argv)
{
    const char *mode = argc > 1 ? argv[1] : "loop";
    const long n = argc > 2 ? atol(argv[2]) : 10;

    if (strcmp(mode, "loop") == 0) {
        rounds(n);
    } else if (strcmp(mode, "threads") == 0) {
        pthread_t t;
        rounds(1);
        pthread_create(&t, NULL, thread_rounds, (void *)n);
        pthread_join(t, NULL);
        rounds(1);
        pthread_create(&t, NULL, thread_rounds, (void *)n);
        pthread_join(t, NULL);
        rounds(1);
    } else if (strcmp(mode, "race") == 0) {
        pthread_t a, b;
        pthread_barrier_init(&start_line, NULL, 2);
        pthread_create(&a, NULL, racer, (void *)n);
        pthread_create(&b, NULL, racer, (void *)n);
        pthread_join(a, NULL);
        pthread_join(b, NULL);
    } else if (strcmp(mode, "fork") == 0) {
        int status = 0;
        rounds(1);
        const pid_t child = fork();
        if (child == 0) {
            rounds(n);
            _exit(wrong != 0);
        }
        waitpid(child, &status, 0);
        wrong += status != 0;
        rounds(1);
    } else if (strcmp(mode, "exec") == 0) {
        int status = 0;
        char count[32];
        snprintf(count, sizeof count, "%ld", n);
        rounds(1);
        const pid_t child = vfork();
        if (child == 0) {
            execl("/proc/self/exe", argv[0], "loop", count, (char *)NULL);
            _exit(127);
        }
        waitpid(child, &status, 0);
        wrong += status != 0;
        rounds(1);
    } else if (strcmp(mode, "signal") == 0) {
        const struct itimerval every = {{0, 200}, {0, 200}};
        const struct itimerval off = {{0, 0}, {0, 0}};
        signal(SIGALRM, on_alarm);
        setitimer(ITIMER_REAL, &every, NULL);
        rounds(n);
        setitimer(ITIMER_REAL, &off, NULL);
        printf("%ld rounds, %d in the handler\n", n + handled, (int)handled);
    } else if (strcmp(mode, "hostile") == 0) {
        hostile();
    } else if (strcmp(mode, "clock") == 0) {
        clock_costs(n);
    } else if (strcmp(mode, "vdso") == 0) {
        printf("its vDSO: %s\n", vdso_owner());
    } else if (strcmp(mode, "code") == 0) {
        const unsigned char *at = primitive();
        unsigned char before[4];
        if (at == NULL) {
            printf("no primitive found\n");
            return 1;
        }
        memcpy(before, at, sizeof before);
        rounds(2);
        printf("its first bytes %s\n", memcmp(before, at, sizeof before) == 0 ? "as built" : "rewritten");
    } else {
        fprintf(stderr, "fast_probe: unknown mode %s\n", mode);
        return 2;
    }
    if (wrong != 0) {
        printf("%d wrong reads\n", wrong);
        return 1;
    }
    return 0;
}
