/*
 * Tests three parts of the status overlay. parse_status_string splits a status field into two
 * texts, two colours and a zero-padded working copy. fill_box_yuv turns hex colours into YCbCr
 * over an inclusive box, and draw_status_boxes places two stacked boxes with their texts. Drawing
 * goes into a guarded_picture, so writes outside the picture change guard bytes, and placement is
 * checked against a picture rebuilt from fill_box_yuv and font_draw_text calls.
 */
#include "overlay/status_boxes.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <set>
#include <string>

#include "overlay/bitmap_font.h"
#include "tests/overlay/guarded_picture.h"

namespace stellwick {
namespace {

using test::guarded_picture;

struct parsed {
  char work[32], text1[6], text2[6], colour2[7], colour1[7];
};

parsed parse(const char* status) {
  parsed p;
  // The non-zero prefill exposes any byte the parser leaves unwritten.
  memset(&p, 0x5A, sizeof p);
  parse_status_string(status, p.work, p.text1, p.text2, p.colour2, p.colour1);
  return p;
}

TEST(StatusString, SplitsIntoTextsAndColours) {
  struct row {
    const char* status;
    const char *text1, *colour1, *text2, *colour2, *work;
  };
  // Too long for work: the expected work is its first 31 bytes, which leaves text2 only "A".
  const std::string forty = "G-" + std::string(25, '1') + "~Y-ABCDEFGHIJK";  // 40 bytes
  // The rows show the rules. A missing status gives the default work "G-0:00~G-0:00", and a
  // missing text reads ERROR in red. Uppercase G and Y give green and yellow, lowercase gives red,
  // and texts stop at five characters.
  const row rows[] = {
      {nullptr, "ERROR", "FF0000", "ERROR", "FF0000", "G-0:00~G-0:00"},
      {"G-0:00~G-0:00", "0:00", "00FF00", "0:00", "00FF00", "G-0:00~G-0:00"},
      {"", "ERROR", "FF0000", "ERROR", "FF0000", ""},
      {"Y", "ERROR", "FFFF00", "ERROR", "FF0000", "Y"},
      {"Y-AB", "AB", "FFFF00", "ERROR", "FF0000", "Y-AB"},
      {"g-1~y-2", "1", "FF0000", "2", "FF0000", "g-1~y-2"},
      {"R-123456~G-7", "12345", "FF0000", "7", "00FF00", "R-123456~G-7"},
      {"Green-OK~Yes-1", "OK", "00FF00", "1", "FFFF00", "Green-OK~Yes-1"},
      {"G-12-3~G-4", "12-3", "00FF00", "4", "00FF00", "G-12-3~G-4"},
      {"--G-1", "1", "00FF00", "ERROR", "FF0000", "--G-1"},
      {"G~x-AB~Y-C", "AB", "00FF00", "C", "FFFF00", "G~x-AB~Y-C"},  // a tilde inside a colour part
      {"~~~", "ERROR", "FF0000", "ERROR", "FF0000", "~~~"},  // one colour token, "~~~": not G or Y
      {forty.c_str(), "11111", "00FF00", "A", "FFFF00", "G-1111111111111111111111111~Y-A"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.status ? r.status : "(none)");
    const parsed p = parse(r.status);
    EXPECT_STREQ(p.text1, r.text1);
    EXPECT_STREQ(p.colour1, r.colour1);
    EXPECT_STREQ(p.text2, r.text2);
    EXPECT_STREQ(p.colour2, r.colour2);
    EXPECT_STREQ(p.work, r.work);
    // work must be zero-padded to its last byte.
    for (size_t i = strlen(p.work); i < sizeof p.work; ++i) EXPECT_EQ(p.work[i], 0) << "work byte " << i;
  }
}

// A status field that fills its 32 bytes has no terminator: only 31 of them are read.
TEST(StatusString, ReadsAtMostThirtyOneBytesOfAnUnterminatedField) {
  // The field is exactly 31 bytes with no terminator, so the expected results hold only if parsing
  // stops after 31.
  char field[31];
  memset(field, 'Y', sizeof field);
  field[1] = '-';
  const parsed p = parse(field);
  EXPECT_EQ(strlen(p.work), 31u);
  EXPECT_STREQ(p.text1, "YYYYY");
  EXPECT_STREQ(p.colour1, "FFFF00");
}

// ---- colours and addressing ----

struct yuv {
  int y, cb, cr;
  bool operator==(const yuv&) const = default;
};

// The inclusive box (0, 0) to (1, 1) covers all four pixels and the one chroma sample; reading
// luma (1, 1) checks that the far corner is painted.
yuv painted(const char* colour, bool full_range = false) {
  guarded_picture pic(2, 2);
  fill_box_yuv(pic.data(), 2, 2, 0, 0, 1, 1, colour, full_range);
  return {pic.luma(1, 1), pic.cb(0, 0), pic.cr(0, 0)};
}

TEST(FillBox, ConvertsColoursToStudioRangeYCbCr) {
  // The values fit BT.601 weights in studio range: green luma is 16 + 219 × 0.587 ≈ 145.
  EXPECT_EQ(painted("00FF00"), (yuv{145, 54, 34}));
  EXPECT_EQ(painted("FFFF00"), (yuv{210, 16, 146}));
  EXPECT_EQ(painted("FF0000"), (yuv{81, 90, 240}));
  EXPECT_EQ(painted("000000"), (yuv{16, 128, 128}));
  EXPECT_EQ(painted("FFFFFF"), (yuv{235, 128, 128}));
  EXPECT_EQ(painted("0000ff"), (yuv{41, 240, 110}));
}

// A full-range picture's boxes span its range: the same colours as a player shows them.
TEST(FillBox, ConvertsColoursToFullRangeYCbCrForFullRangePictures) {
  // In full range the same green luma is 255 × 0.587 ≈ 150.
  EXPECT_EQ(painted("00FF00", true), (yuv{150, 44, 21}));
  EXPECT_EQ(painted("FFFF00", true), (yuv{226, 1, 149}));
  EXPECT_EQ(painted("FF0000", true), (yuv{76, 85, 255}));
  EXPECT_EQ(painted("000000", true), (yuv{0, 128, 128}));
  EXPECT_EQ(painted("FFFFFF", true), (yuv{255, 128, 128}));
}

std::set<size_t> changed_bytes(const guarded_picture& pic, uint8_t luma, uint8_t chroma) {
  std::set<size_t> out;
  const size_t luma_size = static_cast<size_t>(pic.width()) * pic.height();
  for (size_t i = 0; i < pic.size(); ++i)
    if (pic.data()[i] != (i < luma_size ? luma : chroma)) out.insert(i);
  return out;
}

TEST(FillBox, WritesExactlyThePixelsAndTheirChromaSamples) {
  struct row {
    const char* name;
    int w, h, x0, y0, x1, y1;
    std::set<size_t> bytes;
  };
  // Corners are inclusive: (4, 2) to (5, 3) in 16 × 8 writes luma 36, 37, 52 and 53, and chroma
  // sample (2, 1) at Cb 128 + 8 + 2 = 138 and Cr 138 + 32 = 170. Reversed corners draw nothing.
  const row rows[] = {
      // 16 x 8: Cb plane at 128, Cr plane 32 bytes later
      {"16x8 two by two", 16, 8, 4, 2, 5, 3, {36, 37, 52, 53, 138, 170}},
      {"16x8 one pixel", 16, 8, 5, 3, 5, 3, {53, 138, 170}},
      {"y0 below y1", 16, 8, 4, 3, 5, 2, {}},
      {"x0 right of x1", 16, 8, 5, 2, 4, 3, {}},
      // 15 x 7: chroma planes of 8 x 4, Cb at 105, Cr at 137
      {"odd size bottom-right corner", 15, 7, 13, 5, 14, 6, {88, 89, 103, 104, 105 + 16 + 6, 105 + 16 + 7,
                                                            105 + 24 + 6, 105 + 24 + 7, 137 + 16 + 6,
                                                            137 + 16 + 7, 137 + 24 + 6, 137 + 24 + 7}},
      {"clipped at every edge", 3, 3, -5, -5, 100, 100, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
      {"wholly outside", 16, 8, 16, 0, 20, 7, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    guarded_picture pic(r.w, r.h, 128, 100);
    fill_box_yuv(pic.data(), r.w, r.h, r.x0, r.y0, r.x1, r.y1, "00FF00");
    EXPECT_EQ(changed_bytes(pic, 128, 100), r.bytes);
    EXPECT_TRUE(pic.guards_intact());
  }
  EXPECT_EQ(yuv420_flat_size(16, 8), 192);
  EXPECT_EQ(yuv420_flat_size(15, 7), 169);
  EXPECT_EQ(yuv420_flat_size(0, 7), 0);
}

// ---- the boxes ----

class StatusBoxes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { font_init(); }
};

// The boxes as their parts: two fills and two texts at the stated positions.
struct placed {
  int x, y;  // top-left of the upper box
  int right;  // right column of both boxes
};

void compose(guarded_picture& pic, const placed& at, const parsed& p) {
  const int w = pic.width(), h = pic.height();
  // The lower box starts on the upper box's last row, y + 20, so painting it second gives that row
  // the lower colour.
  fill_box_yuv(pic.data(), w, h, at.x, at.y, at.right, at.y + 20, p.colour1);
  font_draw_text(pic.data(), at.x + 1, at.y + 1, w, h, p.text1, 1, 0);
  fill_box_yuv(pic.data(), w, h, at.x, at.y + 20, at.right, at.y + 40, p.colour2);
  font_draw_text(pic.data(), at.x + 1, at.y + 21, w, h, p.text2, 1, 0);
}

TEST_F(StatusBoxes, PlacesBoxesAndTextsFromThePosition) {
  struct row {
    const char* name;
    const char* status;
    int32_t x_loc, y_loc;
    placed at;
  };
  // The expected right columns fit x + 14 × (characters in text2) + 4, for example 20 + 56 + 4 =
  // 80, even when text1 is longer. Locations are doubled: (10, 20) gives (20, 40).
  const row rows[] = {
      {"four characters", "G-0:00~Y-0:00", 10, 20, {20, 40, 80}},
      {"from the right and bottom", "G-0:00~Y-0:00", -30, -30, {584, 360, 644}},
      {"five characters", "", 10, 20, {20, 40, 94}},
      {"one character, long upper text", "R-123456~G-7", 10, 20, {20, 40, 38}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const parsed p = parse(r.status);
    guarded_picture got(704, 480), want(704, 480);
    draw_status_boxes(got.data(), r.x_loc, r.y_loc, 704, 480, p.text2, p.text1, p.colour2, p.colour1);
    compose(want, r.at, p);
    EXPECT_EQ(got.difference(want), "");
    EXPECT_TRUE(got.guards_intact());
  }
}

TEST_F(StatusBoxes, LowerBoxPaintsOverTheUpperBoxsLastRow) {
  const parsed p = parse("G-0:00~Y-0:00");
  guarded_picture pic(704, 480);
  draw_status_boxes(pic.data(), 10, 20, 704, 480, p.text2, p.text1, p.colour2, p.colour1);
  // With the boxes at (20, 40), chroma sample column 10 covers pixel columns 20 and 21, inside
  // both boxes.
  EXPECT_EQ(pic.cb(10, 20), 54);   // rows 40 and 41: green
  EXPECT_EQ(pic.cb(10, 29), 54);   // rows 58 and 59: green
  EXPECT_EQ(pic.cb(10, 30), 16);   // rows 60 and 61: yellow
  // Sample column 40 covers pixels 80 and 81; pixel 80 alone being inside is enough to paint it.
  EXPECT_EQ(pic.cb(40, 40), 16);   // row 80, column 80: yellow
  EXPECT_EQ(pic.cb(41, 40), 100);  // beyond the right column
  // Column 20 lies left of the texts, which start at 21, so its luma shows only the fills.
  EXPECT_EQ(pic.luma(20, 59), 145);
  EXPECT_EQ(pic.luma(20, 60), 210);
  EXPECT_EQ(pic.luma(20, 80), 210);
  EXPECT_EQ(pic.luma(20, 81), 128);
}

TEST_F(StatusBoxes, RightAlignedTextStandsLeftOfItsBox) {
  const parsed p = parse("G-0:00~G-0:00");
  guarded_picture pic(704, 480);
  draw_status_boxes(pic.data(), -30, -30, 704, 480, p.text2, p.text1, p.colour2, p.colour1);
  int lo = INT_MAX, hi = -1;
  // Only columns left of the box's left column 584 are scanned, in the rows just below its top row
  // 360, so any changed luma there is text.
  for (int y = 361; y <= 376; ++y)
    for (int x = 0; x < 584; ++x)
      if (pic.luma(x, y) != 128) lo = std::min(lo, x), hi = std::max(hi, x);
  EXPECT_EQ(lo, 537);
  EXPECT_EQ(hi, 583);  // and on into the box, up to column 586
}

TEST_F(StatusBoxes, OddSizedPictureGetsItsChromaRight) {
  const parsed p = parse("Y-1~Y-1");
  guarded_picture pic(37, 45);
  // Columns 18..36 and rows 4..44: both reach the odd edges, whose chroma samples are
  // the last of each row and column.
  draw_status_boxes(pic.data(), 9, 2, 37, 45, p.text2, p.text1, p.colour2, p.colour1);
  // The boxes start at column 18 and row 4, which is chroma (9, 2). The picture's 19 × 23 chroma
  // samples end in a column and a row that each cover one pixel, and those samples must still be
  // yellow.
  for (int cy = 0; cy < 23; ++cy)
    for (int cx = 0; cx < 19; ++cx) {
      const bool inside = cx >= 9 && cy >= 2;
      EXPECT_EQ(pic.cb(cx, cy), inside ? 16 : 100) << cx << "," << cy;
      EXPECT_EQ(pic.cr(cx, cy), inside ? 146 : 100) << cx << "," << cy;
    }
  EXPECT_TRUE(pic.guards_intact());
}

// Positions come from the record: nothing outside the picture is ever written, and what
// lies inside is drawn as the parts place it.
TEST_F(StatusBoxes, HostilePositionsStayInsideThePicture) {
  // Near ±0x40000000, doubling a location reaches the ends of the 32-bit range, so values on
  // either side of that point join the extremes.
  const int32_t locs[] = {INT_MIN, INT_MIN + 1, -0x40000001, -0x40000000, -0x3FFFFFFF, -100, -11, -10, -1, 0, 1,
                          7, 8, 9, 16, 17, 0x3FFFFFFF, 0x40000000, 0x40000005, 0x7FFFFFFE, INT_MAX};
  for (const char* status : {"G-0:00~G-0:00", "", "R-12345~G-7", "Y-A~Y-BBBBB"})
    for (auto [w, h] : {std::pair{35, 33}, std::pair{36, 34}, std::pair{1, 1}}) {
      const parsed p = parse(status);
      guarded_picture pic(w, h);
      for (int32_t x : locs)
        for (int32_t y : locs) draw_status_boxes(pic.data(), x, y, w, h, p.text2, p.text1, p.colour2, p.colour1);
      EXPECT_TRUE(pic.guards_intact()) << status << " " << w << "x" << h;
    }
}

TEST_F(StatusBoxes, PositionsPastThe32BitRangeLandOutside) {
  const parsed p = parse("G-0:00~G-0:00");
  struct row {
    int32_t x_loc, y_loc;
  } rows[] = {{0x40000005, 10}, {10, 0x40000005}, {INT_MAX, 10}, {10, INT_MAX}, {10, INT_MIN}, {10, -0x40000001}};
  for (const row& r : rows) {
    guarded_picture pic(704, 480), untouched(704, 480);
    draw_status_boxes(pic.data(), r.x_loc, r.y_loc, 704, 480, p.text2, p.text1, p.colour2, p.colour1);
    EXPECT_EQ(pic.difference(untouched), "") << r.x_loc << ", " << r.y_loc;
  }
}

}  // namespace
}  // namespace stellwick
