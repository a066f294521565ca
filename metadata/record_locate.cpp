#include "metadata/record_locate.h"

#include <cstring>

#include "common/ffmpeg.h"
#include "metadata/byte_cursor.h"

namespace stellwick {

int length_prefix_to_start_codes(uint8_t* data, int32_t size) {
  if (size <= 0 || data == nullptr) return 1;
  if (size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1) return 2;

  static const uint8_t start_code[4] = {0x00, 0x00, 0x00, 0x01};
  int64_t pos = 0;
  while (pos < size) {
    // Bytes past the data count as zero and are never written.
    int64_t avail = size - pos;
    size_t n = avail < 4 ? static_cast<size_t>(avail) : 4;
    uint32_t len = 0;
    for (size_t i = 0; i < 4; ++i) len = len << 8 | (i < n ? data[pos + static_cast<int64_t>(i)] : 0u);
    memcpy(data + pos, start_code, n);
    pos += 4 + static_cast<int64_t>(len);
  }
  return 1;
}

namespace {

// A start at k: its B2 byte inside the data, and a start code in front of it.
inline bool start_at(const byte_cursor& in, ptrdiff_t k) {
  const uint8_t* p = in.block_at(k, 4);
  return p && p[3] == 0xB2 && b2_start_before(p + 3);
}

// Sixteen candidate starts at once, so the cost per byte does not depend on how often
// the bytes look like part of a start (plain GCC/Clang vectors: SSE2 on x86-64).
typedef uint8_t v16 __attribute__((vector_size(16)));
typedef int8_t v16_mask __attribute__((vector_size(16)));

inline v16 load16(const uint8_t* p) {
  v16 v;
  memcpy(&v, p, sizeof v);
  return v;
}

// The starts at k .. k+15 read bytes k .. k+18.
constexpr size_t kBlockBytes = 16 + 3;

// Bit i set when a start begins at p + i; p holds kBlockBytes bytes.
inline uint32_t starts_in_block(const uint8_t* p) {
  v16 b0 = load16(p), b1 = load16(p + 1), b2 = load16(p + 2), b3 = load16(p + 3);
  v16_mask plain = (b0 == 0x00) & (b1 == 0x00) & (b2 == 0x01);
  v16_mask esc = (b0 == 0xAA) & (b1 == 0xAA) & (b2 == 0xAB);
  v16_mask m = (plain | esc) & (b3 == 0xB2);
  uint64_t halves[2];
  memcpy(halves, &m, sizeof halves);
  if ((halves[0] | halves[1]) == 0) return 0;
  uint32_t bits = 0;
  for (int i = 0; i < 16; ++i) bits |= static_cast<uint32_t>(m[i] != 0) << i;
  return bits;
}

// The highest start at k or below, or -1. Each block is taken through the cursor, its
// bounds checked once; one that would not fit goes byte by byte.
int32_t find_backward_blocks(const byte_cursor& in, int32_t k) {
  for (; k >= 15; k -= 16) {
    const uint8_t* block = in.block_at(k - 15, kBlockBytes);
    if (!block) break;
    if (uint32_t bits = starts_in_block(block)) return k - 15 + (31 - __builtin_clz(bits));
  }
  for (; k >= 0; --k)
    if (start_at(in, k)) return k;
  return -1;
}

}  // namespace

int32_t b2_find(const uint8_t* data, int32_t size) {
  const byte_cursor in = byte_cursor::of(data, size);
  if (in.size() <= 99) return -1;

  // Forward window: starts 0..99. A start whose B2 lies past the data would read a
  // zero there, so only B2 bytes inside the data (offsets 3..102) can match.
  for (ptrdiff_t b = 3; (b = in.find_byte(0xB2, b, 103)) >= 0; ++b) {
    if (start_at(in, b - 3)) return static_cast<int32_t>(b - 3);
  }

  // Backward scan: starts size-6 down to 0, i.e. B2 bytes at size-3 down to 3. memrchr
  // hops between B2 bytes, which is fastest on picture data; once B2 bytes turn out far
  // denser than in such data, the rest goes sixteen starts at a time.
  const ptrdiff_t top = size - 2;
  int64_t misses = 0;
  byte_cursor::reverse_hops hops = in.hops_back(0xB2, 3, top, 3);
  while (const uint8_t* p = hops.next()) {
    if (b2_start_before(p)) return static_cast<int32_t>(p - in.start - 3);
    const ptrdiff_t hi = p - in.start;
    if (++misses > 64 + (top - hi) / 128) return find_backward_blocks(in, static_cast<int32_t>(hi) - 4);
  }
  return -1;
}

int32_t b2_find(const AVPacket* pkt) {
  if (pkt == nullptr) return -1;
  return b2_find(pkt->data, pkt->size);
}

bool b2_found_record(const uint8_t* data, int32_t size, int32_t at, bool mpeg4_part2) {
  if (at < 0) return false;
  if (!mpeg4_part2) return true;
  // The version byte behind the start code; past the end it reads as 0, no version.
  const uint8_t version = byte_cursor::of(data, size).peek_at(int64_t{at} + 4);
  return version == 1 || version == 2;
}

}  // namespace stellwick
