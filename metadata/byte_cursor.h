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
  // A null pointer gives an empty range, whatever the size.
  byte_cursor(const uint8_t* data, size_t size) : start(data), end(data ? data + size : data) {}

  // From a signed size, as packets and extradata give it: below one is empty.
  static byte_cursor of(const uint8_t* data, int64_t size) {
    return size > 0 ? byte_cursor(data, static_cast<size_t>(size)) : byte_cursor();
  }

  size_t size() const { return static_cast<size_t>(end - start); }
  void seek(ptrdiff_t offset) { pos = offset; }

  uint8_t peek_at(ptrdiff_t offset) const {
    return offset >= 0 && static_cast<size_t>(offset) < size() ? start[offset] : 0;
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

  // Sequential reads from pos; each moves pos on by its width, in or out of the range.
  ptrdiff_t tell() const { return pos; }
  void skip(size_t n) { pos += static_cast<ptrdiff_t>(n); }
  size_t bytes_left() const {
    return pos >= 0 && static_cast<size_t>(pos) < size() ? size() - static_cast<size_t>(pos) : 0;
  }
  uint8_t peek() const { return peek_at(pos); }
  uint8_t get_byte() { return peek_at(pos++); }
  uint32_t get_be16() { return get_be(2); }
  uint32_t get_be24() { return get_be(3); }
  uint32_t get_be32() { return get_be(4); }

  // Whether [offset, offset + n) lies wholly inside the range.
  bool holds(ptrdiff_t offset, size_t n) const {
    return offset >= 0 && static_cast<size_t>(offset) <= size() && n <= size() - static_cast<size_t>(offset);
  }

  // The n bytes at offset when they lie wholly inside the range, else null: block-wise
  // scans check their bounds once per block and then read the block directly.
  const uint8_t* block_at(ptrdiff_t offset, size_t n) const { return holds(offset, n) ? start + offset : nullptr; }

  // The n bytes of pattern lie at offset, wholly inside the range.
  bool bytes_at(ptrdiff_t offset, const uint8_t* pattern, size_t n) const {
    return holds(offset, n) && (n == 0 || memcmp(start + offset, pattern, n) == 0);
  }

  // The part [offset, offset + n) cut to the range; reads of it never leave it.
  byte_cursor sub(ptrdiff_t offset, size_t n) const {
    const size_t sz = size();
    size_t b = 0, e = 0;
    if (offset < 0) {
      const size_t before = static_cast<size_t>(-offset);
      e = n > before ? (n - before < sz ? n - before : sz) : 0;
    } else {
      b = static_cast<size_t>(offset) < sz ? static_cast<size_t>(offset) : sz;
      e = n < sz - b ? b + n : sz;
    }
    return byte_cursor(start + b, e - b);
  }

  // Searches at memory speed. Each looks only at [from, to) cut to the range and gives the
  // offset it found or -1.
  ptrdiff_t find_byte(uint8_t value, ptrdiff_t from, ptrdiff_t to) const {
    clamp(from, to);
    if (from >= to) return -1;
    const void* p = memchr(start + from, value, static_cast<size_t>(to - from));
    return p ? static_cast<const uint8_t*>(p) - start : -1;
  }
  ptrdiff_t find_byte(uint8_t value, ptrdiff_t from) const { return find_byte(value, from, end_offset()); }

  // The last offset in [from, to) that holds value.
  ptrdiff_t rfind_byte(uint8_t value, ptrdiff_t from, ptrdiff_t to) const {
    clamp(from, to);
    if (from >= to) return -1;
    const void* p = memrchr(start + from, value, static_cast<size_t>(to - from));
    return p ? static_cast<const uint8_t*>(p) - start : -1;
  }

  // The bytes equal to value in [from, to), last first, each with the `behind` bytes in
  // front of it: next() gives a pointer p to the next one, p[-behind] .. p[0] all inside
  // the range, or null when none is left. The range is cut once, so each hop costs no
  // more than memrchr.
  struct reverse_hops {
    const uint8_t* low;
    const uint8_t* hi;  // exclusive
    uint8_t value;
    const uint8_t* next() {
      if (hi <= low) return nullptr;
      const auto* p = static_cast<const uint8_t*>(memrchr(low, value, static_cast<size_t>(hi - low)));
      hi = p ? p : low;
      return p;
    }
  };
  reverse_hops hops_back(uint8_t value, ptrdiff_t from, ptrdiff_t to, size_t behind) const {
    if (from < static_cast<ptrdiff_t>(behind)) from = static_cast<ptrdiff_t>(behind);
    clamp(from, to);
    if (from > to) from = to;
    return reverse_hops{start + from, start + to, value};
  }

  // The first start code 00 00 01 that begins at from or later and ends by to.
  ptrdiff_t find_start_code(ptrdiff_t from, ptrdiff_t to) const {
    if (from < 0) from = 0;
    for (ptrdiff_t j = from + 2; (j = find_byte(0x01, j, to)) >= 0; ++j) {
      if (peek_at(j - 1) == 0x00 && peek_at(j - 2) == 0x00) return j - 2;
    }
    return -1;
  }
  ptrdiff_t find_start_code(ptrdiff_t from) const { return find_start_code(from, end_offset()); }

 private:
  ptrdiff_t end_offset() const { return static_cast<ptrdiff_t>(size()); }
  void clamp(ptrdiff_t& from, ptrdiff_t& to) const {
    if (from < 0) from = 0;
    if (to > end_offset()) to = end_offset();
  }
  uint32_t get_be(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | get_byte();
    return v;
  }
};

// Bounded writer over a byte range, for changes in place: writes outside [start, end) are
// dropped, reads go through reader().
struct byte_writer {
  uint8_t* start = nullptr;
  uint8_t* end = nullptr;
  ptrdiff_t pos = 0;

  byte_writer() = default;
  byte_writer(uint8_t* data, size_t size) : start(data), end(data ? data + size : data) {}
  static byte_writer of(uint8_t* data, int64_t size) {
    return size > 0 ? byte_writer(data, static_cast<size_t>(size)) : byte_writer();
  }

  size_t size() const { return static_cast<size_t>(end - start); }
  byte_cursor reader() const { return byte_cursor(start, size()); }
  ptrdiff_t tell() const { return pos; }
  void seek(ptrdiff_t offset) { pos = offset; }
  size_t bytes_left() const {
    return pos >= 0 && static_cast<size_t>(pos) < size() ? size() - static_cast<size_t>(pos) : 0;
  }

  void put_at(ptrdiff_t offset, uint8_t value) {
    if (offset >= 0 && static_cast<size_t>(offset) < size()) start[offset] = value;
  }
  void put_byte(uint8_t value) { put_at(pos++, value); }

  // Writes n bytes (of src, or n times value) from pos, only the part of them that lies
  // inside the range; pos moves on by n either way.
  void put_buffer(const uint8_t* src, size_t n) {
    size_t skipped = 0;
    if (const size_t take = fit(n, &skipped)) memcpy(start + (pos + static_cast<ptrdiff_t>(skipped)), src + skipped, take);
    pos += static_cast<ptrdiff_t>(n);
  }
  void fill(uint8_t value, size_t n) {
    size_t skipped = 0;
    if (const size_t take = fit(n, &skipped)) memset(start + (pos + static_cast<ptrdiff_t>(skipped)), value, take);
    pos += static_cast<ptrdiff_t>(n);
  }

 private:
  // How many of the n bytes from pos lie inside, the first *skipped of them before it.
  size_t fit(size_t n, size_t* skipped) const {
    *skipped = pos < 0 ? static_cast<size_t>(-pos) : 0;
    const size_t from = pos < 0 ? 0 : static_cast<size_t>(pos);
    if (*skipped >= n || from >= size()) return 0;
    const size_t avail = size() - from;
    return n - *skipped < avail ? n - *skipped : avail;
  }
};

// Bounded reader of bits, most significant first, over a byte range. Bits past the end
// read as zero and the position still moves on, so bits_left() turns negative and
// overread() tells that a read went past the end.
struct bit_cursor {
  byte_cursor bytes;
  int64_t pos = 0;  // in bits

  bit_cursor() = default;
  explicit bit_cursor(const byte_cursor& range) : bytes(range) {}

  int64_t size_in_bits() const { return static_cast<int64_t>(bytes.size()) * 8; }
  int64_t tell() const { return pos; }
  void seek(int64_t bit) { pos = bit; }
  int64_t bits_left() const { return size_in_bits() - pos; }
  bool overread() const { return pos > size_in_bits(); }

  uint32_t peek_bit_at(int64_t bit) const {
    if (bit < 0 || bit >= size_in_bits()) return 0;
    return (bytes.start[bit >> 3] >> (7 - (bit & 7))) & 1u;
  }
  uint32_t get_bit() { return peek_bit_at(pos++); }
  // Up to 32 bits.
  uint32_t get_bits(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 1 | get_bit();
    return v;
  }
  void skip_bits(int64_t n) { pos += n; }

  // An unsigned Exp-Golomb code of up to 31 leading zeros; -1 for a longer one or one
  // that runs past the end.
  int64_t get_ue() {
    int zeros = 0;
    while (!overread() && get_bit() == 0) {
      if (++zeros > 31) return -1;
    }
    if (overread()) return -1;
    const int64_t v = (int64_t{1} << zeros) - 1 + get_bits(zeros);
    return overread() ? -1 : v;
  }
};

}  // namespace stellwick
