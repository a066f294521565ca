/*
 * Turns a text-art design of 80 outlined glyphs into a table of glyph records at compile time and
 * draws text by writing outline and body cells into an 8-bit luma plane. build_glyphs checks the
 * design during constant evaluation, so a malformed band stops the build instead of the run.
 * font_init must run before drawing: it fills the doubled table and the two per-code pointer
 * tables. Those pointers start out null, and drawing skips a null glyph. font_draw_text_at splits
 * text at backslash-n and hands each line to font_draw_line_at, which clips it to the plane; the
 * 32-bit entry points only widen their positions.
 */
#include "overlay/bitmap_font.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace stellwick {

namespace {

// The designs, a few glyphs side by side: '.' transparent, 'o' outline, '#' body; the
// glyphs of a band are separated by one space. The body is a stroke one cell wide inside
// columns 1..5 and rows 1..6, and the outline is exactly the cells next to it, so
// neighbouring glyphs (6 columns apart) share one outline column.
struct glyph_band {
  // One character per glyph, in the left-to-right order of the designs below.
  std::string_view codes;
  // Eight pixel rows; in each row a glyph's 7 cells are followed by a separator space, except
  // after the last glyph, so a row of n glyphs is 8n - 1 characters long.
  std::array<std::string_view, 8> rows;
};

// The bands, read in order, give the record order. Space must come first, because font_init points
// every code without a glyph at the first record. The counts 11 + 9 + 8 + 9 + 9 + 8 + 9 + 9 + 8
// make the 80 that build_glyphs demands.
constexpr glyph_band glyph_bands[] = {
    {" 0123456789",
     {"....... ..ooo.. ...o... ..ooo.. .oooo.. ....o.. .ooooo. ..ooo.. .ooooo. ..ooo.. ..ooo..",
      "....... .o###o. ..o#o.. .o###o. o####o. ...o#o. o#####o .o###o. o#####o .o###o. .o###o.",
      "....... o#oo##o .o##o.. o#ooo#o .oooo#o ..o##o. o#oooo. o#ooo.. .oooo#o o#ooo#o o#ooo#o",
      "....... o#o#o#o ..o#o.. .o.o#o. .o###o. .o#o#o. o####o. o####o. ...o#o. .o###o. o#ooo#o",
      "....... o#o#o#o ..o#o.. ..o#o.. ..ooo#o o#oo#o. .oooo#o o#ooo#o ..o#o.. o#ooo#o .o####o",
      "....... o##oo#o ..o#o.. .o#ooo. .oooo#o o#####o .oooo#o o#ooo#o ..o#o.. o#ooo#o ..oo#o.",
      "....... .o###o. .o###o. o#####o o####o. .ooo#o. o####o. .o###o. ..o#o.. .o###o. .o##o..",
      "....... ..ooo.. ..ooo.. .ooooo. .oooo.. ....o.. .oooo.. ..ooo.. ...o... ..ooo.. ..oo..."}},
    {"\"/()@~#<>",
     {"..o.o.. .....o. ....o.. ..o.... ..ooo.. ....... ..o.o.. ....... .......",
      ".o#o#o. ....o#o ...o#o. .o#o... .o###o. ....... .o#o#o. ....oo. .oo....",
      ".o#o#o. ...o#o. ..o#o.. ..o#o.. o#ooo#o ..oo.o. o#####o ..oo##o o##oo..",
      "..o.o.. ..o#o.. .o#o... ...o#o. o#o###o .o##o#o .o#o#o. .o##oo. .oo##o.",
      "....... ..o#o.. .o#o... ...o#o. o#o#o#o o#oo#o. .o#o#o. o#oo... ...oo#o",
      "....... .o#o... ..o#o.. ..o#o.. o#o###o .o..o.. o#####o .o##oo. .oo##o.",
      "....... o#o.... ...o#o. .o#o... .o#ooo. ....... .o#o#o. ..oo##o o##oo..",
      "....... .o..... ....o.. ..o.... ..o.... ....... ..o.o.. ....oo. .oo...."}},
    {"|,.:-+_'",
     {"...o... ....... ....... ..oo... ....... ....... ....... ...o...",
      "..o#o.. ....... ....... .o##o.. ....... ...o... ....... ..o#o..",
      "..o#o.. ..oo... ....... .o##o.. ....... ..o#o.. ....... ..o#o..",
      "..o#o.. .o##o.. ....... ..oo... .oooo.. .oo#oo. ....... ...o...",
      "..o#o.. .o##o.. ..oo... ..oo... o####o. o#####o ....... .......",
      "..o#o.. ..o#o.. .o##o.. .o##o.. .oooo.. .oo#oo. .ooooo. .......",
      "..o#o.. .o#o... .o##o.. .o##o.. ....... ..o#o.. o#####o .......",
      "...o... ..o.... ..oo... ..oo... ....... ...o... .ooooo. ......."}},
    {"abcdefghi",
     {"....... .o..... ....... .....o. ....... ...oo.. ....... .o..... ...o...",
      "....... o#o.... ....... ....o#o ....... ..o##o. ..oooo. o#o.... ..o#o..",
      "..oooo. o#ooo.. ..oooo. ..ooo#o ..ooo.. .o#oo.. .o####o o#ooo.. ..oo...",
      ".o####o o####o. .o####o .o####o .o###o. o####o. o#ooo#o o####o. .o##o..",
      "o#ooo#o o#ooo#o o#oooo. o#ooo#o o#####o .o#oo.. .o####o o#ooo#o ..o#o..",
      "o#ooo#o o#ooo#o o#oooo. o#ooo#o o#oooo. .o#o... ..ooo#o o#o.o#o ..o#o..",
      ".o####o o####o. .o####o .o####o .o####o .o#o... .o###o. o#o.o#o .o###o.",
      "..oooo. .oooo.. ..oooo. ..oooo. ..oooo. ..o.... ..ooo.. .o...o. ..ooo.."}},
    {"jklmnopqr",
     {"....o.. .o..... ..oo... ....... ....... ....... ....... ....... .......",
      "...o#o. o#o.... .o##o.. ....... ....... ....... .oooo.. ..oooo. .......",
      "...oo.. o#o.o.. ..o#o.. .oo.o.. .oooo.. ..ooo.. o####o. .o####o .o.oo..",
      "..o##o. o#oo#o. ..o#o.. o##o#o. o####o. .o###o. o#ooo#o o#ooo#o o#o##o.",
      "...o#o. o###o.. ..o#o.. o#o#o#o o#ooo#o o#ooo#o o####o. .o####o o##oo#o",
      ".ooo#o. o#o#o.. ..o#oo. o#o#o#o o#o.o#o o#ooo#o o#ooo.. ..ooo#o o#o..o.",
      "o###o.. o#oo#o. ...o##o o#o#o#o o#o.o#o .o###o. o#o.... ....o#o o#o....",
      ".ooo... .o..o.. ....oo. .o.o.o. .o...o. ..ooo.. .o..... .....o. .o....."}},
    {"stuvwxyz",
     {"....... ..o.... ....... ....... ....... ....... ....... .......",
      "....... .o#o... ....... ....... ....... ....... .o...o. .......",
      "..oooo. .o#oo.. .o...o. .o...o. .o...o. .o..o.. o#o.o#o .oooo..",
      ".o####o o####o. o#o.o#o o#o.o#o o#ooo#o o#oo#o. o#ooo#o o####o.",
      "o##ooo. .o#oo.. o#o.o#o o#o.o#o o#o#o#o .o##o.. .o####o .oo#o..",
      ".ooo##o .o#oo.. o#ooo#o .o#o#o. o#o#o#o .o##o.. ..ooo#o .o#oo..",
      "o####o. ..o##o. .o####o ..o#o.. .o#o#o. o#oo#o. .o###o. o####o.",
      ".oooo.. ...oo.. ..oooo. ...o... ..o.o.. .o..o.. ..ooo.. .oooo.."}},
    {"ABCDEFGHI",
     {"..ooo.. .oooo.. ..oooo. .oooo.. .ooooo. .ooooo. ..oooo. .o...o. ..ooo..",
      ".o###o. o####o. .o####o o####o. o#####o o#####o .o####o o#o.o#o .o###o.",
      "o#ooo#o o#ooo#o o#oooo. o#ooo#o o#oooo. o#oooo. o#oooo. o#ooo#o ..o#o..",
      "o#ooo#o o####o. o#o.... o#o.o#o o####o. o####o. o#o.oo. o#####o ..o#o..",
      "o#####o o#ooo#o o#o.... o#o.o#o o#ooo.. o#ooo.. o#oo##o o#ooo#o ..o#o..",
      "o#ooo#o o#ooo#o o#oooo. o#ooo#o o#oooo. o#o.... o#ooo#o o#o.o#o ..o#o..",
      "o#o.o#o o####o. .o####o o####o. o#####o o#o.... .o####o o#o.o#o .o###o.",
      ".o...o. .oooo.. ..oooo. .oooo.. .ooooo. .o..... ..oooo. .o...o. ..ooo.."}},
    {"JKLMNOPQR",
     {"...ooo. .o...o. .o..... .o...o. .o...o. ..ooo.. .oooo.. ..ooo.. .oooo..",
      "..o###o o#o.o#o o#o.... o#o.o#o o#o.o#o .o###o. o####o. .o###o. o####o.",
      "...oo#o o#oo#o. o#o.... o##o##o o##oo#o o#ooo#o o#ooo#o o#ooo#o o#ooo#o",
      "....o#o o###o.. o#o.... o#o#o#o o#o#o#o o#o.o#o o#ooo#o o#ooo#o o#ooo#o",
      ".o..o#o o#o#o.. o#o.... o#o#o#o o#o#o#o o#o.o#o o####o. o#o#o#o o####o.",
      "o#ooo#o o#oo#o. o#oooo. o#ooo#o o#oo##o o#ooo#o o#ooo.. o#oo#o. o#oo#o.",
      ".o###o. o#o.o#o o#####o o#o.o#o o#o.o#o .o###o. o#o.... .o##o#o o#o.o#o",
      "..ooo.. .o...o. .ooooo. .o...o. .o...o. ..ooo.. .o..... ..oo.o. .o...o."}},
    {"STUVWXYZ",
     {"..oooo. .ooooo. .o...o. .o...o. .o...o. .o...o. .o...o. .ooooo.",
      ".o####o o#####o o#o.o#o o#o.o#o o#o.o#o o#o.o#o o#o.o#o o#####o",
      "o#oooo. .oo#oo. o#o.o#o o#o.o#o o#ooo#o .o#o#o. o#o.o#o .oooo#o",
      ".o###o. ..o#o.. o#o.o#o o#o.o#o o#o#o#o ..o#o.. .o#o#o. ...o#o.",
      "..ooo#o ..o#o.. o#o.o#o .o#o#o. o#o#o#o ..o#o.. ..o#o.. ..o#o..",
      ".oooo#o ..o#o.. o#ooo#o .o#o#o. o##o##o .o#o#o. ..o#o.. .o#ooo.",
      "o####o. ..o#o.. .o###o. ..o#o.. o#o.o#o o#o.o#o ..o#o.. o#####o",
      ".oooo.. ...o... ..ooo.. ...o... .o...o. .o...o. ...o... .ooooo."}},
};

constexpr uint8_t cell_value(char c) {
  switch (c) {
    case '.': return font_cell_clear;
    case 'o': return font_cell_outline;
    case '#': return font_cell_body;
  }
  // Reaching this throw while the constinit table is evaluated makes the initializer non-constant,
  // so a stray character fails the build.
  throw "glyph cell must be '.', 'o' or '#'";
}

constexpr auto build_glyphs() {
  // The array is zero-initialised and holds one byte more than the 80 records, for the terminating
  // zero.
  std::array<uint8_t, font_glyph_count * font_record_1x + 1> table{};
  size_t record = 0;
  for (const glyph_band& band : glyph_bands) {
    const size_t n = band.codes.size();
    for (std::string_view row : band.rows)
      if (row.size() != n * 8 - 1) throw "band row has the wrong length";
    for (size_t g = 0; g < n; ++g, ++record) {
      if (record >= static_cast<size_t>(font_glyph_count)) throw "too many glyphs";
      // For example, record 11, the double quote that opens the second band, starts at 11 * 57 =
      // 627: its code is at 627 and its cells at 628..683.
      const size_t base = record * font_record_1x;
      table[base] = static_cast<uint8_t>(band.codes[g]);
      for (size_t r = 0; r < 8; ++r) {
        // Glyph g occupies columns 8g..8g+6 and its separator sits at 8g+7; for g = 2 that is
        // columns 16..22 and a space at 23.
        if (g + 1 < n && band.rows[r][g * 8 + 7] != ' ') throw "glyphs of a band are separated by a space";
        // Cells are stored row-major, seven to a row, right after the code byte.
        for (size_t c = 0; c < 7; ++c) table[base + 1 + r * 7 + c] = cell_value(band.rows[r][g * 8 + c]);
      }
    }
  }
  if (record != static_cast<size_t>(font_glyph_count)) throw "too few glyphs";
  return table;  // the last byte stays zero: it ends the table
}

// Far enough outside any picture that moving by a line's or glyph's extent keeps it
// outside, and small enough that every sum below fits in 64 bits.
constexpr int64_t position_limit = int64_t{1} << 48;

int64_t saturate_position(int64_t v) { return std::clamp(v, -position_limit, position_limit); }

}  // namespace

// constinit forces build_glyphs to run at compile time, so the table exists before any code runs.
constinit const std::array<uint8_t, font_glyph_count * font_record_1x + 1> font_glyphs = build_glyphs();
std::array<uint8_t, font_glyph_count * font_record_2x> font_glyphs_2x{};
std::array<const uint8_t*, 128> glyph_ptr_1x{};
std::array<const uint8_t*, 128> glyph_ptr_2x{};

int font_init() {
  // The loop stops at the terminating zero. No record's code byte is zero, since every code in the
  // design is a printable character.
  for (int i = 0; font_glyphs[i * font_record_1x] != 0; ++i) {
    const uint8_t* src = &font_glyphs[i * font_record_1x];
    uint8_t* dst = &font_glyphs_2x[i * font_record_2x];
    dst[0] = src[0];
    for (int r = 0; r < 16; ++r)
      for (int c = 0; c < 14; ++c) dst[1 + r * 14 + c] = src[1 + (r / 2) * 7 + c / 2];
  }
  // The space record holds only clear cells, so a code without a glyph draws nothing but still
  // moves the pen.
  glyph_ptr_1x.fill(&font_glyphs[1]);
  glyph_ptr_2x.fill(&font_glyphs_2x[1]);
  for (int i = 0; i < font_glyph_count; ++i) {
    // Every code in the design is below 128, so it indexes the 128-entry tables directly.
    const uint8_t code = font_glyphs[i * font_record_1x];
    glyph_ptr_1x[code] = &font_glyphs[i * font_record_1x + 1];
    glyph_ptr_2x[code] = &font_glyphs_2x[i * font_record_2x + 1];
  }
  return 0;
}

void font_draw_line_at(uint8_t* luma, int64_t x, int64_t y, int32_t width, int32_t height, const uint8_t* text,
                       int32_t length, int32_t scale) {
  if (scale != 0 && scale != 1) return;
  if (length <= 0 || width <= 0 || height <= 0) return;
  x = saturate_position(x);
  y = saturate_position(y);
  const int64_t s = scale + 1;
  const int64_t advance = 6 * s, glyph_w = 7 * s, glyph_h = 8 * s;

  int64_t count = length;
  // With width 640, x 600, scale 0 and length 10, x becomes 600 - 60 = 540 and the pen ends at
  // 600.
  if (x > width / 2) x -= advance * count;  // right-aligned: the pen ends at x
  const int64_t x0 = std::max<int64_t>(x, 0);
  // Whole advances up to the edge; the alignment above and this cut count skipped bytes too.
  if (x0 + advance * count >= width) count = (width - x0 - 1) / advance;
  if (count <= 0) return;

  // Only the glyph rows inside the picture; the pen stays left of the right edge (the cut
  // sees to that), and only a glyph's overhang past the last advance can leave it.
  const int64_t r0 = std::max<int64_t>(0, -y);
  // When y is at or below height, r1 is 0 or negative and the line is skipped whole; a negative y
  // drops the glyph rows above row 0 through r0.
  const int64_t r1 = std::min<int64_t>(glyph_h, height - y);
  if (r0 >= r1) return;

  const auto& table = scale == 0 ? glyph_ptr_1x : glyph_ptr_2x;
  int64_t pen = x0;
  for (int64_t i = 0; i < count; ++i) {
    const uint8_t code = text[i];
    if (code >= 128) continue;  // skipped: the next character takes its place
    if (const uint8_t* cells = table[code]) {
      // Columns are cut at the right edge, so the overhang of a glyph placed near width is not
      // written.
      const int64_t c1 = std::min<int64_t>(glyph_w, width - pen);
      for (int64_t r = r0; r < r1; ++r) {
        // r starts at r0, so y + r is never negative, and pen is at least x0 >= 0, so the index
        // stays inside the plane.
        uint8_t* row = luma + (y + r) * width + pen;
        const uint8_t* cell = cells + r * glyph_w;
        for (int64_t c = 0; c < c1; ++c) {
          if (cell[c] == font_cell_outline)
            row[c] = 0;
          else if (cell[c] == font_cell_body)
            row[c] = 255;
        }
      }
    }
    pen += advance;
  }
}

int font_draw_text_at(uint8_t* luma, int64_t x, int64_t y, int32_t width, int32_t height, const char* text,
                      int32_t scale, int32_t from_bottom) {
  if (!text) return 0;
  y = saturate_position(y);
  // One row more than the glyph height, giving a blank row between lines; 18 rows at scale 1.
  const int64_t line_height = 9 * (int64_t{scale} + 1);
  // The break is the two characters backslash and n, not a newline character.
  static constexpr char line_break[] = "\\n";

  if (from_bottom) {
    int64_t breaks = 0;
    // The search resumes after the two characters found. For example, "a\\nb\\nc" has 2 breaks, so
    // with y 100 at scale 0 the first line starts at 82 and the last at 100.
    for (const char* p = strstr(text, line_break); p; p = strstr(p + 2, line_break)) ++breaks;
    y = saturate_position(y - breaks * line_height);
  }

  const char* line = text;
  for (;;) {
    const char* end = strstr(line, line_break);
    const size_t n = end ? static_cast<size_t>(end - line) : strlen(line);
    // Lines longer than INT32_MAX are cut to that length so they fit the int32_t parameter; the
    // right-edge cut shortens them far more anyway.
    const auto length = static_cast<int32_t>(std::min<size_t>(n, INT32_MAX));
    font_draw_line_at(luma, x, y, width, height, reinterpret_cast<const uint8_t*>(line), length, scale);
    if (!end) break;
    y = saturate_position(y + line_height);
    // The next line starts after both characters of the break.
    line = end + 2;
  }
  return 0;
}

void font_draw_line(uint8_t* luma, int32_t x, int32_t y, int32_t width, int32_t height, const uint8_t* text,
                    int32_t length, int32_t scale) {
  // The positions only widen to 64 bits, so these calls behave exactly like the 64-bit ones.
  font_draw_line_at(luma, x, y, width, height, text, length, scale);
}

int font_draw_text(uint8_t* luma, int32_t x, int32_t y, int32_t width, int32_t height, const char* text,
                   int32_t scale, int32_t from_bottom) {
  return font_draw_text_at(luma, x, y, width, height, text, scale, from_bottom);
}

}  // namespace stellwick
