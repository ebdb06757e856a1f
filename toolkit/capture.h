// What a program writes to a descriptor that a tool reads (its stdout and
// stderr under velmo-test), kept up to a cap: the first cap bytes are
// kept; what comes after is read all the same, so the writer is never held
// up by a full pipe, and only counted.
#ifndef VELMO_TOOLKIT_CAPTURE_H
#define VELMO_TOOLKIT_CAPTURE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace velmo::toolkit {

class Capture {
public:
    explicit Capture(std::size_t cap) : cap_(cap) {}

    // Reads whatever fd (non-blocking) holds now; true when anything came.
    bool drain(int fd);
    void add(const char *data, std::size_t size);
    void add(const std::string &text) { add(text.data(), text.size()); }
    // Bytes dropped elsewhere, before these came (what another process kept).
    void count_dropped(std::uint64_t bytes) { dropped_ += bytes; }

    const std::string &kept() const { return kept_; }
    std::uint64_t dropped() const { return dropped_; }
    bool full() const { return kept_.size() == cap_; }
    std::size_t cap() const { return cap_; }

private:
    std::size_t cap_;
    std::string kept_;
    std::uint64_t dropped_ = 0;
};

} // namespace velmo::toolkit

#endif
