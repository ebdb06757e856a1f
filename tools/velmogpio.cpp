#include "tools/velmogpio_cli.h"

#include "toolkit/cli.h"
#include "toolkit/io.h"

#include <cstring>
#include <string>

int main(int argc, char **argv)
{
    // As in every program of ours: nothing opened later takes the place of
    // a standard descriptor it was started without.
    if (const int error = velmo::toolkit::hold_standard_descriptors(); error != 0) {
        velmo::cli::say("velmogpio",
                        std::string("cannot open /dev/null for a closed standard descriptor: ") + std::strerror(error));
        return velmo::cli::kExitFailed;
    }
    // Output past the file size limit is a write that fails, said as such.
    velmo::toolkit::fail_writes_past_size_limit();
    return velmogpio_main(argc, argv, stdout, stderr);
}
