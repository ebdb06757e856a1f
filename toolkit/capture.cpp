/*
 * Keeps the first cap bytes read from a descriptor and only counts the rest; drain reads until
 * nothing is left for now, handing each chunk to add.
 */
#include "toolkit/capture.h"

#include "toolkit/io.h"

#include <algorithm>

namespace velmo::toolkit {

bool Capture::drain(int fd)
{
    bool came = false;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read_some(fd, buffer, sizeof buffer);
        if (n <= 0) {
            return came; // nothing more now (EAGAIN), the end, or an error
        }
        add(buffer, static_cast<std::size_t>(n));
        came = true;
    }
}

void Capture::add(const char *data, std::size_t size)
{
    // kept_ never grows past cap_, so this subtraction cannot wrap; once full, keep is 0 and the
    // whole chunk is counted as dropped.
    const std::size_t keep = std::min(size, cap_ - kept_.size());
    kept_.append(data, keep);
    dropped_ += size - keep;
}

} // namespace velmo::toolkit
