#pragma once
#include <cstdint>

namespace stellwick {

// The status string of a record's kind-2 extension, drawn as two coloured boxes one above
// the other, each with its text in the bitmap font.

// Byte size of the flat planar 4:2:0 picture the boxes are drawn into: the luma plane of
// width x height, then the Cb and the Cr plane, each of ceil(width / 2) x ceil(height / 2)
// (0 for sizes of 0 or less). The buffer handed to the functions below must hold this many.
int64_t yuv420_flat_size(int32_t width, int32_t height);

// Splits "C-text~C-text" (read up to its zero byte or its 31st byte; null for none) into
// the two texts (at most 5 characters each, 6-byte buffers) and the two colours (six
// hexadecimal digits RRGGBB, 7-byte buffers): colour letter G is green, Y yellow and any
// other red. Whatever the string does not reach keeps its default, "ERROR" in red. work
// (32 bytes) receives the string as cut, or "G-0:00~G-0:00" without a string.
void parse_status_string(const char* status, char* work, char* status_text1, char* status_text2,
                         char* status_colour2, char* status_colour1);

// Paints the rectangle x0..x1, y0..y1 (all four edges included) in colour (RRGGBB) as
// studio-range BT.601 Y'CbCr (full-range with full_range); each chroma sample shared with a
// painted pixel is written. Nothing outside the picture is written.
void fill_box_yuv(uint8_t* picture, int32_t width, int32_t height, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                  const char* colour, bool full_range = false);

// Draws the upper box with status_text1 and the lower box with status_text2, 14n + 5
// columns wide for the n characters of status_text2, at 2 * x_loc, 2 * y_loc; a position
// with bit 30 set counts from the right or bottom edge (width + 4 * x_loc, height +
// 4 * y_loc). Positions are taken as they come: the parts outside the picture are dropped.
// full_range: the picture's samples span the full range, and the boxes' colours with them.
void draw_status_boxes(uint8_t* picture, int32_t x_loc, int32_t y_loc, int32_t width, int32_t height,
                       const char* status_text2, const char* status_text1, const char* status_colour2,
                       const char* status_colour1, bool full_range = false);

}  // namespace stellwick
