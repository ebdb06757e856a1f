/* VELMOGPIOWait: the waits of VELMOGPIOWait.h, on VelmoGPIOInputBit, the
 * monotonic clock and nanosleep. C, so the object needs nothing of a C++
 * runtime. */
#define _POSIX_C_SOURCE 200809L

#include "library/VELMOGPIOWait.h"

#include "library/VELMOGPIOLib.h"

#include <errno.h>
#include <time.h>

#define NS_PER_MS 1000000LL
#define NS_PER_S 1000000000LL

static long long now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * NS_PER_S + t.tv_nsec;
}

/* Sleeps until the monotonic clock reads until_ns; not at all once it
 * has. A signal's handler runs, and the sleep goes on. */
static void sleep_until(long long until_ns)
{
    for (;;) {
        const long long left = until_ns - now_ns();
        struct timespec t;
        if (left <= 0) {
            return;
        }
        t.tv_sec = (time_t)(left / NS_PER_S);
        t.tv_nsec = (long)(left % NS_PER_S);
        if (nanosleep(&t, NULL) == 0 || errno != EINTR) {
            return;
        }
    }
}

/* The readings of one wait: when the next is due and when the time is up
 * (-1: never). */
struct readings {
    long long next_ns;
    long long deadline_ns;
};

static struct readings start_readings(int timeout_ms)
{
    struct readings r;
    const long long start = now_ns();
    r.next_ns = start;
    r.deadline_ns = timeout_ms < 0 ? -1 : start + timeout_ms * NS_PER_MS;
    return r;
}

/* Reads the line, at the time the reading is due: 0 with its level and
 * the time it was read, or -1 with the library's message. */
static int read_line(struct readings *r, int gpio, int *level, long long *at_ns)
{
    sleep_until(r->deadline_ns >= 0 && r->next_ns > r->deadline_ns ? r->deadline_ns : r->next_ns);
    if (VelmoGPIOInputBit(gpio, level) != 0) {
        return -1;
    }
    *at_ns = now_ns();
    r->next_ns += VELMOGPIO_WAIT_INTERVAL_MS * NS_PER_MS;
    if (r->next_ns <= *at_ns) {
        r->next_ns = *at_ns + VELMOGPIO_WAIT_INTERVAL_MS * NS_PER_MS; /* late: no burst to catch up */
    }
    return 0;
}

/* Whether a reading made at at_ns, which did not end the wait, was the
 * last one the time limit allows. */
static int time_is_up(const struct readings *r, long long at_ns)
{
    return r->deadline_ns >= 0 && at_ns >= r->deadline_ns;
}

int VelmoGPIOWaitLevel(int gpio, unsigned int level, int timeout_ms)
{
    struct readings r;
    if (gpio < 1 || gpio > VELMOGPIO_LINES) {
        return KVNSetLastError(VELMOGPIO_ERR_GPIO);
    }
    if (level > 1) {
        return KVNSetLastError(VELMOGPIO_ERR_VALUE);
    }
    r = start_readings(timeout_ms);
    for (;;) {
        int now = 0;
        long long at = 0;
        if (read_line(&r, gpio, &now, &at) != 0) {
            return -1;
        }
        if ((unsigned int)now == level) {
            return 0;
        }
        if (time_is_up(&r, at)) {
            return VELMOGPIO_TIMED_OUT;
        }
    }
}

int VelmoGPIOWaitEdge(int gpio, int edge, int timeout_ms, int *level)
{
    struct readings r;
    int from = 0;
    long long at = 0;
    if (gpio < 1 || gpio > VELMOGPIO_LINES) {
        return KVNSetLastError(VELMOGPIO_ERR_GPIO);
    }
    if (edge != VELMOGPIO_EDGE_RISING && edge != VELMOGPIO_EDGE_FALLING && edge != VELMOGPIO_EDGE_BOTH) {
        return KVNSetLastError(VELMOGPIO_ERR_VALUE);
    }
    r = start_readings(timeout_ms);
    if (read_line(&r, gpio, &from, &at) != 0) {
        return -1;
    }
    for (;;) {
        int now = 0;
        if (time_is_up(&r, at)) {
            return VELMOGPIO_TIMED_OUT;
        }
        if (read_line(&r, gpio, &now, &at) != 0) {
            return -1;
        }
        if (now != from) {
            if ((edge & (now != 0 ? VELMOGPIO_EDGE_RISING : VELMOGPIO_EDGE_FALLING)) != 0) {
                if (level != NULL) {
                    *level = now;
                }
                return 0;
            }
            from = now;
        }
    }
}

int VelmoGPIODebounce(int gpio, unsigned int level, int stable_ms, int timeout_ms)
{
    struct readings r;
    long long since = -1; /* the first reading of level in a row; -1: none */
    if (gpio < 1 || gpio > VELMOGPIO_LINES) {
        return KVNSetLastError(VELMOGPIO_ERR_GPIO);
    }
    if (level > 1 || stable_ms < 0) {
        return KVNSetLastError(VELMOGPIO_ERR_VALUE);
    }
    r = start_readings(timeout_ms);
    for (;;) {
        int now = 0;
        long long at = 0;
        if (read_line(&r, gpio, &now, &at) != 0) {
            return -1;
        }
        if ((unsigned int)now != level) {
            since = -1;
        } else if (since < 0) {
            since = at;
        }
        if (since >= 0 && at - since >= stable_ms * NS_PER_MS) {
            return 0;
        }
        if (time_is_up(&r, at)) {
            return VELMOGPIO_TIMED_OUT;
        }
    }
}
