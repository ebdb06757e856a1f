// The board as velmod keeps it: the library's operations carried out for
// each client, one at a time, with the claims on the lines, the levels at
// start and the safe levels. Every port access is the library's (velmod
// links it with the real port primitives), at velmod's own base and line
// map; a request for another base or map is refused, so no client reaches
// another port through velmod.
#ifndef VELMO_VELMOD_KEEPER_H
#define VELMO_VELMOD_KEEPER_H

#include "velmod/config.h"

#include <cstdint>
#include <string>

#include <sys/types.h>

namespace velmo::velmod {

// A client as velmod knows it: its connection's number, and the process
// at the other end when it connected (SO_PEERCRED, /proc/PID/comm).
struct Peer {
    int id = 0;
    pid_t pid = 0;
    uid_t uid = 0;
    std::string name; // its program, "?" when /proc did not say
};

// What a request asks of the server beside its answer.
struct Answer {
    std::string line;       // "ok ...", "err CODE TEXT", without the newline
    unsigned int watch = 0; // a watch: its lines' bits (1 << line); the connection then carries events
    bool close = false;     // end the connection after the answer
    bool bad = false;       // a request that could not be read (unknown, malformed)
};

class Keeper {
public:
    explicit Keeper(const Config &config) : config_(config) {}

    // Sets the library's base, checks port access and applies the levels
    // and directions of the configuration. false with the library's
    // message in why.
    bool start(std::string &why);

    // Carries out one request line of the peer (docs/velmod.md).
    Answer handle(const Peer &peer, const std::string &request);

    // The peer's connection ended: its claims end with it, and each of its
    // lines with a safe level is driven to it.
    void gone(const Peer &peer);

    // velmod stops: every line with a safe level is driven to it.
    void stop();

    // The eight levels now, bit n for line n, from the two data registers.
    unsigned int levels();

    // "pid 812 (pumpd)".
    static std::string who(const Peer &peer);

private:
    Answer line_operation(const Peer &peer, const std::string &verb, const std::string *w, std::size_t n);
    Answer port_operation(const Peer &peer, const std::string &verb, const std::string *w, std::size_t n);
    Answer claim(const Peer &peer, int line, bool take);
    Answer info() const;
    Answer watch(const std::string &lines);
    // A refusal when a line whose bit is in changed is held by a client
    // other than peer; an empty text when none is.
    std::string held_by_other(const Peer &peer, unsigned int changed) const;
    // Drives line to its safe level and makes it an output.
    void make_safe(int line, const std::string &why);
    std::string map_text() const;
    // The refusal of a base or map that is not velmod's, or "".
    std::string check_board(const std::string &base, const std::string &map) const;

    Config config_;
    Peer holders_[9]; // id 0: the line is free
};

} // namespace velmo::velmod

#endif
