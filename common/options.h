#pragma once
#include <optional>
#include <string>

namespace stellwick {

// Process-wide option values: written by the option parsing (and opt_font_size by the
// text filter once a tall picture shows up), read by every subsystem.
extern std::optional<std::string> opt_input;        // -i
extern std::optional<std::string> opt_output;       // -o
extern std::optional<std::string> opt_date_format;  // -f
extern int opt_qscale;                              // -q: 0 none, else 1..31
extern int opt_font_size;                           // -s: 1..36, default 18
extern int opt_debug;                               // -d: non-zero is debug mode
extern int opt_scale_height;                        // -H: 0 none, any other value scales
extern int opt_read_stdin;                          // -r
extern std::optional<std::string> opt_camera_name;  // -n
extern std::optional<std::string> opt_dtime;        // -t
extern int opt_no_overlay;                          // -x

}  // namespace stellwick
