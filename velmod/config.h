// velmod's configuration file, /etc/velmo/velmod.conf: the board's base, the
// rate at which inputs are sampled for watches, and per line its direction
// and level at velmod's start and its safe level. The format, one setting a
// line, '#' to the line's end a comment:
//
//     base 0x500
//     rate 1000
//     line 6 out 0 safe 0     LINE in|out [LEVEL] [safe LEVEL]
//     line 3 in
//
// A line named twice, a level on an input, a safe level on an input, a
// number out of range or a word that is none of these is refused with the
// file's name and line number, before velmod touches a port.
#ifndef VELMO_VELMOD_CONFIG_H
#define VELMO_VELMOD_CONFIG_H

#include <string>

namespace velmo::velmod {

struct LineSetting {
    bool named = false; // the file names the line
    bool input = false; // its direction at start
    int level = -1;     // its level at start, -1 for the board's
    int safe = -1;      // its safe level, -1 for none
};

struct Config {
    int base = 0x500;
    int rate = 1000;      // samples a second, 1 to 10000
    LineSetting lines[9]; // 1-8
};

// Reads path into config: true, or false with "PATH:LINE: WHAT" (or
// "PATH: WHY" when it cannot be read) in why. A missing file is an error
// only when must_exist.
bool read_config(const std::string &path, bool must_exist, Config &config, std::string &why);

} // namespace velmo::velmod

#endif
