#pragma once
#include <array>
#include <cstdint>

namespace stellwick {

// A built-in font of 80 glyphs on a 7 x 8 grid, drawn straight into a luma plane: an
// outline cell makes the pixel 0, a body cell 255, a transparent cell leaves it alone.
// Only luma changes, so text takes on the chroma of whatever lies beneath it.

inline constexpr int font_glyph_count = 80;
inline constexpr int font_record_1x = 1 + 7 * 8;    // code byte, then 8 rows of 7 cells
inline constexpr int font_record_2x = 1 + 14 * 16;  // code byte, then 16 rows of 14 cells

inline constexpr uint8_t font_cell_clear = 0;
inline constexpr uint8_t font_cell_outline = 1;
inline constexpr uint8_t font_cell_body = 2;

// The glyph records back to back, space first (every code without a glyph of its own
// draws as the first record), then a zero byte that ends the table.
extern const std::array<uint8_t, font_glyph_count * font_record_1x + 1> font_glyphs;

// Built by font_init: each glyph doubled into 2 x 2 blocks, in the order of font_glyphs,
// and per character code 0..127 the first cell of its record in either table.
extern std::array<uint8_t, font_glyph_count * font_record_2x> font_glyphs_2x;
extern std::array<const uint8_t*, 128> glyph_ptr_1x;
extern std::array<const uint8_t*, 128> glyph_ptr_2x;

// Builds the doubled glyphs and both lookup tables; returns 0. Called once at start-up,
// before any drawing. Until then the drawing operations draw nothing.
int font_init();

// The drawing operations take the picture's height right after its width, so that no
// pixel outside the width x height luma plane at luma is ever written; what lies inside
// is drawn as if the plane were unbounded.

// Draws length bytes of text (no terminator needed) with the pen starting at column x,
// row y (top row of the glyphs); scale 0 draws 7 x 8 glyphs 6 columns apart, scale 1
// 14 x 16 glyphs 12 columns apart (other scales draw nothing). A line starting right of
// width / 2 is right-aligned so that the pen ends at x; a start left of the picture moves
// to column 0; a line that reaches the right edge is cut to whole glyphs. Bytes of 128
// and above are skipped without moving the pen.
void font_draw_line(uint8_t* luma, int32_t x, int32_t y, int32_t width, int32_t height, const uint8_t* text,
                    int32_t length, int32_t scale);

// Draws a zero-terminated text whose line breaks are the two characters backslash and n,
// one line under the other, 9 rows apart at scale 0 and 18 at scale 1. With from_bottom
// zero, y is the top row of the first line; otherwise y is the top row of the last line.
// Returns 0.
int font_draw_text(uint8_t* luma, int32_t x, int32_t y, int32_t width, int32_t height, const char* text,
                   int32_t scale, int32_t from_bottom);

// The same operations with 64-bit positions, for callers whose positions are computed
// from hostile values and may lie far outside the 32-bit range.
void font_draw_line_at(uint8_t* luma, int64_t x, int64_t y, int32_t width, int32_t height, const uint8_t* text,
                       int32_t length, int32_t scale);
int font_draw_text_at(uint8_t* luma, int64_t x, int64_t y, int32_t width, int32_t height, const char* text,
                      int32_t scale, int32_t from_bottom);

}  // namespace stellwick
