/*
 * Puts velmod's own versions of the library's port primitives in front of the real ones: each call
 * goes to the velmo_real_ function first. While the record file is open, each call then appends
 * one line, timed in microseconds since start_record and worded by the sim formatters.
 * start_record opens and empties the file and sets time zero. record() writes each line, and
 * end_record closes the file. The first write or close error is kept in g_failure; after a failed
 * write, record() announces that the record stops and calls discard_if_empty. end_record returns
 * that error to the caller.
 */
#include "velmod/record.h"

#include "library/velmo_port.h"
#include "sim/ports.h"
#include "toolkit/cli.h"
#include "toolkit/clock.h"
#include "toolkit/output.h"

#include <cstdio>
#include <cstring>

// The real primitives, port_io.cpp compiled with these names (CMakeLists).
extern "C" {
int velmo_real_port_request(unsigned long from, unsigned long num, int turn_on);
int velmo_real_port_has_rawio(void);
unsigned char velmo_real_port_in(unsigned short port);
void velmo_real_port_out(unsigned short port, unsigned char value);
}

namespace velmo::velmod {

namespace {

velmo::toolkit::OutputFile g_record;
std::int64_t g_start_us = 0;
std::string g_failure;

// A record velmod wrote before: its first line is "TIME ioperm ...".
bool ours(const char *head, std::size_t size)
{
    std::size_t i = 0;
    while (i < size && head[i] >= '0' && head[i] <= '9') {
        ++i;
    }
    return i > 0 && size - i >= 8 && std::memcmp(head + i, " ioperm ", 8) == 0;
}

void record(const std::string &text)
{
    if (!g_record.is_open()) {
        return;
    }
    char line[96];
    // Times are relative to g_start_us, so the first access after start_record reads close to 0.
    std::snprintf(line, sizeof line, "%lld %s\n", static_cast<long long>(velmo::toolkit::monotonic_us() - g_start_us),
                  text.c_str());
    if (const int err = g_record.append(line); err != 0) {
        g_failure = g_record.path() + ": " + std::strerror(err);
        velmo::cli::say("velmod", "--record " + g_failure + ": the record stops here");
        g_record.discard_if_empty();
    }
}

} // namespace

bool start_record(const std::string &path, std::string &why)
{
    velmo::toolkit::OutputRules rules;
    rules.holds = "a record of velmod's port accesses";
    rules.ours = ours;
    if (!velmo::toolkit::open_output(path, rules, g_record, why)) {
        return false;
    }
    if (const int err = g_record.empty(); err != 0) {
        why = path + ": " + std::strerror(err);
        g_record.discard();
        return false;
    }
    g_start_us = velmo::toolkit::monotonic_us();
    return true;
}

bool end_record(std::string &why)
{
    if (g_record.is_open()) {
        // Only the first failure is kept: an error at close is reported only when no write failed
        // before it.
        if (const int err = g_record.close(); err != 0 && g_failure.empty()) {
            g_failure = g_record.path() + ": " + std::strerror(err);
        }
    }
    why = g_failure;
    return g_failure.empty();
}

} // namespace velmo::velmod

extern "C" {

int velmo_port_request(unsigned long from, unsigned long num, int turn_on)
{
    const int result = velmo_real_port_request(from, num, turn_on);
    if (velmo::velmod::g_record.is_open()) {
        velmo::velmod::record(velmo::sim::ioperm_line(from, num, turn_on, result));
    }
    return result;
}

int velmo_port_has_rawio(void)
{
    return velmo_real_port_has_rawio();
}

unsigned char velmo_port_in(unsigned short port)
{
    const unsigned char value = velmo_real_port_in(port);
    if (velmo::velmod::g_record.is_open()) {
        velmo::velmod::record(velmo::sim::access_line({true, port, value, false}));
    }
    return value;
}

void velmo_port_out(unsigned short port, unsigned char value)
{
    velmo_real_port_out(port, value);
    if (velmo::velmod::g_record.is_open()) {
        velmo::velmod::record(velmo::sim::access_line({false, port, value, false}));
    }
}

} // extern "C"
