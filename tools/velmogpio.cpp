/*
 * Starts velmogpio: a start_tool status other than success ends it; otherwise velmogpio_main runs
 * on stdout and stderr.
 */
#include "tools/velmogpio_cli.h"

#include "toolkit/cli.h"

#include <cstdio>

int main(int argc, char **argv)
{
    if (const int status = velmo::cli::start_tool("velmogpio"); status != velmo::cli::kExitOk) {
        return status;
    }
    return velmogpio_main(argc, argv, stdout, stderr);
}
