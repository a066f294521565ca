#pragma once

namespace stellwick {

// Writes the usage text to standard output.
void show_usage();

// Reads the options into the opt_* values (common/options.h). Parsing stops at the
// first argument that is no option. Returns 0, or 1 after the usage text (and getopt's
// own diagnostic for a bad letter or a missing argument); the caller then ends the
// process with status 1.
int parse_options(int argc, char** argv);

}  // namespace stellwick
