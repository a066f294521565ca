/*
 * Binds the font path to the STELLWICK_FONT_PATH macro, fixed when this file compiles.
 */
#include "common/font_path.h"

namespace stellwick {

const char* const font_file_path = STELLWICK_FONT_PATH;

}  // namespace stellwick
