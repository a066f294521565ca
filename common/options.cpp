/*
 * Defines the process-wide option values with their defaults: unset texts, zero numbers and flags,
 * and font size 18.
 */
#include "common/options.h"

namespace stellwick {

std::optional<std::string> opt_input;
std::optional<std::string> opt_output;
std::optional<std::string> opt_date_format;
int opt_qscale = 0;
int opt_font_size = 18;
int opt_debug = 0;
int opt_scale_height = 0;
int opt_read_stdin = 0;
std::optional<std::string> opt_camera_name;
std::optional<std::string> opt_dtime;
int opt_no_overlay = 0;

}  // namespace stellwick
