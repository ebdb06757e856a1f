// A recording of a program's port accesses, as velmo-emu --trace writes
// it (with --trace-time, each line begins with the run's clock in
// microseconds; docs/velmo-emu.md, "Reading a trace"), and its replay: the
// program is run again, the levels of its input lines driven before each
// read of a data register to what it read then, and each of its accesses
// compared with the recorded one, in order. The first that differs ends
// the replay, with its time and what the recording holds there.
//
// A recording is a user's file: it is bounded, and a line that is not one
// of velmo-emu's trace is refused with its file and line.
#ifndef VELMO_TESTER_REPLAY_H
#define VELMO_TESTER_REPLAY_H

#include "sim/board.h"
#include "sim/ports.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velmo::test {

struct RecordedAccess {
    bool in = false;
    bool fault = false;
    std::uint16_t port = 0;
    std::uint8_t value = 0;
    std::int64_t ns = -1; // the run's clock then, where the recording has it
    int line = 0;         // in the file
};

struct Recording {
    std::string file;
    std::vector<RecordedAccess> accesses;
};

// The most a recording may be, in bytes and in accesses.
constexpr std::size_t kMaxRecordingSize = 64 << 20;
constexpr std::size_t kMaxRecordedAccesses = 4000000;

// Reads the recording at path: false with "PATH:LINE: WHAT" in why.
bool load_recording(const std::string &path, Recording &rec, std::string &why);
// The same, of text read from a file named name.
bool read_recording(const std::string &text, const std::string &name, Recording &rec, std::string &why);

// One replay of a recording.
class Replay {
public:
    explicit Replay(std::shared_ptr<const Recording> rec) : rec_(std::move(rec)) {}

    // The program is about to read port of board: the outside levels to
    // drive onto its input lines, so that it reads what the recording
    // says it read (none where the recording has no read of it next).
    std::vector<std::pair<int, int>> before_read(const velmo::sim::Board &board, std::uint16_t port) const;
    // The program's access at t; false from the first that differs from
    // the recording, or comes after its last (why() says how).
    bool access(const velmo::sim::PortAccess &access, std::int64_t t);

    bool failed() const { return !why_.empty(); }
    const std::string &why() const { return why_; }
    // Every recorded access has been made.
    bool done() const { return next_ == rec_->accesses.size(); }
    std::int64_t last_at() const { return last_at_; }
    // How far it came: "after 40 of the recording's 57 accesses; the
    // next: in 0x50f 0x08 at 2.9ms (rec.trace:45)".
    std::string left() const;

private:
    std::shared_ptr<const Recording> rec_;
    std::size_t next_ = 0;
    std::int64_t last_at_ = 0;
    std::string why_;
};

} // namespace velmo::test

#endif
