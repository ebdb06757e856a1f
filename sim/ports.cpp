/*
 * Carries out simulated port instructions. Each in or out checks the task's grants first: a denied
 * port counts a fault, is recorded and watched, and moves nothing. A granted in runs the
 * before-read hook, refreshes the board from the board file when one is set, then reads, traces,
 * watches and consults the observer. A granted out writes through the file's locked update, or to
 * the in-memory board. Trace lines are built only when a listener or a kept trace wants them,
 * except fault lines, which are always handed to record.
 */
#include "sim/ports.h"

#include "sim/board_file.h"
#include "sim/format.h"

namespace velmo::sim {

std::string ioperm_line(unsigned long long from, unsigned long long num, int turn_on, int result)
{
    return format("ioperm 0x%llx %llu %d %s", from, num, turn_on, result == 0 ? "granted" : "denied");
}

// A faulted in shows no value, since nothing was read, as "fault in 0x50f"; a faulted out keeps
// the value it tried to write.
std::string access_line(const PortAccess &access)
{
    if (access.in && access.fault) {
        return format("fault in 0x%x", access.port);
    }
    return format("%s%s 0x%x 0x%02x", access.fault ? "fault " : "", access.in ? "in" : "out", access.port,
                  access.value);
}

// The grants answer with this port space's refusal; the line is traced only when someone keeps or
// hears the trace, and the result is returned either way.
int Ports::request(Grants &grants, unsigned long long from, unsigned long long num, int turn_on)
{
    const int result = grants.request(from, num, turn_on, refusal_);
    if (quiet()) {
        return result;
    }
    record(ioperm_line(from, num, turn_on, result));
    return result;
}

Access Ports::in(const Grants &grants, std::uint16_t port, std::uint8_t &value)
{
    if (!grants.granted(port)) {
        ++faults_;
        // A faulted in carries value 0 in its record and leaves the caller's value untouched, so
        // velmo_port_in's 0xFF stands.
        const PortAccess access{true, port, 0, true};
        record(access_line(access));
        watched(access);
        return Access::Fault;
    }
    if (before_read_) {
        before_read_(port);
    }
    // Every read sees the board as it is now, others' writes included.
    if (file_ != nullptr && !file_->read(board_, error_)) {
        // The file's reason is prefixed, so error() names its source.
        error_ = "board file " + error_;
        return Access::Lost;
    }
    value = board_.read(port);
    const PortAccess access{true, port, value, false};
    if (!quiet()) {
        record(access_line(access));
    }
    watched(access);
    // Only accesses that were carried out reach the observer; its failure turns a completed access
    // into Lost.
    return observed();
}

Access Ports::out(const Grants &grants, std::uint16_t port, std::uint8_t value)
{
    if (!grants.granted(port)) {
        ++faults_;
        const PortAccess access{false, port, value, true};
        record(access_line(access));
        watched(access);
        return Access::Fault;
    }
    // A write reaches the file before the program goes on; it changes only
    // the register written, so others' writes to the other registers stand.
    if (file_ != nullptr) {
        // update applies only this register's write to the board it reads under the exclusive
        // lock, and leaves board_ as it was written.
        if (!file_->update([port, value](Board &now) { now.write(port, value); }, board_, error_)) {
            error_ = "board file " + error_;
            return Access::Lost;
        }
    } else {
        board_.write(port, value);
    }
    const PortAccess access{false, port, value, false};
    if (!quiet()) {
        record(access_line(access));
    }
    watched(access);
    return observed();
}

void Ports::watched(const PortAccess &access)
{
    if (watch_) {
        watch_(access);
    }
}

Access Ports::observed()
{
    // Done unless an observer is set and returns false; its reason is left in error_.
    if (observer_ && !observer_(board_, error_)) {
        return Access::Lost;
    }
    return Access::Done;
}

std::string Ports::trace_text() const
{
    std::string text;
    for (const std::string &event : trace_) {
        text += event;
        text += '\n';
    }
    return text;
}

void Ports::record(std::string line)
{
    // The label goes in before both the listener and the trace see the line, so both get the same
    // text.
    if (!label_.empty()) {
        line.insert(0, label_);
    }
    if (listener_) {
        listener_(line);
    }
    if (keep_trace_) {
        trace_.push_back(std::move(line));
    }
}

} // namespace velmo::sim
