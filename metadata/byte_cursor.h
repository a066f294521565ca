#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace stellwick {

// Bounded reader over a byte range: every read is checked against the end, and bytes
// past the end (or before the start, after a seek) read as zero. Never touches memory
// outside [start, end).
struct byte_cursor {
  const uint8_t* start = nullptr;
  const uint8_t* end = nullptr;
  ptrdiff_t pos = 0;  // may lie outside the range; reads there give zeros

  byte_cursor() = default;
  byte_cursor(const uint8_t* data, size_t size) : start(data), end(data + size) {}

  size_t size() const { return static_cast<size_t>(end - start); }
  void seek(ptrdiff_t offset) { pos = offset; }

  uint8_t peek_at(ptrdiff_t offset) const {
    return offset >= 0 && static_cast<size_t>(offset) < size() ? start[offset] : 0;
  }

  // Where the cursor stands, and how many bytes lie between there and the end (0 when
  // it stands outside the range).
  ptrdiff_t tell() const { return pos; }
  size_t bytes_left() const {
    return pos >= 0 && static_cast<size_t>(pos) < size() ? size() - static_cast<size_t>(pos) : 0;
  }
  void skip(size_t n) { pos += static_cast<ptrdiff_t>(n); }

  uint8_t get_byte() { return peek_at(pos++); }
  uint32_t get_be32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | get_byte();
    return v;
  }

  // Copies n bytes to dst, zero-filling whatever lies outside the range.
  void get_buffer(uint8_t* dst, size_t n) {
    size_t i = 0;
    if (pos < 0) {
      size_t before = static_cast<size_t>(-pos) < n ? static_cast<size_t>(-pos) : n;
      memset(dst, 0, before);
      i = before;
    }
    ptrdiff_t from = pos + static_cast<ptrdiff_t>(i);
    if (i < n && from >= 0 && static_cast<size_t>(from) < size()) {
      size_t avail = size() - static_cast<size_t>(from);
      size_t take = n - i < avail ? n - i : avail;
      memcpy(dst + i, start + from, take);
      i += take;
    }
    if (i < n) memset(dst + i, 0, n - i);
    pos += static_cast<ptrdiff_t>(n);
  }
};

}  // namespace stellwick
