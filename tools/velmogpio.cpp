#include "tools/velmogpio_cli.h"

#include "toolkit/io.h"

int main(int argc, char **argv)
{
    // Output past the file size limit is a write that fails, said as such.
    velmo::toolkit::fail_writes_past_size_limit();
    return velmogpio_main(argc, argv, stdout, stderr);
}
