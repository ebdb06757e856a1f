/*
 * Formats printf-style text into a string, cut to 127 bytes by the fixed buffer.
 */
#include "sim/format.h"

#include <cstdarg>
#include <cstdio>

namespace velmo::sim {

std::string format(const char *fmt, ...)
{
    char text[128];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    return text;
}

} // namespace velmo::sim
