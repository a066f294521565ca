#include "pipeline/command_line.h"

#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "common/options.h"

namespace stellwick {

namespace {

// The leading '+' stops glibc from moving options found after other arguments to the
// front: parsing ends at the first argument that is no option.
constexpr const char kOptionString[] = "+i:o:d:q:f:s:h?rn:t:H:x";

// atoi's value with out-of-range numbers held at the int limits, rather than left to
// the C library's undefined overflow.
int to_int(const char* arg) {
  const long v = strtol(arg, nullptr, 10);
  return static_cast<int>(v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : v);
}

// The numeric options keep the low 16 bits of that value, as an unsigned number.
unsigned cut16(const char* arg) { return static_cast<uint16_t>(to_int(arg)); }

int bounded(unsigned n, unsigned high) {
  if (n == 0) return 1;
  return static_cast<int>(n > high ? high : n);
}

}  // namespace

void show_usage() {
  static const char* const kTexts[] = {
      "stellwick Version 6.0.2\n",
      "\nusage:\tstellwick [options]\n",
      "\n\n",
      "Possible options:\n\n",
      "-i input\t\tFull path to input file.\n",
      "-o output\t\tFull path to output file.\n",
      "-f date format\t\tDate Format used for strftime\n",
      "-q qscale\t\tEncode quality settings for vbr 1-31.\n",
      "-s fontsize\t\tOverlay font size.\n",
      "-d level\t\tDebug mode.\n",
      "-H scale height\t\tScales height, and scales width preserving aspect ratio\n",
      "-h\t\t\tShow this screen.\n",
      "\n",
      "image overlay options\n",
      "-r\t\t\tread overlay from stdin\n",
      "-n name\t\t\tcamera name to overlay\n",
      "-t dtime\t\tdate/time to overlay\n",
      "-x no overlay\t\tdo not draw overlay\n",
      "\n",
      "\n",
  };
  for (const char* text : kTexts) fputs(text, stdout);
}

int parse_options(int argc, char** argv) {
  int c;
  while ((c = getopt(argc, argv, kOptionString)) != -1) {
    switch (c) {
      case 'i': opt_input = optarg; break;
      case 'o': opt_output = optarg; break;
      case 'f': opt_date_format = optarg; break;
      case 'n': opt_camera_name = optarg; break;
      case 't': opt_dtime = optarg; break;
      case 'q': opt_qscale = bounded(cut16(optarg), 31); break;
      case 's': opt_font_size = bounded(cut16(optarg), 36); break;
      case 'd': opt_debug = static_cast<int>(cut16(optarg)); break;
      case 'H': opt_scale_height = to_int(optarg); break;
      case 'r': opt_read_stdin = 1; break;
      case 'x': opt_no_overlay = 1; break;
      default:  // -h, -?, a letter outside the string, a missing argument
        show_usage();
        return 1;
    }
  }
  return 0;
}

}  // namespace stellwick
