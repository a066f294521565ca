#include "metadata/length_units.h"

#include <algorithm>
#include <cstring>

#include "metadata/byte_cursor.h"
#include "metadata/escaping.h"

namespace stellwick {

namespace {

// Where the first start code at or after from begins, as the muxers find it: 00 00 01
// with at least one byte behind it, one zero in front of it included when it lies at or
// after from + 1; size when there is none.
int64_t next_start_code(const uint8_t* d, int64_t from, int64_t size) {
  // The start code's 01 lies at from + 2 .. size - 2.
  for (int64_t one = from + 2; one <= size - 2;) {
    const void* hit = memchr(d + one, 0x01, static_cast<size_t>(size - 1 - one));
    if (!hit) break;
    one = static_cast<const uint8_t*>(hit) - d;
    if (d[one - 1] == 0 && d[one - 2] == 0) {
      const int64_t at = one - 2;
      return at > from && d[at - 1] == 0 ? at - 1 : at;
    }
    ++one;
  }
  return size;
}

void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

constexpr uint8_t kRecordByte = 0xB2;

// 00 00 01 or its escaped form AA AA AB in the three bytes at p.
inline bool start_bytes(const uint8_t* p) {
  return (p[0] == 0x00 && p[1] == 0x00 && p[2] == 0x01) || (p[0] == 0xAA && p[1] == 0xAA && p[2] == 0xAB);
}

// The highest record start whose four bytes lie in [from, to), or -1.
int64_t last_start_within(const uint8_t* d, int64_t from, int64_t to) {
  int64_t hi = to;  // exclusive bound of the B2 byte
  const int64_t low = from + 3;
  while (hi > low) {
    const void* hit = memrchr(d + low, kRecordByte, static_cast<size_t>(hi - low));
    if (!hit) return -1;
    const int64_t b2 = static_cast<const uint8_t*>(hit) - d;
    if (start_bytes(d + b2 - 3)) return b2 - 3;
    hi = b2;
  }
  return -1;
}

}  // namespace

int64_t length_units_bound(int32_t size) {
  const int64_t n = std::max<int32_t>(size, 0);
  return n + n / 3 + 4;
}

int64_t annexb_to_length_units(const uint8_t* src, int32_t size, uint8_t* dst) {
  if (!src || size <= 0) return 0;
  const int64_t end = size;
  int64_t written = 0;
  int64_t nal = next_start_code(src, 0, end);
  for (;;) {
    // Past the start code's zeros and its 01.
    while (nal < end && src[nal++] == 0) {
    }
    if (nal >= end) break;
    const int64_t nal_end = next_start_code(src, nal, end);
    const int64_t n = nal_end - nal;
    put_be32(dst + written, static_cast<uint32_t>(n));
    memcpy(dst + written + 4, src + nal, static_cast<size_t>(n));
    written += 4 + n;
    nal = nal_end;
  }
  return written;
}

bool length_units_regular(const uint8_t* data, int32_t size) {
  if (!data || size < 5) return false;
  byte_cursor c(data, static_cast<size_t>(size));
  if (c.peek_at(0) == 0 && c.peek_at(1) == 0 && c.peek_at(2) == 0 && c.peek_at(3) == 1) return false;
  while (c.bytes_left() > 0) {
    if (c.bytes_left() < 5) return false;
    const uint32_t n = c.get_be32();
    if (n == 0 || n > c.bytes_left() || c.peek_at(c.tell()) == 0) return false;
    c.skip(n);
  }
  return !opens_with_record_sei(data, size);
}

int32_t b2_find_in_length_units(const uint8_t* data, int32_t size) {
  if (!data || size <= 99) return -1;

  // Starts 0..99 win at their lowest: search the start-code form of the first 103 bytes.
  constexpr int kHead = 103;
  uint8_t head[kHead];
  const int n = std::min<int32_t>(size, kHead);
  memcpy(head, data, static_cast<size_t>(n));
  byte_cursor c(data, static_cast<size_t>(size));
  while (c.tell() < n && c.bytes_left() > 0) {
    const ptrdiff_t at = c.tell();
    const uint32_t len = c.get_be32();
    static const uint8_t start_code[4] = {0, 0, 0, 1};
    memcpy(head + at, start_code, static_cast<size_t>(std::min<ptrdiff_t>(4, n - at)));
    c.skip(len);
  }
  for (int b2 = 3; b2 < n; ++b2) {
    if (head[b2] == kRecordByte && start_bytes(head + b2 - 3)) return b2 - 3;
  }

  // Otherwise the highest start at size - 6 or below, its B2 at size - 3 or below. In the
  // start-code form a start lies inside a unit, or one byte into a prefix when the unit
  // opens with B2; none spans a unit's end, whose next bytes read 00 00 00 01.
  int64_t found = -1;
  const int64_t last_b2 = int64_t{size} - 3;
  c.seek(0);
  while (c.bytes_left() > 0) {
    const int64_t prefix = c.tell();
    const int64_t from = prefix + 4;
    const int64_t to = std::min<int64_t>(from + c.get_be32(), size);
    const int64_t inside = last_start_within(data, from, std::min(to, last_b2 + 1));
    if (inside >= 0) {
      found = inside;
    } else if (from < to && from <= last_b2 && data[from] == kRecordByte) {
      found = prefix + 1;
    }
    c.seek(to);
  }
  return static_cast<int32_t>(found);
}

}  // namespace stellwick
