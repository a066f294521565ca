#include "overlay/status_boxes.h"

#include <algorithm>
#include <cstring>

#include "common/portability.h"
#include "overlay/bitmap_font.h"

namespace stellwick {

namespace {

constexpr const char* colour_green = "00FF00";
constexpr const char* colour_yellow = "FFFF00";
constexpr const char* colour_red = "FF0000";

// Only the first character of a colour part counts, case-sensitively.
void set_colour(char* colour, char letter) {
  const char* text = letter == 'G' ? colour_green : letter == 'Y' ? colour_yellow : colour_red;
  memcpy(colour, text, 7);
}

void set_text(char* out, const char* token) {
  const size_t n = strnlen(token, 5);
  memcpy(out, token, n);
  out[n] = '\0';
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// One channel of RRGGBB: up to two hexadecimal digits; a missing channel reads as 0.
int32_t read_channel(const char* colour, size_t length, size_t at) {
  int32_t value = 0;
  for (size_t i = at; i < at + 2 && i < length; ++i) {
    const int d = hex_digit(colour[i]);
    if (d < 0) break;
    value = value * 16 + d;
  }
  return value;
}

struct yuv {
  uint8_t y, cb, cr;
};

// Studio-range BT.601 in 13-bit fixed point; the offsets carry half a unit so that the
// shift rounds to nearest.
yuv colour_to_yuv(const char* colour) {
  const size_t length = strnlen(colour, 6);
  const int32_t r = read_channel(colour, length, 0);
  const int32_t g = read_channel(colour, length, 2);
  const int32_t b = read_channel(colour, length, 4);

  int32_t s = 2104 * r + 4130 * g + 802 * b + 135168;
  int32_t y = s > 1933311 ? 235 : s >> 13;
  if (y < 16) y = 16;

  s = -1214 * r - 2384 * g + 3598 * b + 1052672;
  int32_t cb = s > 1974271 ? 240 : s >> 13;
  if (cb < 0) cb = 0;

  s = 3598 * r - 3013 * g - 585 * b + 1052672;
  int32_t cr = s > 1974271 ? 240 : s >> 13;
  if (cr < 0) cr = 0;

  return {static_cast<uint8_t>(y), static_cast<uint8_t>(cb), static_cast<uint8_t>(cr)};
}

uint8_t clamp_sample(int32_t s) { return static_cast<uint8_t>(std::clamp(s >> 13, 0, 255)); }

// Full-range BT.601, as JPEG and full-range streams take it, in the same fixed point.
yuv colour_to_full_range_yuv(const char* colour) {
  const size_t length = strnlen(colour, 6);
  const int32_t r = read_channel(colour, length, 0);
  const int32_t g = read_channel(colour, length, 2);
  const int32_t b = read_channel(colour, length, 4);
  return {clamp_sample(2449 * r + 4809 * g + 934 * b + 4096),
          clamp_sample(-1382 * r - 2714 * g + 4096 * b + 1052672),
          clamp_sample(4096 * r - 3430 * g - 666 * b + 1052672)};
}

// The rectangle clipped to the picture; each plane gets one fill per row it touches.
void fill_clipped(uint8_t* picture, int32_t width, int32_t height, int64_t x0, int64_t y0, int64_t x1, int64_t y1,
                  const char* colour, bool full_range) {
  if (width <= 0 || height <= 0) return;
  x0 = std::max<int64_t>(x0, 0);
  y0 = std::max<int64_t>(y0, 0);
  x1 = std::min<int64_t>(x1, width - 1);
  y1 = std::min<int64_t>(y1, height - 1);
  if (x0 > x1 || y0 > y1) return;

  const yuv c = full_range ? colour_to_full_range_yuv(colour) : colour_to_yuv(colour);
  const int64_t w = width, h = height;
  for (int64_t y = y0; y <= y1; ++y) memset(picture + y * w + x0, c.y, x1 - x0 + 1);

  const int64_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  uint8_t* cb_plane = picture + w * h;
  uint8_t* cr_plane = cb_plane + cw * ch;
  for (int64_t y = y0 / 2; y <= y1 / 2; ++y) {
    memset(cb_plane + y * cw + x0 / 2, c.cb, x1 / 2 - x0 / 2 + 1);
    memset(cr_plane + y * cw + x0 / 2, c.cr, x1 / 2 - x0 / 2 + 1);
  }
}

// A position from the record: twice the value, or with bit 30 set, counted from the far
// edge at four times the value. 64 bits, so hostile values land far outside the picture.
int64_t box_position(int32_t loc, int32_t extent) {
  if (loc & 0x40000000) return extent + 4 * int64_t{loc};
  return 2 * int64_t{loc};
}

}  // namespace

int64_t yuv420_flat_size(int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) return 0;
  const int64_t w = width, h = height;
  return w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
}

void parse_status_string(const char* status, char* work, char* status_text1, char* status_text2,
                         char* status_colour2, char* status_colour1) {
  memset(work, 0, 32);
  strcpy(work, "G-0:00~G-0:00");
  strcpy(status_text1, "ERROR");
  strcpy(status_text2, "ERROR");
  strcpy(status_colour1, colour_red);
  strcpy(status_colour2, colour_red);
  if (!status) return;

  const size_t n = strnlen(status, 31);
  memset(work, 0, 32);
  memcpy(work, status, n);

  // The delimiters alternate, so a hyphen inside a text and a tilde inside a colour part
  // belong to them.
  char scratch[32];
  memcpy(scratch, work, sizeof scratch);
  char* cursor = nullptr;
  const char* token = strtok_r(scratch, "-", &cursor);
  if (!token) return;
  set_colour(status_colour1, token[0]);
  if (!(token = strtok_r(nullptr, "~", &cursor))) return;
  set_text(status_text1, token);
  if (!(token = strtok_r(nullptr, "-", &cursor))) return;
  set_colour(status_colour2, token[0]);
  if (!(token = strtok_r(nullptr, "~", &cursor))) return;
  set_text(status_text2, token);
}

void fill_box_yuv(uint8_t* picture, int32_t width, int32_t height, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                  const char* colour, bool full_range) {
  fill_clipped(picture, width, height, x0, y0, x1, y1, colour, full_range);
}

void draw_status_boxes(uint8_t* picture, int32_t x_loc, int32_t y_loc, int32_t width, int32_t height,
                       const char* status_text2, const char* status_text1, const char* status_colour2,
                       const char* status_colour1, bool full_range) {
  const int64_t n = static_cast<int64_t>(strlen(status_text2));
  const int64_t x = box_position(x_loc, width);
  const int64_t y = box_position(y_loc, height);
  const int64_t right = x + 14 * n + 4;

  // The texts change only luma, so they take on the chroma of their box. The lower box's
  // first row paints over the upper box's last.
  fill_clipped(picture, width, height, x, y, right, y + 20, status_colour1, full_range);
  font_draw_text_at(picture, x + 1, y + 1, width, height, status_text1, 1, 0);
  fill_clipped(picture, width, height, x, y + 20, right, y + 40, status_colour2, full_range);
  font_draw_text_at(picture, x + 1, y + 21, width, height, status_text2, 1, 0);
}

}  // namespace stellwick
