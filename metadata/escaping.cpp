#include "metadata/escaping.h"

#include <cstring>

#include "common/log.h"

namespace stellwick {

const uint8_t sei_identifier[16] = {0xAA, 0xFF, 0xAA, 0xFF, 0xAA, 0xFF, 0xAA, 0xFF,
                                    0xAA, 0xFF, 0xAA, 0xFF, 0xAA, 0xFF, 0xAA, 0xFF};

const uint8_t b2_escaped_start_code[4] = {0xAA, 0xAA, 0xAB, 0xB2};

// Neither 00 00 01 nor AA AA AB can overlap itself, and a replaced window cannot take
// part in a later match, so replacing every occurrence in the original bytes gives the
// same result as the window-by-window walk. Both loops hop between candidate third
// bytes with memchr.

void b2_escape(uint8_t* buf, int32_t len) {
  if (buf == nullptr || len < 4) return;
  // Windows start at 0..len-4, so their 01 lies at 2..len-2.
  uint8_t* p = buf + 2;
  uint8_t* const last = buf + len - 2;  // inclusive
  while (p <= last) {
    p = static_cast<uint8_t*>(memchr(p, 0x01, static_cast<size_t>(last - p) + 1));
    if (p == nullptr) return;
    if (p[-1] == 0x00 && p[-2] == 0x00) {
      p[-2] = 0xAA;
      p[-1] = 0xAA;
      p[0] = 0xAB;
    }
    ++p;
  }
}

void b2_unescape(uint8_t* buf, int32_t len) {
  if (buf == nullptr || len < 3) return;
  // A window's AB lies at 2..len-1.
  uint8_t* p = buf + 2;
  uint8_t* const stop = buf + len;
  while (p < stop) {
    p = static_cast<uint8_t*>(memchr(p, 0xAB, static_cast<size_t>(stop - p)));
    if (p == nullptr) return;
    if (p[-1] == 0xAA && p[-2] == 0xAA) {
      p[-2] = 0x00;
      p[-1] = 0x00;
      p[0] = 0x01;
    }
    ++p;
  }
}

namespace {

// The record bytes of a record SEI that opens the packet: from its identifier's end to
// its payload's end, cut at the packet's end. False when the packet opens with none.
bool record_sei_bytes(const uint8_t* data, int32_t size, int64_t* from, int64_t* to) {
  if (data == nullptr || size < 7) return false;
  int64_t pos;
  if (data[4] == 0x06 && data[5] == 0x05) {
    pos = 6;
  } else if (data[4] == 0x4E && data[5] == 0x01 && data[6] == 0x05) {
    pos = 7;
  } else {
    return false;
  }

  int64_t payload = 0;
  for (;;) {
    if (pos >= size) return false;
    uint8_t b = data[pos++];
    payload += b;
    if (b != 0xFF) break;
  }
  if (size - pos < 16 || memcmp(data + pos, sei_identifier, 16) != 0) return false;
  pos += 16;

  int64_t end = pos + (payload - 16);
  if (end > size) end = size;
  *from = pos;
  *to = end;
  return true;
}

}  // namespace

int sei_unescape_b2(uint8_t* data, int32_t size) {
  int64_t from = 0, to = 0;
  if (!record_sei_bytes(data, size, &from, &to)) return 0;
  if (to > from) b2_unescape(data + from, static_cast<int32_t>(to - from));
  return 1;
}

bool opens_with_record_sei(const uint8_t* data, int32_t size) {
  int64_t from = 0, to = 0;
  return record_sei_bytes(data, size, &from, &to);
}

int sei_escape_b2(uint8_t* data, int32_t size) {
  int64_t from = 0, to = 0;
  if (!record_sei_bytes(data, size, &from, &to)) return 0;
  if (to > from) b2_escape(data + from, static_cast<int32_t>(to - from));
  return 1;
}

namespace {

uint8_t* sei_prefix(const uint8_t* nal_header, int header_len, uint32_t len, int32_t* prefix_len) {
  // Sized in 64 bits so a record length near 4 GiB cannot wrap the payload size.
  uint64_t n = static_cast<uint64_t>(len) + 16;
  uint64_t total = 4 + static_cast<uint64_t>(header_len) + 1 + n / 255 + 1 + 16;
  uint8_t* buf = static_cast<uint8_t*>(alloc_or_die(total));
  uint8_t* w = buf;
  *w++ = 0x00;
  *w++ = 0x00;
  *w++ = 0x00;
  *w++ = 0x01;
  memcpy(w, nal_header, static_cast<size_t>(header_len));
  w += header_len;
  *w++ = 0x05;  // user data unregistered
  size_t ff_count = static_cast<size_t>(n / 255);
  memset(w, 0xFF, ff_count);
  w += ff_count;
  *w++ = static_cast<uint8_t>(n % 255);
  memcpy(w, sei_identifier, sizeof sei_identifier);
  *prefix_len = static_cast<int32_t>(total);
  return buf;
}

}  // namespace

uint8_t* sei_prefix_h264(uint32_t len, int32_t* prefix_len) {
  static const uint8_t header[1] = {0x06};
  return sei_prefix(header, 1, len, prefix_len);
}

uint8_t* sei_prefix_hevc(uint32_t len, int32_t* prefix_len) {
  static const uint8_t header[2] = {0x4E, 0x01};
  return sei_prefix(header, 2, len, prefix_len);
}

}  // namespace stellwick
