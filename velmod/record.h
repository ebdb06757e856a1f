// velmod's port seam: the library's primitives (velmo_port.h) are the real
// ones (library/port_io.cpp, compiled here under other names), and with
// --record each access is also written to a file in velmo-emu's
// --trace-time format: "1503 out 0x538 0x04", microseconds since velmod
// started.
#ifndef VELMO_VELMOD_RECORD_H
#define VELMO_VELMOD_RECORD_H

#include <string>

namespace velmo::velmod {

// Opens path for the record, checked as velmo-emu's --trace is: false with
// the reason in why.
bool start_record(const std::string &path, std::string &why);

// Closes the record: false with the reason in why when a line could not be
// written (the record stops at the last whole line; velmod went on).
bool end_record(std::string &why);

} // namespace velmo::velmod

#endif
