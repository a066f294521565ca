#include "metadata/length_units.h"

#include <algorithm>
#include <cstring>

#include "metadata/byte_cursor.h"
#include "metadata/escaping.h"
#include "metadata/record_locate.h"

namespace stellwick {

namespace {

// Where the first start code at or after from begins, as the muxers find it: 00 00 01
// with at least one byte behind it, one zero in front of it included when it lies at or
// after from + 1; the size when there is none.
int64_t next_start_code(const byte_cursor& in, int64_t from) {
  const auto size = static_cast<int64_t>(in.size());
  // The start code's 01 lies at from + 2 .. size - 2.
  for (ptrdiff_t one = from + 2; (one = in.find_byte(0x01, one, size - 1)) >= 0; ++one) {
    if (in.peek_at(one - 1) == 0 && in.peek_at(one - 2) == 0) {
      const int64_t at = one - 2;
      return at > from && in.peek_at(at - 1) == 0 ? at - 1 : at;
    }
  }
  return size;
}

constexpr uint8_t kRecordByte = 0xB2;

// The highest record start whose four bytes lie in [from, to), or -1.
int64_t last_start_within(const byte_cursor& in, int64_t from, int64_t to) {
  byte_cursor::reverse_hops hops = in.hops_back(kRecordByte, from + 3, to, 3);
  while (const uint8_t* p = hops.next()) {
    if (b2_start_before(p)) return p - in.start - 3;
  }
  return -1;
}

}  // namespace

int64_t length_units_bound(int32_t size) {
  const int64_t n = std::max<int32_t>(size, 0);
  return n + n / 3 + 4;
}

int64_t annexb_to_length_units(const uint8_t* src, int32_t size, uint8_t* dst) {
  const byte_cursor in = byte_cursor::of(src, size);
  const auto end = static_cast<int64_t>(in.size());
  if (end == 0) return 0;
  byte_writer out(dst, static_cast<size_t>(length_units_bound(size)));
  int64_t nal = next_start_code(in, 0);
  for (;;) {
    // Past the start code's zeros and its 01.
    while (nal < end && in.peek_at(nal++) == 0) {
    }
    if (nal >= end) break;
    const int64_t nal_end = next_start_code(in, nal);
    const auto n = static_cast<uint32_t>(nal_end - nal);
    for (int shift = 24; shift >= 0; shift -= 8) out.put_byte(static_cast<uint8_t>(n >> shift));
    out.put_buffer(in.start + nal, n);
    nal = nal_end;
  }
  return out.tell();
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
    if (head[b2] == kRecordByte && b2_start_before(head + b2)) return b2 - 3;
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
    const int64_t inside = last_start_within(c, from, std::min(to, last_b2 + 1));
    if (inside >= 0) {
      found = inside;
    } else if (from < to && from <= last_b2 && c.peek_at(from) == kRecordByte) {
      found = prefix + 1;
    }
    c.seek(to);
  }
  return static_cast<int32_t>(found);
}

}  // namespace stellwick
