/*
 * Checks the bitmap font against a separate painter. record_of and cell read glyph designs
 * straight from font_glyphs, and paint_glyph and paint_line build the expected picture from them.
 * Each test compares that picture with what font_init, font_draw_line or font_draw_text produce. A
 * record is one code byte followed by 7 x 8 cells, and the doubled table and lookups that
 * font_init builds are checked against these records, so the suite calls font_init once before any
 * test. guarded_picture's guards reveal any write outside the picture.
 */
#include "overlay/bitmap_font.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tests/overlay/guarded_picture.h"

namespace stellwick {
namespace {

using test::guarded_picture;

// The 80 codes in the order the table stores them; index 0 is the space, which codes without a
// record fall back on.
constexpr std::string_view glyph_order =
    " 0123456789\"/()@~#<>|,.:-+_'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Linear search matching the first byte of each font_record_1x-byte record; a code with no record
// gets record 0.
const uint8_t* record_of(uint8_t code) {
  for (int i = 0; i < font_glyph_count; ++i)
    if (font_glyphs[i * font_record_1x] == code) return &font_glyphs[i * font_record_1x];
  return &font_glyphs[0];  // no glyph of its own: the space
}

// Cells follow the code byte row by row, 7 to a row, so row 2 column 3 is byte 1 + 14 + 3 = 18.
uint8_t cell(const uint8_t* record, int r, int c) { return record[1 + r * 7 + c]; }

// The glyph of code painted with its top-left cell at (pen, y), straight from the 7 x 8
// designs, each cell a block of scale + 1 pixels square; pixels outside the picture dropped.
void paint_glyph(guarded_picture& pic, uint8_t code, int64_t pen, int64_t y, int scale) {
  // Each design cell becomes an s x s block: scale 1 gives a 14 x 16 glyph, scale 0 a 7 x 8 one.
  const int s = scale + 1;
  const uint8_t* rec = record_of(code);
  for (int r = 0; r < 8 * s; ++r)
    for (int c = 0; c < 7 * s; ++c) {
      const int64_t px = pen + c, py = y + r;
      if (px < 0 || py < 0 || px >= pic.width() || py >= pic.height()) continue;
      // Empty cells leave the pixel alone, so where neighbouring glyphs overlap, a later glyph
      // overwrites only with its stroke or outline.
      const uint8_t v = cell(rec, r / s, c / s);
      if (v == font_cell_outline) pic.luma(px, py) = 0;
      if (v == font_cell_body) pic.luma(px, py) = 255;
    }
}

// The text's bytes below 128, in order, painted at the given pens (one pen a glyph).
void paint_line(guarded_picture& pic, const std::string& text, const std::vector<int>& pens, int64_t y,
                int scale) {
  size_t next = 0;
  for (unsigned char ch : text) {
    // High bytes use up no pen; the cases list pens only for the glyphs they expect drawn.
    if (ch >= 128) continue;
    if (next == pens.size()) break;
    paint_glyph(pic, ch, pens[next++], y, scale);
  }
  // A case listing more pens than drawable bytes is itself wrong, so it fails here rather than
  // painting fewer glyphs.
  ASSERT_EQ(next, pens.size()) << "more pens than glyphs";
}

class BitmapFont : public ::testing::Test {
 protected:
  // Runs once before the suite: the doubled glyphs and both lookup tables checked below exist only
  // after font_init.
  static void SetUpTestSuite() { font_init(); }
};

// ---- the glyph table ----

std::vector<std::string> design(uint8_t code) {
  // Renders a glyph as 8 strings of 7, showing cell values 0, 1 and 2 as '.', 'o' and '#'.
  const uint8_t* rec = record_of(code);
  std::vector<std::string> rows;
  for (int r = 0; r < 8; ++r) {
    std::string row;
    for (int c = 0; c < 7; ++c) row += ".o#"[cell(rec, r, c)];
    rows.push_back(row);
  }
  return rows;
}

TEST_F(BitmapFont, TableHoldsEightyRecordsInOrderThenAZeroByte) {
  ASSERT_EQ(glyph_order.size(), 80u);
  for (int i = 0; i < font_glyph_count; ++i) {
    EXPECT_EQ(font_glyphs[i * font_record_1x], static_cast<uint8_t>(glyph_order[i])) << "record " << i;
    // Every cell holds one of the three values design can show.
    for (int k = 1; k < font_record_1x; ++k) EXPECT_LE(font_glyphs[i * font_record_1x + k], 2) << "record " << i;
  }
  EXPECT_EQ(font_glyphs.back(), 0);
  // 80 records of 57 bytes (code plus 56 cells) and the trailing zero: 4561 bytes.
  EXPECT_EQ(font_glyphs.size(), 80u * 57 + 1);
}

TEST_F(BitmapFont, ShownDesignsCellForCell) {
  EXPECT_EQ(design('0'), (std::vector<std::string>{"..ooo..", ".o###o.", "o#oo##o", "o#o#o#o", "o#o#o#o",
                                                   "o##oo#o", ".o###o.", "..ooo.."}));
  EXPECT_EQ(design(':'), (std::vector<std::string>{"..oo...", ".o##o..", ".o##o..", "..oo...", "..oo...",
                                                   ".o##o..", ".o##o..", "..oo..."}));
  EXPECT_EQ(design('E'), (std::vector<std::string>{".ooooo.", "o#####o", "o#oooo.", "o####o.", "o#ooo..",
                                                   "o#oooo.", "o#####o", ".ooooo."}));
  EXPECT_EQ(design(' '), std::vector<std::string>(8, "......."));
}

// Every body stroke is enclosed by its outline inside the grid, and the outline is only
// that: each outline cell touches the body.
TEST_F(BitmapFont, EveryStrokeIsEnclosedByAOneCellOutline) {
  // The space is skipped: it has no body and would fail the body count.
  for (char code : glyph_order.substr(1)) {
    const uint8_t* rec = record_of(code);
    // Positions off the grid read as -1, so a body cell on the grid's edge fails: every outline
    // must fit inside the 7 x 8 cells.
    auto at = [&](int r, int c) { return r < 0 || r >= 8 || c < 0 || c >= 7 ? -1 : cell(rec, r, c); };
    int body = 0;
    for (int r = 0; r < 8; ++r)
      for (int c = 0; c < 7; ++c) {
        const int n[4] = {at(r - 1, c), at(r + 1, c), at(r, c - 1), at(r, c + 1)};
        if (at(r, c) == font_cell_body) {
          ++body;
          for (int v : n) EXPECT_TRUE(v == font_cell_body || v == font_cell_outline) << code << " row " << r << " col " << c;
        } else if (at(r, c) == font_cell_outline) {
          bool touches = false;
          for (int v : n) touches |= v == font_cell_body;
          EXPECT_TRUE(touches) << code << " stray outline at row " << r << " col " << c;
        }
      }
    EXPECT_GT(body, 0) << code;
  }
}

TEST_F(BitmapFont, InitBuildsDoubledGlyphsAndLookups) {
  for (int i = 0; i < font_glyph_count; ++i) {
    const uint8_t* one = &font_glyphs[i * font_record_1x];
    const uint8_t* two = &font_glyphs_2x[i * font_record_2x];
    // Doubled records keep the code byte and stretch each cell to 2 x 2, so 2x cell (5, 9) comes
    // from 1x cell (2, 4).
    ASSERT_EQ(two[0], one[0]);
    for (int r = 0; r < 16; ++r)
      for (int c = 0; c < 14; ++c) ASSERT_EQ(two[1 + r * 14 + c], one[1 + (r / 2) * 7 + c / 2]) << i;
    // Lookups point past the code byte, at the first cell.
    EXPECT_EQ(glyph_ptr_1x[one[0]], one + 1);
    EXPECT_EQ(glyph_ptr_2x[one[0]], two + 1);
  }
  // None of these codes has a record, so both lookups send them to the space's cells.
  for (int code : {0, 0x01, 0x1F, 0x21, 0x24, 0x3F, 0x5C, 0x60, 0x7B, 0x7D, 0x7F}) {
    EXPECT_EQ(glyph_ptr_1x[code], &font_glyphs[1]) << code;
    EXPECT_EQ(glyph_ptr_2x[code], &font_glyphs_2x[1]) << code;
  }
}

// ---- lines ----

struct line_case {
  const char* name;
  std::string text;
  int32_t x, y, width, height, scale;
  std::vector<int> pens;       // where each drawn glyph starts
  // -1 leaves the covered columns unchecked.
  int first_col = -1, last_col = -1;  // the columns the line covers, where stated
};

std::vector<int> pens_from(int start, int step, int count) {
  std::vector<int> v;
  for (int i = 0; i < count; ++i) v.push_back(start + step * i);
  return v;
}

std::string digits(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>('0' + i % 10);
  return s;
}

TEST_F(BitmapFont, LinesLandWhereAlignmentClampAndCutPutThem) {
  // At scale 1 a glyph is 14 wide with a 12-pixel advance; at scale 0 it is 7 wide with a 6-pixel
  // advance. A start right of half the width ends the line there: 600 - 4 * 12 = 552, while 352 of
  // 704 stays left-aligned. Right alignment counts every byte, so A, 0xC3, B starts at 400 - 3 * 6
  // = 382 though only two glyphs show. A start below 0 clamps to 0, as 400 - 40 * 12 does.
  const line_case cases[] = {
      {"left at 10", "0:00", 10, 4, 704, 40, 1, {10, 22, 34, 46}, 10, 59},
      {"right of half", "0:00", 600, 4, 704, 40, 1, {552, 564, 576, 588}, 552, 601},
      {"exactly half", "0:00", 352, 4, 704, 40, 1, {352, 364, 376, 388}},
      {"ten right-aligned", "ABCDEFGHIJ", 400, 4, 704, 40, 1, pens_from(280, 12, 10)},
      {"forty clamped", digits(40), 400, 4, 704, 40, 1, pens_from(0, 12, 40), 0, 481},
      {"cut to four", "ABCDE", 40, 4, 100, 40, 1, {40, 52, 64, 76}},
      {"four fit", "ABCD", 40, 4, 100, 40, 1, {40, 52, 64, 76}},
      {"start past edge", "0:00", 800, 4, 704, 40, 1, {}},
      {"start one advance before edge", "0:00", 740, 4, 704, 40, 1, {}},
      {"overhang past right edge", "0:00", 739, 4, 704, 40, 1, {691}, 691, 703},
      {"scale 0 fits", "ABCDEFGH", 0, 4, 50, 20, 0, pens_from(0, 6, 8), 0, 48},
      {"scale 0 cut", "ABCDEFGH", 0, 4, 48, 20, 0, pens_from(0, 6, 7)},
      {"skipped byte", "A\xC3" "B", 10, 4, 704, 40, 0, {10, 16}},
      {"skipped byte right-aligned", "A\xC3" "B", 400, 4, 704, 40, 0, {382, 388}, 382, 394},
      {"glyph-less codes advance", "A!\\\x7F" "B", 10, 4, 704, 40, 1, {10, 22, 34, 46, 58}},
      {"control code advances", "A\x01" "B", 10, 4, 704, 40, 0, {10, 16, 22}},
      {"top edge", "AB", 0, -5, 64, 20, 1, {0, 12}},
      {"bottom edge", "AB", 0, 17, 64, 20, 1, {0, 12}},
      {"wholly above", "AB", 0, -16, 64, 20, 1, {}},
      {"wholly below", "AB", 0, 20, 64, 20, 1, {}},
      {"x INT_MIN clamps", "AB", INT_MIN, 4, 64, 20, 1, {0, 12}},
      {"x INT_MAX", "AB", INT_MAX, 4, 64, 20, 1, {}},
      {"y INT_MIN", "AB", 0, INT_MIN, 64, 20, 1, {}},
      {"y INT_MAX", "AB", 0, INT_MAX, 64, 20, 1, {}},
  };
  // A glyph appears only while its pen plus one advance stays below the width: 691 + 12 = 703
  // draws, clipped at column 703, while 692 + 12 = 704 draws nothing and 88 + 12 = 100 cuts the
  // fifth of ABCDE. Vertically, a 16-row glyph at y -5 or 17 keeps its rows inside the picture,
  // while at -16 or 20 none remain.
  for (const line_case& t : cases) {
    SCOPED_TRACE(t.name);
    // Both pictures start alike, so any pixel the drawer writes that paint_line does not shows in
    // difference.
    guarded_picture got(t.width, t.height), want(t.width, t.height);
    font_draw_line(got.data(), t.x, t.y, t.width, t.height, reinterpret_cast<const uint8_t*>(t.text.data()),
                   static_cast<int32_t>(t.text.size()), t.scale);
    paint_line(want, t.text, t.pens, t.y, t.scale);
    EXPECT_EQ(got.difference(want), "");  // chroma included: only luma changes
    EXPECT_TRUE(got.guards_intact());
    if (t.first_col >= 0) {
      int lo = INT_MAX, hi = -1;
      for (int y = 0; y < t.height; ++y)
        for (int x = 0; x < t.width; ++x)
          if (got.luma(x, y) != 128) lo = std::min(lo, x), hi = std::max(hi, x);
      EXPECT_EQ(lo, t.first_col);
      EXPECT_EQ(hi, t.last_col);
    }
  }
}

TEST_F(BitmapFont, NothingDrawnForEmptyLengthOrUnknownScale) {
  guarded_picture pic(64, 20), untouched(64, 20);
  const uint8_t text[] = "AB";
  // Zero or negative lengths, and scales other than 0 and 1, leave the picture as it was.
  font_draw_line(pic.data(), 0, 0, 64, 20, text, 0, 1);
  font_draw_line(pic.data(), 0, 0, 64, 20, text, -5, 1);
  font_draw_line(pic.data(), 0, 0, 64, 20, text, 2, 2);
  font_draw_line(pic.data(), 0, 0, 64, 20, text, 2, -1);
  EXPECT_EQ(pic.difference(untouched), "");
}

// ---- texts ----

struct text_case {
  const char* name;
  std::string text;
  int32_t y, scale, from_bottom;
  std::vector<std::pair<std::string, int>> lines;  // each drawn line and its top row
};

TEST_F(BitmapFont, TextLinesStackFromTopOrBottom) {
  std::string many;
  std::vector<std::pair<std::string, int>> many_lines;
  for (int i = 0; i < 100; ++i) {
    many += (i ? "\\n" : "") + std::to_string(i % 10);
    many_lines.emplace_back(std::to_string(i % 10), 20 - (99 - i) * 18);
  }
  // Texts break lines with the two bytes backslash and n. Lines sit glyph height plus one apart:
  // 18 rows at scale 1, 9 at scale 0. From the bottom, y is the last line's top, so three lines at
  // 100 start at 100 - 2 * 18 = 64. A trailing break adds an empty last line, pushing AB and CD up
  // one line. In A, backslash, backslash, n, B the first backslash is drawn and the second starts
  // the break.
  const text_case cases[] = {
      {"three from the top", "AB\\nCD\\nEF", 100, 1, 0, {{"AB", 100}, {"CD", 118}, {"EF", 136}}},
      {"three from the bottom", "AB\\nCD\\nEF", 100, 1, 1, {{"AB", 64}, {"CD", 82}, {"EF", 100}}},
      {"trailing break counts", "AB\\nCD\\n", 100, 1, 1, {{"AB", 64}, {"CD", 82}}},
      {"empty line keeps its height", "AB\\n\\nEF", 10, 0, 0, {{"AB", 10}, {"EF", 28}}},
      {"pair after a lone backslash", "A\\\\nB", 10, 0, 0, {{"A\\", 10}, {"B", 19}}},
      {"more lines than fit above", many, 20, 1, 1, many_lines},
      {"lines running off the bottom", "A\\nB\\nC\\nD\\nE\\nF\\nG\\nH\\nI\\nJ\\nK\\nL", 150, 1, 0,
       {{"A", 150}, {"B", 168}, {"C", 186}, {"D", 204}}},
  };
  for (const text_case& t : cases) {
    SCOPED_TRACE(t.name);
    guarded_picture got(120, 200), want(120, 200);
    EXPECT_EQ(font_draw_text(got.data(), 6, t.y, 120, 200, t.text.c_str(), t.scale, t.from_bottom), 0);
    for (const auto& [line, y] : t.lines)
      paint_line(want, line, pens_from(6, 6 * (t.scale + 1), static_cast<int>(line.size())), y, t.scale);
    EXPECT_EQ(got.difference(want), "");
    EXPECT_TRUE(got.guards_intact());
  }
}

// Positions from a record are hostile: whatever they are, nothing outside the picture
// changes.
TEST_F(BitmapFont, HostilePositionsNeverWriteOutsideThePicture) {
  // An odd-sized picture, with x and y around zero, the edges, half the width and both ends of the
  // int32 range.
  const int w = 33, h = 17;
  const int64_t xs[] = {INT_MIN, INT_MIN + 1, -0x40000000, -1073741825, -100, -14, -1, 0, 1, w / 2, w / 2 + 1,
                        w - 14, w - 13, w - 12, w - 7, w - 1, w, 0x3FFFFFFF, 0x40000000, INT_MAX - 1, INT_MAX};
  const int64_t ys[] = {INT_MIN, -0x40000000, -17, -16, -15, -1, 0, 1, h - 16, h - 8, h - 1, h, 0x40000000, INT_MAX};
  const char* texts[] = {"0:00", "W", "MMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMM",
                         "A\\nB\\nC\\nD\\nE\\nF\\nG\\nH\\nI", "\xFF\xFEM\\n\\nM"};
  for (int scale : {0, 1})
    for (int from_bottom : {0, 1})
      for (const char* text : texts) {
        guarded_picture pic(w, h);
        for (int64_t x : xs)
          for (int64_t y : ys)
            font_draw_text(pic.data(), static_cast<int32_t>(x), static_cast<int32_t>(y), w, h, text, scale,
                           from_bottom);
        EXPECT_TRUE(pic.guards_intact()) << text << " scale " << scale << " from_bottom " << from_bottom;
      }
}

}  // namespace
}  // namespace stellwick
