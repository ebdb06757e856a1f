/*
 * Runs velmod's event loop on one thread. A single poll covers a signalfd for SIGTERM, SIGINT and
 * SIGHUP, a timerfd for sampling, the listening socket and every client. Bytes from a client
 * gather in in, and whole lines go one at a time to Keeper::handle, a turn's worth per pass. The
 * answers queue in out and are written without blocking. When the keeper answers a request with a
 * watch, the connection becomes a one-way stream of events: while any watch is live, the timer
 * samples the levels at the configured rate and sends each watched change. end() marks a client
 * closing and calls Keeper::gone at once, and the loop closes and drops the connection on its next
 * pass.
 */
#include "velmod/server.h"

#include "toolkit/cli.h"
#include "toolkit/clock.h"
#include "toolkit/io.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>

#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>

namespace velmo::velmod {

namespace {

void log(const std::string &message)
{
    velmo::cli::say("velmod", message);
}

// The program a process runs, from /proc/PID/comm, for messages: "?" when
// it cannot be read; anything but [A-Za-z0-9._-] made '_', so a name never
// breaks a line of the protocol or the log.
std::string program_of(pid_t pid)
{
    // Only the first line of comm is kept, and at most 16 characters of it. For example, "my pump"
    // becomes "my_pump".
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (!std::getline(comm, name) || name.empty()) {
        return "?";
    }
    for (char &c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '_' || c == '-';
        if (!plain) {
            c = '_';
        }
    }
    return name.substr(0, 16);
}

} // namespace

Server::Server(Keeper &keeper, velmo::toolkit::UniqueFd listener, int rate)
    : keeper_(keeper), listener_(std::move(listener)), period_ns_(1000000000LL / rate)
{
    // The listener is non-blocking, so accept_clients can accept until EAGAIN.
    fcntl(listener_.get(), F_SETFL, fcntl(listener_.get(), F_GETFL) | O_NONBLOCK);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    // The stop signals are blocked so they arrive only through the signalfd read in run. SIGPIPE
    // is ignored, so writing to a closed client gives an error rather than ending velmod.
    sigprocmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    signals_.reset(signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
    timer_.reset(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
}

int Server::run()
{
    // The constructor has no way to fail, so a missing signalfd or timerfd is reported here,
    // before the loop starts, with status 1.
    if (!signals_ || !timer_) {
        log(std::string("cannot watch its signals and clock: ") + std::strerror(errno));
        return 1;
    }
    std::vector<pollfd> fds;
    for (;;) {
        // Requests already read are served before anything is read again,
        // a turn's worth per client.
        bool pending = false;
        const std::int64_t now = velmo::toolkit::monotonic_ns();
        for (auto &c : clients_) {
            // A client is served only when it is not ending, is not a watch, and has read its
            // answers down below kMaxBacklog. pending then notes that it still holds a whole
            // request after its turn, so poll does not wait.
            if (!c->closing && c->watch == 0 && c->out.size() < kMaxBacklog) {
                serve_requests(*c);
            }
            pending = pending || (!c->closing && c->watch == 0 && c->in.find('\n') != std::string::npos &&
                                  c->out.size() < kMaxBacklog);
            // A request begun but not ended within kPartialLimitNs of partial_since ends the
            // connection. partial_since restarts with each served line and with each new request.
            if (!c->closing && !c->in.empty() && c->in.find('\n') == std::string::npos &&
                now - c->partial_since > kPartialLimitNs) {
                send(*c, "err 0 request not ended within 5 s.");
                end(*c, "sent part of a request and stalled");
            }
        }
        // A connection that ends had its last line tried once in send():
        // a client that does not read it is not waited for.
        for (auto &c : clients_) {
            if (c->closing) {
                c->fd.reset();
            }
        }
        // Erasing by index keeps the loop correct as clients_ shrinks; only the descriptors reset
        // above are dropped.
        for (std::size_t i = 0; i < clients_.size();) {
            if (!clients_[i]->fd) {
                clients_.erase(clients_.begin() + static_cast<long>(i));
            } else {
                ++i;
            }
        }
        // The timer runs only while some live connection watches, so velmod does not wake up when
        // nobody watches.
        arm_timer(watching());

        fds.clear();
        fds.push_back({signals_.get(), POLLIN, 0});
        fds.push_back({timer_.get(), POLLIN, 0});
        fds.push_back({listener_.get(), POLLIN, 0});
        bool partial = false;
        for (auto &c : clients_) {
            short events = 0;
            // Reading stops for a client that is ending, holds kMaxRequest unparsed bytes, or has
            // a full backlog. This way a client that does not read its answers is slowed, not
            // buffered without limit.
            if (!c->closing && c->in.size() < kMaxRequest && c->out.size() < kMaxBacklog) {
                events |= POLLIN;
            }
            if (!c->out.empty()) {
                events |= POLLOUT;
            }
            partial = partial || !c->in.empty();
            fds.push_back({c->fd.get(), events, 0});
        }
        // poll returns at once when whole requests are pending, and wakes every 100 ms while some
        // request is partly in, so the stall check above runs. Otherwise it waits for an event.
        const int timeout = pending ? 0 : partial ? 100 : -1;
        if (poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR) {
                continue;
            }
            log(std::string("poll: ") + std::strerror(errno));
            return 1;
        }
        // Signals are checked first: a stop returns 0 before any client is read in this pass.
        if (fds[0].revents != 0) {
            signalfd_siginfo info{};
            if (velmo::toolkit::read_some(signals_.get(), &info, sizeof info) == sizeof info) {
                log(std::string("stops on ") + strsignal(static_cast<int>(info.ssi_signo)));
                return 0;
            }
        }
        if (fds[1].revents != 0) {
            std::uint64_t expirations = 0;
            if (velmo::toolkit::read_some(timer_.get(), &expirations, sizeof expirations) > 0) {
                sample();
            }
        }
        // The clients polled, by their place then; those accepted below
        // are polled next time.
        const std::size_t polled = clients_.size();
        for (std::size_t i = 0; i < polled; ++i) {
            Client &c = *clients_[i];
            // fds[3 + i] belongs to clients_[i]: the first three entries are the signalfd, the
            // timer and the listener, and nothing is erased between building fds and here.
            const short revents = fds[3 + i].revents;
            if (!c.fd) {
                continue;
            }
            // Output goes first, so a client whose backlog drains can be read in the same pass.
            if ((revents & POLLOUT) != 0) {
                write_client(c);
            }
            if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0 && c.fd) {
                read_client(c);
            }
        }
        if (fds[2].revents != 0) {
            accept_clients();
        }
    }
}

void Server::accept_clients()
{
    for (;;) {
        // Accepts until the queue is empty. A connection whose credentials cannot be read is
        // closed unanswered when fd leaves scope.
        velmo::toolkit::UniqueFd fd(accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd) {
            if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
                log(std::string("accept: ") + std::strerror(errno));
            }
            return;
        }
        ucred cred{};
        socklen_t size = sizeof cred;
        if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) {
            continue;
        }
        // Beyond kMaxClients, the newcomer gets one err line, sent without blocking and never
        // retried, and is then closed.
        if (clients_.size() >= kMaxClients) {
            const std::string line = "err 0 velmod serves " + std::to_string(kMaxClients) + " clients at most.\n";
            (void)!::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            log("refuses pid " + std::to_string(cred.pid) + " (" + program_of(cred.pid) +
                "): " + std::to_string(kMaxClients) + " clients already");
            continue;
        }
        auto client = std::make_unique<Client>();
        client->fd = std::move(fd);
        // Ids come from next_id_ in increasing order. pid, uid and name are fixed at connect time.
        client->peer = Peer{next_id_++, cred.pid, cred.uid, program_of(cred.pid)};
        clients_.push_back(std::move(client));
    }
}

void Server::read_client(Client &c)
{
    char chunk[4096];
    // A watch reads up to 4096 bytes at a time. Any other client reads at most 2 * kMaxRequest,
    // capped at 4096, which keeps in bounded, because reading stops once in reaches kMaxRequest.
    const std::size_t room = c.watch != 0 ? sizeof chunk : std::min(sizeof chunk, 2 * kMaxRequest);
    const ssize_t n = recv(c.fd.get(), chunk, room, 0);
    // 0 is the peer's orderly close. EAGAIN and EINTR are transient and leave the connection as it
    // is.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        end(c, "");
        return;
    }
    if (n < 0 || c.watch != 0) {
        return; // a watch's connection carries events only: what it sends is dropped
    }
    // partial_since restarts when in was empty or held whole lines, so the stall limit counts from
    // the first byte of an unfinished request.
    if (c.in.empty() || c.in.find('\n') != std::string::npos) {
        c.partial_since = velmo::toolkit::monotonic_ns();
    }
    c.in.append(chunk, static_cast<std::size_t>(n));
    serve_requests(c);
}

void Server::serve_requests(Client &c)
{
    for (int served = 0; served < kTurnRequests && !c.closing && c.watch == 0; ++served) {
        const std::size_t newline = c.in.find('\n');
        const bool whole = newline != std::string::npos;
        // Length is checked before the newline: a line of kMaxRequest bytes or more, or an unended
        // run of bytes that long, ends the connection. kMaxRequest - 1 bytes still pass.
        if ((whole ? newline : c.in.size()) >= kMaxRequest) {
            send(c, "err 0 request longer than " + std::to_string(kMaxRequest - 1) + " bytes.");
            end(c, "sent a request longer than " + std::to_string(kMaxRequest - 1) + " bytes");
            return;
        }
        if (!whole) {
            return;
        }
        const std::string request = c.in.substr(0, newline);
        c.in.erase(0, newline + 1);
        c.partial_since = velmo::toolkit::monotonic_ns();
        const Answer answer = keeper_.handle(c.peer, request);
        if (answer.watch != 0) {
            sample(); // those who watch already hear of any change before this one starts
            // The answer to a watch carries the time in ns and each watched line's level. For
            // example, watch bits 0b110 give "ok T 1=L1 2=L2". Bit 0 is never read, since lines
            // count from 1 to 8.
            std::string text = "ok " + std::to_string(velmo::toolkit::monotonic_ns());
            for (int line = 1; line <= 8; ++line) {
                if ((answer.watch & (1u << line)) != 0) {
                    text += " " + std::to_string(line) + "=" + std::to_string((last_levels_ >> line) & 1u);
                }
            }
            c.watch = answer.watch;
            send(c, text);
            // Whatever followed the watch request is dropped, as later reads are.
            c.in.clear();
            return;
        }
        send(c, answer.line);
        // c.bad counts consecutive unreadable requests; any good one resets it to 0, so it takes
        // kMaxBadRequests in a row to end the connection.
        c.bad = answer.bad ? c.bad + 1 : 0;
        if (answer.close || c.bad >= kMaxBadRequests) {
            end(c, answer.close ? "speaks another protocol" : "sent too many bad requests");
            return;
        }
        if (c.out.size() >= kMaxBacklog) {
            return; // it reads its answers before it is served again
        }
    }
}

void Server::send(Client &c, const std::string &line)
{
    if (c.closing) {
        return;
    }
    if (c.out.size() + line.size() + 1 > kMaxBacklog + kMaxRequest) {
        // Only a watch gets here: events it has not read. The next one
        // would be lost, and a watch promises every change.
        end(c, "did not read its events");
        c.out.clear();
        return;
    }
    c.out += line;
    c.out += '\n';
    // The line is written at once as far as the socket takes it; the rest waits for POLLOUT.
    write_client(c);
}

void Server::write_client(Client &c)
{
    while (!c.out.empty() && c.fd) {
        // A full socket gives EAGAIN and keeps the rest in out. A hard error clears out and ends
        // the client without a log line.
        const ssize_t n = ::send(c.fd.get(), c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c.out.erase(0, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            if (n < 0 && errno != EAGAIN) {
                c.out.clear();
                end(c, "");
            }
            return;
        }
    }
}

void Server::end(Client &c, const std::string &why)
{
    if (c.closing) {
        return;
    }
    if (!why.empty()) {
        log("ends the connection of " + Keeper::who(c.peer) + ": it " + why);
    }
    // closing is set and in is cleared before gone, and later calls return early, so the keeper
    // hears of each peer once. The descriptor itself closes in run.
    c.closing = true;
    c.in.clear();
    keeper_.gone(c.peer);
}

bool Server::watching() const
{
    for (const auto &c : clients_) {
        if (c->watch != 0 && !c->closing) {
            return true;
        }
    }
    return false;
}

void Server::arm_timer(bool on)
{
    // The timer is touched only when its state changes. When it starts, last_levels_ is refreshed,
    // so the first sample compares against the levels of that moment.
    if (on == timer_on_) {
        return;
    }
    itimerspec period{};
    if (on) {
        period.it_interval = velmo::toolkit::to_timespec(period_ns_);
        period.it_value = period.it_interval;
        last_levels_ = keeper_.levels();
    }
    // A zeroed itimerspec disarms the timer.
    timerfd_settime(timer_.get(), 0, &period, nullptr);
    timer_on_ = on;
}

void Server::sample()
{
    // With no watch live, sample only refreshes last_levels_ for a watch's opening answer.
    if (!timer_on_) {
        last_levels_ = keeper_.levels();
        return;
    }
    const unsigned int now = keeper_.levels();
    const unsigned int changed = now ^ last_levels_;
    last_levels_ = now;
    if (changed == 0) {
        return;
    }
    const std::string t = std::to_string(velmo::toolkit::monotonic_ns());
    for (auto &c : clients_) {
        if (c->watch == 0 || c->closing) {
            continue;
        }
        for (int line = 1; line <= 8; ++line) {
            if ((c->watch & changed & (1u << line)) != 0) {
                send(*c, "event " + t + " " + std::to_string(line) + " " + std::to_string((now >> line) & 1u));
            }
        }
    }
}

} // namespace velmo::velmod
