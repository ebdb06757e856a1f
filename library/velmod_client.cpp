// The client side of velmod's protocol (velmod_client.h): the socket's
// name, the process's own connection, one request and its answer. Plain
// system calls through the C library, no allocation, nothing from the C++
// runtime: it is linked into the object a C program links with gcc.
#include "library/velmod_client.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The environment variable velmod_socket looks at first; when it is set, even to an empty text,
// the default socket is not looked at.
const char kEnv[] = "VELMO_BROKER";

// Milliseconds on the monotonic clock, so a change of the wall clock neither shortens nor
// stretches a deadline.
long long now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Never negative: once the deadline has passed, poll gets 0 and returns at once, which the callers
// count as a timeout. With deadline 1000 and now 1003 this gives 0.
int remaining_ms(long long deadline)
{
    const long long left = deadline - now_ms();
    return left < 0 ? 0 : static_cast<int>(left);
}

// "velmod (PATH): WHY." into text, cut to size.
void say_unreachable(char *text, unsigned int size, const char *path, const char *why)
{
    // The precisions cap both parts so that path and reason fit the message together; snprintf
    // cuts whatever is still too long at size.
    std::snprintf(text, size, "velmod (%.108s): %.120s.", path, why);
}

const char *reason_of(int err)
{
    // Errnos not listed give nullptr, and say_error then prints "error N" instead. EPIPE and
    // ECONNRESET read alike because both mean velmod went away.
    switch (err) {
    case EACCES: return "permission denied (its group may use it)";
    case ENOENT: return "no such socket";
    case ECONNREFUSED: return "not running";
    case EAGAIN: return "too busy to take a connection";
    case ENOTSOCK: return "not a socket";
    case ENAMETOOLONG: return "the path is too long for a socket";
    case ETIMEDOUT: return "no answer within 2 s";
    case EPIPE:
    case ECONNRESET: return "closed the connection";
    case EPROTO: return "answered out of turn";
    case EMSGSIZE: return "sent a line too long";
    default: return nullptr;
    }
}

void say_error(char *text, unsigned int size, const char *path, int err)
{
    const char *why = reason_of(err);
    if (why != nullptr) {
        say_unreachable(text, size, path, why);
    } else {
        char number[32];
        std::snprintf(number, sizeof number, "error %d", err);
        say_unreachable(text, size, path, number);
    }
}

// Writes all of data, waiting for room until deadline: 0 or the errno.
int send_all(int fd, const char *data, std::size_t size, long long deadline)
{
    while (size > 0) {
        // MSG_NOSIGNAL makes a peer that has closed come back as EPIPE instead of raising SIGPIPE
        // in the client.
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // The socket is non-blocking, so EAGAIN only means the buffer is full. The loop waits for
        // room, and a zero return from send also waits here.
        if (n < 0 && errno != EAGAIN) {
            return errno;
        }
        pollfd p{fd, POLLOUT, 0};
        // Only a timeout ends the wait; an interrupted poll goes round the loop and sends again.
        if (poll(&p, 1, remaining_ms(deadline)) == 0) {
            return ETIMEDOUT;
        }
    }
    return 0;
}

// Reads one line into line (its newline replaced by NUL) until deadline
// (-1: none): 0, or the errno (ETIMEDOUT, EPIPE at the end, EMSGSIZE for a
// line longer than size, EINTR when a signal came).
int read_line(int fd, char *line, unsigned int size, long long deadline, bool stop_on_signal)
{
    for (;;) {
        // Peeks without consuming, so a line that arrives right behind this one stays queued for
        // the next read. Each pass peeks from the start again.
        const ssize_t n = recv(fd, line, size, MSG_PEEK);
        if (n > 0) {
            const void *end = std::memchr(line, '\n', static_cast<std::size_t>(n));
            if (end != nullptr) {
                // Consumes exactly through the newline. A peek of "ok 0x5\nok" gives n=9 and the
                // newline at 6, so take=7 and the line becomes "ok 0x5".
                const std::size_t take = static_cast<std::size_t>(static_cast<const char *>(end) - line) + 1;
                if (recv(fd, line, take, 0) != static_cast<ssize_t>(take)) {
                    return EPIPE;
                }
                line[take - 1] = '\0';
                return 0;
            }
            // A full buffer with no newline can never be finished, so EMSGSIZE is returned. A
            // shorter piece waits for more data.
            if (static_cast<unsigned int>(n) >= size) {
                return EMSGSIZE;
            }
        } else if (n == 0) {
            return EPIPE;
        } else if (errno == EINTR) {
            if (stop_on_signal) {
                return EINTR;
            }
            continue;
        } else if (errno != EAGAIN) {
            // A reset is reported as EPIPE, the same as an orderly close.
            return errno == ECONNRESET ? EPIPE : errno;
        }
        // Part of a line, or nothing yet: wait for more.
        pollfd p{fd, POLLIN, 0};
        // A deadline of -1 waits without limit. After an interrupted poll with stop_on_signal
        // false, the loop peeks again.
        const int ready = poll(&p, 1, deadline < 0 ? -1 : remaining_ms(deadline));
        if (ready == 0) {
            return ETIMEDOUT;
        }
        if (ready < 0 && errno == EINTR && stop_on_signal) {
            return EINTR;
        }
    }
}

// One request and its answer's line: 0 or the errno.
int exchange(int fd, const char *request, char *answer, unsigned int size)
{
    // One deadline covers both sending and reading, so the whole exchange lasts at most
    // VELMOD_TIMEOUT_MS.
    const long long deadline = now_ms() + VELMOD_TIMEOUT_MS;
    char line[VELMOD_LINE_MAX + 1];
    const int n = std::snprintf(line, sizeof line, "%s\n", request);
    // The request and its newline must fit in VELMOD_LINE_MAX bytes; a longer request is refused
    // before any byte is sent.
    if (n < 0 || static_cast<unsigned int>(n) >= sizeof line) {
        return EMSGSIZE;
    }
    if (const int err = send_all(fd, line, static_cast<std::size_t>(n), deadline); err != 0) {
        return err;
    }
    // A signal does not cut an exchange short; only the deadline does.
    return read_line(fd, answer, size, deadline, false);
}

// The answer's meaning: VELMOD_DONE with the rest after "ok" in answer, a
// code 1-3, or VELMOD_REFUSED with the reason in answer; EPROTO for
// anything else.
int meaning(char *answer, unsigned int size, int *result)
{
    // "ok" must stand alone or be followed by a space, so "okay" is EPROTO. "ok 0x5" leaves "0x5"
    // in answer.
    if (std::strncmp(answer, "ok", 2) == 0 && (answer[2] == '\0' || answer[2] == ' ')) {
        const char *rest = answer + (answer[2] == ' ' ? 3 : 2);
        std::memmove(answer, rest, std::strlen(rest) + 1);
        *result = VELMOD_DONE;
        return 0;
    }
    // "err 2 Invalid value entered." gives code 2 and leaves the text. "err 2" with no space after
    // the digit is EPROTO.
    if (std::strncmp(answer, "err ", 4) == 0 && answer[4] >= '0' && answer[4] <= '3' && answer[5] == ' ') {
        const int code = answer[4] - '0';
        std::memmove(answer, answer + 6, std::strlen(answer + 6) + 1);
        if (size > 0 && answer[0] == '\0') {
            std::snprintf(answer, size, "velmod refused the request.");
        }
        *result = code == 0 ? VELMOD_REFUSED : code;
        return 0;
    }
    return EPROTO;
}

// The process's own connection: its descriptor, the process that opened
// it (a child after fork opens its own), whether it holds claims, and the
// turn the threads take.
int g_fd = -1;
pid_t g_pid = 0;
bool g_claims = false;
// Flag of a spin lock on the GCC atomic builtins: set means some thread holds the connection.
char g_turn = 0;

void take_turn()
{
    // Acquire ordering makes the previous holder's writes to g_fd, g_pid and g_claims visible. A
    // thread holding the turn must not take it again, or it spins forever.
    while (__atomic_test_and_set(&g_turn, __ATOMIC_ACQUIRE)) {
        sched_yield();
    }
}

void give_turn()
{
    __atomic_clear(&g_turn, __ATOMIC_RELEASE);
}

void drop_connection()
{
    if (g_fd >= 0) {
        close(g_fd);
    }
    g_fd = -1;
    // velmod drops a process's claims with its connection, so the flag goes too.
    g_claims = false;
}

void append_map(char *at, std::size_t room, const int *pos1, const int *pos2)
{
    // Bank 1 first, then bank 2. With the default tables this gives "0,2,3,4,1,2,6,7"; eight ints
    // fit well within the 128 bytes.
    std::snprintf(at, room, "%d,%d,%d,%d,%d,%d,%d,%d", pos1[0], pos1[1], pos1[2], pos1[3], pos2[0], pos2[1], pos2[2],
                  pos2[3]);
}

// The request line of an operation.
void request_of(char *line, std::size_t size, enum velmod_operation op, int base, const int *pos1, const int *pos2,
                unsigned int a, unsigned int b)
{
    // In the default case the table is indexed by op, so its names must stand in the order of enum
    // velmod_operation.
    static const char *const kNames[] = {"config", "get", "set", "in", "out", "claim", "release"};
    char map[128];
    append_map(map, sizeof map, pos1, pos2);
    // Printed as 32-bit hex, so a negative base such as -0x500 goes out as 0xfffffb00.
    const unsigned int base_bits = static_cast<unsigned int>(base);
    switch (op) {
    case VELMOD_IN: std::snprintf(line, size, "in 0x%x", a); break;
    case VELMOD_OUT: std::snprintf(line, size, "out 0x%x 0x%x", a, b); break;
    // With base 0x500, a=6 and b=1 this builds "set 0x500 0,2,3,4,1,2,6,7 6 1".
    case VELMOD_SET: std::snprintf(line, size, "set 0x%x %s %u %u", base_bits, map, a, b); break;
    default: std::snprintf(line, size, "%s 0x%x %s %u", kNames[op], base_bits, map, a); break;
    }
}

} // namespace

extern "C" {

int velmod_socket(char *path, unsigned int size)
{
    const char *named = std::getenv(kEnv);
    if (named != nullptr) {
        // An empty VELMO_BROKER means no velmod at all, whatever socket exists.
        if (*named == '\0') {
            return -1;
        }
        std::snprintf(path, size, "%s", named);
        return 0;
    }
    struct stat st {};
    // Only existence is checked here; a file that is not a socket is caught by connect as
    // ENOTSOCK.
    if (stat(VELMOD_DEFAULT_SOCKET, &st) != 0) {
        return -1;
    }
    std::snprintf(path, size, "%s", VELMOD_DEFAULT_SOCKET);
    return 0;
}

int velmod_open(const char *path, int *fd, char *text, unsigned int size)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path needs room for the NUL, so a path of exactly sizeof sun_path bytes is refused as
    // well.
    if (std::strlen(path) >= sizeof address.sun_path) {
        say_error(text, size, path, ENAMETOOLONG);
        return VELMOD_UNREACHABLE;
    }
    std::memcpy(address.sun_path, path, std::strlen(path) + 1);
    // Close-on-exec keeps the connection out of exec'd programs; non-blocking makes every wait go
    // through the deadlines.
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
        say_error(text, size, path, errno);
        return VELMOD_UNREACHABLE;
    }
    if (connect(s, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        const int err = errno;
        close(s);
        say_error(text, size, path, err);
        return VELMOD_UNREACHABLE;
    }
    char answer[VELMOD_LINE_MAX];
    // Handshake: only an "ok" answer opens the connection. An "err 0" answer is quoted with
    // velmod's reason, as is an answer that parses as neither ok nor err. Codes 1-3 get the
    // no-protocol message.
    const int err = exchange(s, "hello 1", answer, sizeof answer);
    int result = VELMOD_REFUSED;
    if (err != 0 || meaning(answer, sizeof answer, &result) != 0 || result != VELMOD_DONE) {
        close(s);
        if (err != 0) {
            say_error(text, size, path, err);
        } else if (result == VELMOD_REFUSED) {
            std::snprintf(text, size, "velmod (%.108s): %.255s", path, answer);
        } else {
            say_unreachable(text, size, path, "speaks no protocol this library knows");
        }
        return VELMOD_UNREACHABLE;
    }
    *fd = s;
    return VELMOD_DONE;
}

// One exchange on a connection the caller owns; the connection is never closed here. A transport
// or parse failure overwrites answer with the velmod message.
int velmod_ask(int fd, const char *path, const char *request, char *answer, unsigned int answer_size)
{
    const int err = exchange(fd, request, answer, answer_size);
    int result = VELMOD_UNREACHABLE;
    if (err != 0 || meaning(answer, answer_size, &result) != 0) {
        say_error(answer, answer_size, path, err != 0 ? err : EPROTO);
        return VELMOD_UNREACHABLE;
    }
    return result;
}

int velmod_receive(int fd, char *line, unsigned int size, int timeout_ms)
{
    // Signals end the wait here, so a caller's handler can stop it; a timeout or a signal returns
    // 0 with nothing read.
    const int err = read_line(fd, line, size, timeout_ms < 0 ? -1 : now_ms() + timeout_ms, true);
    if (err == 0) {
        return 1;
    }
    if (err == ETIMEDOUT || err == EINTR) {
        return 0;
    }
    std::snprintf(line, size, "velmod %s.", err == EMSGSIZE ? "sent a line too long" : "closed the connection");
    return -1;
}

// velmod_call, with errno as its caller left it.
static int call(enum velmod_operation op, int base, const int *pos1, const int *pos2, unsigned int a, unsigned int b,
                unsigned int *value, char *text, unsigned int size);

int velmod_call(enum velmod_operation op, int base, const int *pos1, const int *pos2, unsigned int a, unsigned int b,
                unsigned int *value, char *text, unsigned int size)
{
    // The caller's errno is the kernel's refusal, which a caller (the
    // Python module) reports: the socket's look-ups leave it as it was.
    const int saved = errno;
    const int result = call(op, base, pos1, pos2, a, b, value, text, size);
    errno = saved;
    return result;
}

static int call(enum velmod_operation op, int base, const int *pos1, const int *pos2, unsigned int a, unsigned int b,
                unsigned int *value, char *text, unsigned int size)
{
    // One byte larger than sun_path, so a path that is too long stays too long and velmod_open
    // refuses it instead of quietly cutting it.
    char path[sizeof(sockaddr_un{}.sun_path) + 1];
    if (velmod_socket(path, sizeof path) != 0) {
        // Without a socket nothing is sent and text stays as it was.
        return VELMOD_NONE;
    }
    char request[VELMOD_LINE_MAX];
    request_of(request, sizeof request, op, base, pos1, pos2, a, b);

    take_turn();
    if (g_fd >= 0 && g_pid != getpid()) {
        // A child after fork: the parent's connection and claims are the
        // parent's. This process closes its copy and opens its own.
        close(g_fd);
        g_fd = -1;
        g_claims = false;
    }
    int result = VELMOD_UNREACHABLE;
    char answer[VELMOD_LINE_MAX];
    // A broken connection, such as one left by a restarted velmod, is reopened once and the
    // request sent again. This does not happen after a timeout, or when claims were held, because
    // they are already gone.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (g_fd < 0) {
            // On failure velmod_open has already written text; the turn is given back before
            // returning.
            if (velmod_open(path, &g_fd, text, size) != VELMOD_DONE) {
                g_fd = -1;
                give_turn();
                return VELMOD_UNREACHABLE;
            }
            // Records the opener so that a forked child can recognise a connection that is not its
            // own.
            g_pid = getpid();
        }
        const int err = exchange(g_fd, request, answer, sizeof answer);
        if (err == 0 && meaning(answer, sizeof answer, &result) == 0) {
            break;
        }
        const bool had_claims = g_claims;
        drop_connection();
        result = VELMOD_UNREACHABLE;
        if (had_claims) {
            say_unreachable(text, size, path, "closed the connection, and this process's claims with it");
            break;
        }
        say_error(text, size, path, err != 0 ? err : EPROTO);
        if (err == ETIMEDOUT) {
            break; // a velmod that stalls is not asked again at once
        }
    }
    if (result == VELMOD_DONE) {
        if (op == VELMOD_CLAIM) {
            g_claims = true;
        }
        if (value != nullptr) {
            *value = static_cast<unsigned int>(std::strtoul(answer, nullptr, 0));
        }
    } else if (result == VELMOD_REFUSED) {
        // For codes 1-3 text is left alone; the code alone carries the error.
        std::snprintf(text, size, "%s", answer);
    }
    give_turn();
    return result;
}

// 1 when requests should go to velmod. A process holding CAP_SYS_RAWIO gets 0 because it can use
// the ports itself; if capget fails, the process is counted as lacking it.
int velmod_serves_this_process(void)
{
    char path[sizeof(sockaddr_un{}.sun_path) + 1];
    if (velmod_socket(path, sizeof path) != 0) {
        return 0;
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, sets) == 0 &&
        ((sets[CAP_SYS_RAWIO / 32].effective >> (CAP_SYS_RAWIO % 32)) & 1u) != 0) {
        return 0;
    }
    const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // If the status file cannot be opened, the process is treated as untraced.
        return 1;
    }
    char status[4096];
    const ssize_t n = read(fd, status, sizeof status - 1);
    close(fd);
    // At most 4095 bytes are read, so the NUL always fits; a failed read leaves an empty text.
    status[n > 0 ? n : 0] = '\0';
    const char *tracer = std::strstr(status, "TracerPid:");
    // Skips the ten characters of "TracerPid:", and strtol skips the tab. "TracerPid:\t0" gives 1;
    // any tracer gives 0.
    return tracer == nullptr || std::strtol(tracer + 10, nullptr, 10) == 0 ? 1 : 0;
}

} // extern "C"
