// velmod's server: one thread, one poll loop over the listening socket, the
// signals, the sampling timer and every client, each with non-blocking
// reads and writes into bounded buffers. A client that stalls or sends
// garbage gets a refusal and, past the limits below, loses its connection;
// it never holds up another.
#ifndef VELMO_VELMOD_SERVER_H
#define VELMO_VELMOD_SERVER_H

#include "toolkit/fd.h"
#include "velmod/keeper.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velmo::velmod {

// Limits, each said to the client it stops.
constexpr std::size_t kMaxClients = 64;                   // connections at once
constexpr std::size_t kMaxRequest = 256;                  // a request line, its newline included
constexpr std::size_t kMaxBacklog = 64 * 1024;            // answers or events a client has not read
constexpr int kMaxBadRequests = 8;                        // refusals in a row before the connection ends
constexpr std::int64_t kPartialLimitNs = 5'000'000'000LL; // a request begun and not ended
constexpr int kTurnRequests = 16;                         // requests of one client per turn of the loop

class Server {
public:
    // listener: a listening Unix stream socket (made non-blocking here).
    Server(Keeper &keeper, velmo::toolkit::UniqueFd listener, int rate);

    // Serves until SIGTERM, SIGINT or SIGHUP: 0, or 1 when the loop itself
    // failed (said on stderr).
    int run();

private:
    struct Client {
        velmo::toolkit::UniqueFd fd;
        Peer peer;
        std::string in;         // the request under way
        std::string out;        // not sent yet
        unsigned int watch = 0; // a watch's lines (bit n for line n); 0 for requests
        std::int64_t partial_since = 0;
        int bad = 0;
        bool closing = false; // ends once out is sent
    };

    void accept_clients();
    void read_client(Client &client);
    void serve_requests(Client &client);
    void write_client(Client &client);
    void send(Client &client, const std::string &line);
    void end(Client &client, const std::string &why);
    void sample();
    bool watching() const;
    void arm_timer(bool on);

    Keeper &keeper_;
    velmo::toolkit::UniqueFd listener_;
    velmo::toolkit::UniqueFd signals_;
    velmo::toolkit::UniqueFd timer_;
    std::int64_t period_ns_;
    bool timer_on_ = false;
    unsigned int last_levels_ = 0;
    int next_id_ = 1;
    std::vector<std::unique_ptr<Client>> clients_;
};

} // namespace velmo::velmod

#endif
