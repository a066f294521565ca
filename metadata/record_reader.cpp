#include "metadata/record_reader.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "metadata/byte_cursor.h"
#include "metadata/record_locate.h"
#include "common/ffmpeg.h"
#include "common/log.h"

namespace stellwick {

namespace {

// No more entries than this are looked at behind a header.
constexpr int b2_walk_limit = 10;

// The packet's data; everything outside it reads as zero, as its padding does.
byte_cursor packet_cursor(const AVPacket* pkt) {
  if (!pkt || !pkt->data || pkt->size <= 0) return byte_cursor();
  return byte_cursor(pkt->data, static_cast<size_t>(pkt->size));
}

// Signed product of two signed bytes: the text size an entry claims.
int32_t claimed_text(const byte_cursor& in, int64_t width_at, int64_t count_at) {
  return int32_t{static_cast<int8_t>(in.peek_at(width_at))} * static_cast<int8_t>(in.peek_at(count_at));
}

// Walks the entries from offset and returns the position of the first one for which
// wanted(kind, position) holds, or -1. Positions are 64-bit: a walk may step back or
// forth by up to 16 KiB ten times from any 32-bit offset.
template <class Wanted>
int64_t walk_entries(const byte_cursor& in, const b2_header* hdr, uint8_t own_bit, int32_t offset, Wanted wanted) {
  if (!hdr || !(hdr->ext_flag & own_bit)) return -1;
  int64_t pos = offset;
  for (int i = 0; i < b2_walk_limit; ++i) {
    uint8_t k = in.peek_at(pos);
    if (!(k & hdr->ext_flag)) return -1;
    int kind;
    int64_t len;
    if (k & b2_flag_ext1) {
      kind = 1;
      len = b2_ext1_len + claimed_text(in, pos + 2, pos + 3);
    } else if (k & b2_flag_ext2) {
      kind = 2;
      len = b2_ext2_len;
    } else if (k & b2_flag_ext4) {
      kind = 4;
      len = b2_ext4_len + claimed_text(in, pos + 3, pos + 4);
    } else {
      return -1;
    }
    if (wanted(kind, pos)) return pos;
    pos += len;
  }
  return -1;
}

// A heap copy of len bytes at pos, zeros where the packet has none.
void* copy_bytes(const byte_cursor& in, int64_t pos, int32_t len) {
  uint8_t* copy = static_cast<uint8_t*>(alloc_or_die(static_cast<uint64_t>(len)));
  byte_cursor rd = in;
  rd.seek(pos);
  rd.get_buffer(copy, static_cast<size_t>(len));
  return copy;
}

// The rows behind an entry's fixed part. Sizes that are negative, or larger than the
// packet's data and padding could hold from there, give an empty line block instead of
// an allocation that would end the run.
void read_rows(const byte_cursor& in, int64_t text_pos, int8_t width, int8_t count, line_block* lines) {
  int64_t bytes = int64_t{width} * count;
  int64_t room = static_cast<int64_t>(in.size()) + AV_INPUT_BUFFER_PADDING_SIZE - text_pos;
  if (width < 0 || count < 0 || bytes > room) {
    alloc_line_block(lines, 0, 0);
    return;
  }
  alloc_line_block(lines, count, width);
  byte_cursor rd = in;
  rd.seek(text_pos);
  rd.get_buffer(reinterpret_cast<uint8_t*>(lines->block), static_cast<size_t>(bytes));
}

void set_len(int32_t* len, int32_t value) {
  if (len) *len = value;
}

// The n-th walked entry that wanted(cursor, kind, position) accepts, with its text rows:
// what the kind-1 and kind-4 getters share.
template <class Entry, class Wanted>
Entry* get_lined_entry(const AVPacket* pkt, const b2_header* hdr, uint8_t own_bit, int32_t offset, int32_t n,
                       int32_t* ext_len, line_block* lines, Wanted wanted) {
  constexpr int32_t fixed = sizeof(Entry);
  set_len(ext_len, 0);
  if (lines) *lines = line_block{};
  if (n <= 0 || !lines) return nullptr;
  byte_cursor in = packet_cursor(pkt);
  int32_t seen = 0;
  int64_t pos =
      walk_entries(in, hdr, own_bit, offset, [&](int kind, int64_t at) { return wanted(in, kind, at) && ++seen == n; });
  if (pos < 0) return nullptr;
  auto* copy = static_cast<Entry*>(copy_bytes(in, pos, fixed));
  read_rows(in, pos + fixed, copy->line_width, copy->line_count, lines);
  set_len(ext_len, fixed);
  return copy;
}

}  // namespace

b2_header* b2_parse_header(const AVPacket* pkt, int32_t* hdr_len, int verbose, int32_t offset) {
  set_len(hdr_len, 0);
  if (b2_find(pkt) < 0) {
    if (verbose) log_msg(4, 0, "B2 Frame Not Found");
    return nullptr;
  }
  set_len(hdr_len, b2_header_len);
  uint8_t* copy = static_cast<uint8_t*>(copy_bytes(packet_cursor(pkt), offset, b2_header_len));
  uint8_t version = copy[4];
  if (version != 1 && version != 2) {
    free(copy);
    set_len(hdr_len, 0);
    if (verbose) log_msg(4, 0, "B2 Frame Unsupported Version");
    return nullptr;
  }
  if (version == 1) {
    set_len(hdr_len, b2_header_v1_len);
    // Version-1 names may be preceded by NUL bytes: start the field at the first non-zero
    // byte. The bytes that follow the field move in behind it; past the copy's end, zeros.
    uint8_t* name = copy + offsetof(b2_header, name);
    int s = 0;
    while (s < b2_text_len && name[s] == 0) ++s;
    if (s > 0 && s < b2_text_len) {
      int n = b2_header_len - static_cast<int>(offsetof(b2_header, name)) - s;  // bytes left in the copy
      if (n > b2_text_len) n = b2_text_len;
      memmove(name, name + s, static_cast<size_t>(n));
      memset(name + n, 0, static_cast<size_t>(b2_text_len - n));
    }
  }
  return reinterpret_cast<b2_header*>(copy);
}

b2_ext1* b2_get_ext1(const AVPacket* pkt, const b2_header* hdr, int32_t offset, int32_t n, int32_t* ext_len,
                     line_block* lines) {
  return get_lined_entry<b2_ext1>(pkt, hdr, b2_flag_ext1, offset, n, ext_len, lines,
                                  [](const byte_cursor&, int kind, int64_t) { return kind == 1; });
}

b2_ext2* b2_get_ext2(const AVPacket* pkt, const b2_header* hdr, int32_t offset, int32_t* ext_len) {
  set_len(ext_len, 0);
  byte_cursor in = packet_cursor(pkt);
  int64_t pos = walk_entries(in, hdr, b2_flag_ext2, offset,
                             [&](int kind, int64_t at) { return kind == 2 && in.peek_at(at + 1) <= 1; });
  if (pos < 0) return nullptr;
  set_len(ext_len, b2_ext2_len);
  return static_cast<b2_ext2*>(copy_bytes(in, pos, b2_ext2_len));
}

b2_ext4* b2_get_ext4(const AVPacket* pkt, const b2_header* hdr, int32_t offset, int32_t n, int32_t* ext_len,
                     line_block* lines) {
  return get_lined_entry<b2_ext4>(pkt, hdr, b2_flag_ext4, offset, n, ext_len, lines,
                                  [](const byte_cursor& in, int kind, int64_t at) {
                                    return kind == 4 && in.peek_at(at + 1) == 1;
                                  });
}

void b2_strip(AVPacket* pkt) {
  int32_t offset = b2_find(pkt);
  if (offset < 0) return;
  int32_t hdr_len = 0;
  b2_header* hdr = b2_parse_header(pkt, &hdr_len, 0, offset);
  if (!hdr) return;

  int32_t first = offset > INT32_MAX - hdr_len ? INT32_MAX : offset + hdr_len;
  int64_t count = hdr_len;
  int32_t len = 0;
  // Every kind-1 or kind-4 entry a getter returns. An entry counts at least its fixed
  // part, even when its sizes claim less, so the count never falls below the header and
  // the start code always goes.
  auto count_lined = [&](auto get, int32_t fixed) {
    line_block lines;
    for (int32_t n = 1;; ++n) {
      auto* e = get(pkt, hdr, first, n, &len, &lines);
      if (!e) break;
      count += std::max(fixed, fixed + int32_t{e->line_width} * e->line_count);
      free_line_block(&lines);
      free(e);
    }
  };
  count_lined(b2_get_ext1, b2_ext1_len);
  if (b2_ext2* e = b2_get_ext2(pkt, hdr, first, &len)) {
    count += b2_ext2_len;
    free(e);
  }
  count_lined(b2_get_ext4, b2_ext4_len);
  free(hdr);

  // The bytes move in place: a buffer other references share is copied first.
  if (av_packet_make_writable(pkt) < 0) return;
  // Only the record goes; a count beyond the data takes what is left of it.
  int64_t left = int64_t{pkt->size} - offset;
  if (count > left) count = left;
  int64_t tail = left - count;
  memmove(pkt->data + offset, pkt->data + offset + count, static_cast<size_t>(tail));
  av_shrink_packet(pkt, static_cast<int>(pkt->size - count));
}

}  // namespace stellwick
