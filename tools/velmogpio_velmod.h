// velmogpio's commands about velmod, the board's keeper: claim (hold lines
// while the command runs) and info (each line's holder).
#ifndef VELMO_TOOLS_VELMOGPIO_VELMOD_H
#define VELMO_TOOLS_VELMOGPIO_VELMOD_H

#include <cstdio>
#include <string>
#include <vector>

// Each returns the exit status; a bad argument throws velmo::cli::Usage.
int velmogpio_claim(const std::vector<std::string> &args, std::FILE *out, std::FILE *err);
int velmogpio_info(const std::vector<std::string> &args, std::FILE *out, std::FILE *err);

#endif
