#pragma once

namespace stellwick {

// The TrueType font checked at start-up and named in every text filter. Each executable
// compiles its own definition (common/font_path.cpp), so the path is fixed per binary.
extern const char* const font_file_path;

}  // namespace stellwick
