#include "metadata/escaping.h"

#include <cstring>

#include "common/log.h"
#include "metadata/byte_cursor.h"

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
  byte_writer out(buf, static_cast<size_t>(len));
  const byte_cursor in = out.reader();
  // Windows start at 0..len-4, so their 01 lies at 2..len-2.
  for (ptrdiff_t p = 2; (p = in.find_byte(0x01, p, len - 1)) >= 0; ++p) {
    if (in.peek_at(p - 1) == 0x00 && in.peek_at(p - 2) == 0x00) {
      out.put_at(p - 2, 0xAA);
      out.put_at(p - 1, 0xAA);
      out.put_at(p, 0xAB);
    }
  }
}

void b2_unescape(uint8_t* buf, int32_t len) {
  if (buf == nullptr || len < 3) return;
  byte_writer out(buf, static_cast<size_t>(len));
  const byte_cursor in = out.reader();
  // A window's AB lies at 2..len-1.
  for (ptrdiff_t p = 2; (p = in.find_byte(0xAB, p, len)) >= 0; ++p) {
    if (in.peek_at(p - 1) == 0xAA && in.peek_at(p - 2) == 0xAA) {
      out.put_at(p - 2, 0x00);
      out.put_at(p - 1, 0x00);
      out.put_at(p, 0x01);
    }
  }
}

namespace {

// The record bytes of a record SEI that opens the packet: from its identifier's end to
// its payload's end, cut at the packet's end. False when the packet opens with none.
bool record_sei_bytes(const uint8_t* data, int32_t size, int64_t* from, int64_t* to) {
  byte_cursor in = byte_cursor::of(data, size);
  if (in.size() < 7) return false;
  static const uint8_t h264_sei[2] = {0x06, 0x05}, hevc_sei[3] = {0x4E, 0x01, 0x05};
  if (in.bytes_at(4, h264_sei, sizeof h264_sei)) {
    in.seek(6);
  } else if (in.bytes_at(4, hevc_sei, sizeof hevc_sei)) {
    in.seek(7);
  } else {
    return false;
  }

  int64_t payload = 0;
  for (;;) {
    if (in.bytes_left() == 0) return false;
    const uint8_t b = in.get_byte();
    payload += b;
    if (b != 0xFF) break;
  }
  if (!in.bytes_at(in.tell(), sei_identifier, sizeof sei_identifier)) return false;
  in.skip(sizeof sei_identifier);

  int64_t end = in.tell() + (payload - 16);
  if (end > size) end = size;
  *from = in.tell();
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

namespace {

uint8_t* sei_prefix(const uint8_t* nal_header, int header_len, uint32_t len, int32_t* prefix_len) {
  // Sized in 64 bits so a record length near 4 GiB cannot wrap the payload size.
  uint64_t n = static_cast<uint64_t>(len) + 16;
  uint64_t total = 4 + static_cast<uint64_t>(header_len) + 1 + n / 255 + 1 + 16;
  uint8_t* buf = static_cast<uint8_t*>(alloc_or_die(total));
  static const uint8_t start_code[4] = {0x00, 0x00, 0x00, 0x01};
  byte_writer w(buf, static_cast<size_t>(total));
  w.put_buffer(start_code, sizeof start_code);
  w.put_buffer(nal_header, static_cast<size_t>(header_len));
  w.put_byte(0x05);  // user data unregistered
  w.fill(0xFF, static_cast<size_t>(n / 255));
  w.put_byte(static_cast<uint8_t>(n % 255));
  w.put_buffer(sei_identifier, sizeof sei_identifier);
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
