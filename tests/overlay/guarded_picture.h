/*
 * Gives tests a flat 4:2:0 picture set between two guard bands holding a position-dependent byte
 * pattern, so that a write before or after the picture changes a band byte that guards_intact
 * finds. The constructor writes the pattern over the whole buffer and then overwrites the picture
 * with one luma value and one chroma value. Accessors address luma, Cb and Cr samples inside the
 * picture, and difference reports mismatches for test messages.
 */
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "overlay/status_boxes.h"

namespace stellwick::test {

// A flat 4:2:0 picture inside a buffer with guard bands before and after it, so that a
// write outside the picture shows as a changed guard byte.
class guarded_picture {
 public:
  static constexpr size_t guard = 4096;

  guarded_picture(int width, int height, uint8_t luma = 128, uint8_t chroma = 100)
      : width_(width), height_(height), size_(static_cast<size_t>(yuv420_flat_size(width, height))),
        buf_(guard + size_ + guard) {
    for (size_t i = 0; i < buf_.size(); ++i) buf_[i] = static_cast<uint8_t>(0xA5 ^ (i * 7));
    const size_t luma_size = static_cast<size_t>(width) * height;
    // The size comes from yuv420_flat_size, so every byte past the luma plane takes the chroma
    // value, which covers both chroma planes.
    for (size_t i = 0; i < size_; ++i) data()[i] = i < luma_size ? luma : chroma;
  }

  uint8_t* data() { return buf_.data() + guard; }
  const uint8_t* data() const { return buf_.data() + guard; }
  size_t size() const { return size_; }
  int width() const { return width_; }
  int height() const { return height_; }

  uint8_t& luma(int x, int y) { return data()[static_cast<size_t>(y) * width_ + x]; }
  // Odd sizes round up: a width of 15 gives 8 chroma columns.
  size_t chroma_width() const { return (width_ + 1) / 2; }
  size_t chroma_height() const { return (height_ + 1) / 2; }
  // Cb follows the luma plane: in a 15 × 7 picture, cb(6, 2) is byte 105 + 2 × 8 + 6 = 127.
  uint8_t& cb(int cx, int cy) { return data()[static_cast<size_t>(width_) * height_ + cy * chroma_width() + cx]; }
  // Cr lies one whole chroma plane after the matching Cb sample, which is 8 × 4 = 32 bytes in a 15
  // × 7 picture.
  uint8_t& cr(int cx, int cy) { return (&cb(cx, cy))[chroma_width() * chroma_height()]; }

  bool guards_intact() const {
    for (size_t i = 0; i < guard; ++i)
      if (buf_[i] != static_cast<uint8_t>(0xA5 ^ (i * 7))) return false;
    for (size_t i = guard + size_; i < buf_.size(); ++i)
      if (buf_[i] != static_cast<uint8_t>(0xA5 ^ (i * 7))) return false;
    return true;
  }

  std::vector<uint8_t> picture() const { return {data(), data() + size_}; }

  // Empty when both pictures hold the same bytes, else where the first difference lies.
  std::string difference(const guarded_picture& want) const {
    size_t count = 0, first = 0;
    for (size_t i = 0; i < size_ && i < want.size_; ++i)
      if (data()[i] != want.data()[i] && count++ == 0) first = i;
    if (count == 0 && size_ == want.size_) return "";
    const size_t luma_size = static_cast<size_t>(width_) * height_;
    // With width 16, a first difference at byte 37 reads as luma (5, 2).
    std::string where = first < luma_size ? "luma (" + std::to_string(first % width_) + ", " +
                                                std::to_string(first / width_) + ")"
                                          : "chroma byte " + std::to_string(first - luma_size);
    return std::to_string(count) + " bytes differ, first at " + where + ": " + std::to_string(data()[first]) +
           " instead of " + std::to_string(want.data()[first]);
  }

 private:
  int width_, height_;
  size_t size_;
  std::vector<uint8_t> buf_;
};

}  // namespace stellwick::test
