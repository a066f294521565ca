#include "metadata/record_locate.h"

#include <cstring>

#include "pipeline/ffmpeg.h"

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

// p points at a B2 byte with at least three bytes of data in front of it.
inline bool start_before(const uint8_t* p) {
  return (p[-3] == 0x00 && p[-2] == 0x00 && p[-1] == 0x01) ||
         (p[-3] == 0xAA && p[-2] == 0xAA && p[-1] == 0xAB);
}

}  // namespace

int32_t b2_find(const uint8_t* data, int32_t size) {
  if (data == nullptr || size <= 99) return -1;

  // Forward window: starts 0..99. A start whose B2 lies past the data would read a
  // zero there, so only B2 bytes inside the data (offsets 3..102) can match.
  {
    const uint8_t* p = data + 3;
    const uint8_t* const stop = data + (size < 103 ? size : 103);
    while (p < stop) {
      p = static_cast<const uint8_t*>(memchr(p, 0xB2, static_cast<size_t>(stop - p)));
      if (p == nullptr) break;
      if (start_before(p)) return static_cast<int32_t>(p - data - 3);
      ++p;
    }
  }

  // Backward scan: starts size-6..0, i.e. B2 at size-3 down to 3.
  {
    const uint8_t* const low = data + 3;
    const uint8_t* hi = data + size - 2;  // exclusive
    while (hi > low) {
      const uint8_t* p = static_cast<const uint8_t*>(memrchr(low, 0xB2, static_cast<size_t>(hi - low)));
      if (p == nullptr) break;
      if (start_before(p)) return static_cast<int32_t>(p - data - 3);
      hi = p;
    }
  }
  return -1;
}

int32_t b2_find(const AVPacket* pkt) {
  if (pkt == nullptr) return -1;
  return b2_find(pkt->data, pkt->size);
}

}  // namespace stellwick
