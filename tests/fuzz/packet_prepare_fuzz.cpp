// Drives the preparation and reading of one input video packet on arbitrary bytes, and
// checks the fast conversion, unescaping and search against literal byte-by-byte
// versions of the same rules.
//
// Input: one flag byte, then the packet's payload.
//   bit 0: convert length prefixes (H.264 input)
//   bit 1: also escape the packet's bytes and compare with the literal escape
//   bit 2: dump the record
//   bits 3-4: codec for re-inserting the parsed header (H.264, HEVC, MPEG-4, MJPEG)
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "metadata/escaping.h"
#include "metadata/length_units.h"
#include "metadata/record_dump.h"
#include "metadata/record_format.h"
#include "metadata/record_locate.h"
#include "metadata/record_reader.h"
#include "metadata/record_reinsertion.h"
#include "common/ffmpeg.h"

using namespace stellwick;

namespace {

[[noreturn]] void mismatch(const char* what) {
  fprintf(stderr, "mismatch: %s\n", what);
  abort();
}

// Literal versions, on a copy with zero padding behind the data.
struct padded {
  std::vector<uint8_t> b;
  int32_t size;
  padded(const uint8_t* d, int32_t n) : b(static_cast<size_t>(n) + AV_INPUT_BUFFER_PADDING_SIZE, 0), size(n) {
    if (n > 0) memcpy(b.data(), d, static_cast<size_t>(n));
  }
};

int ref_convert(padded& p) {
  uint8_t* d = p.b.data();
  if (d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1) return 2;
  if (p.size <= 0) return 1;
  int64_t pos = 0;
  do {
    uint32_t len = uint32_t{d[pos]} << 24 | uint32_t{d[pos + 1]} << 16 | uint32_t{d[pos + 2]} << 8 | d[pos + 3];
    const uint8_t sc[4] = {0, 0, 0, 1};
    for (int i = 0; i < 4; ++i)
      if (pos + i < p.size) d[pos + i] = sc[i];
    pos += 4 + static_cast<int64_t>(len);
  } while (pos < p.size);
  return 1;
}

void ref_escape(uint8_t* d, int32_t len) {
  if (len < 4) return;
  for (int32_t i = 0; i <= len - 4; ++i)
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) d[i] = d[i + 1] = 0xAA, d[i + 2] = 0xAB;
}

int ref_unescape(uint8_t* d, int32_t size) {
  auto at = [&](int64_t i) -> int { return i < size ? d[i] : -1; };
  int64_t pos;
  if (at(4) == 0x06 && at(5) == 0x05) pos = 6;
  else if (at(4) == 0x4E && at(5) == 0x01 && at(6) == 0x05) pos = 7;
  else return 0;
  int64_t payload = 0;
  for (;;) {
    int b = at(pos++);
    if (b < 0) return 0;
    payload += b;
    if (b != 0xFF) break;
  }
  for (int i = 0; i < 16; ++i)
    if (at(pos + i) != sei_identifier[i]) return 0;
  pos += 16;
  int64_t end = pos + payload - 16;
  for (int64_t i = pos; i + 3 <= end && i + 3 <= size; ++i)
    if (d[i] == 0xAA && d[i + 1] == 0xAA && d[i + 2] == 0xAB) d[i] = d[i + 1] = 0, d[i + 2] = 1;
  return 1;
}

int32_t ref_find(const padded& p) {
  const uint8_t* d = p.b.data();
  auto is_start = [&](int64_t j) {
    return (d[j] == 0xAA && d[j + 1] == 0xAA && d[j + 2] == 0xAB && d[j + 3] == 0xB2) ||
           (d[j] == 0x00 && d[j + 1] == 0x00 && d[j + 2] == 0x01 && d[j + 3] == 0xB2);
  };
  if (p.size <= 99) return -1;
  for (int32_t j = 0; j <= 99; ++j)
    if (is_start(j)) return j;
  for (int32_t k = p.size - 6; k >= 0; --k)
    if (is_start(k)) return k;
  return -1;
}

// An exact-size heap copy, so ASan flags any access outside the data.
uint8_t* exact_copy(const uint8_t* d, int32_t n) {
  uint8_t* b = static_cast<uint8_t*>(malloc(n > 0 ? static_cast<size_t>(n) : 1));
  if (n > 0) memcpy(b, d, static_cast<size_t>(n));
  return b;
}

bool holds_escaped_start(const uint8_t* d, int32_t n) {
  for (int32_t i = 0; i + 3 <= n; ++i)
    if (d[i] == 0xAA && d[i + 1] == 0xAA && d[i + 2] == 0xAB) return true;
  return false;
}

// Puts the parsed header with its hash block in front of the packet's bytes and reads it
// back. The escaped form has no escape for AA AA AB, so records holding it may not return.
void reinsert_record(const AVPacket* pkt, const b2_header* hdr, int32_t hdr_len, uint8_t flags) {
  const AVCodecID codecs[] = {AV_CODEC_ID_H264, AV_CODEC_ID_HEVC, AV_CODEC_ID_MPEG4, AV_CODEC_ID_MJPEG};
  const AVCodecID codec = codecs[(flags >> 3) & 3];
  AVPacket* out = av_packet_alloc();
  if (!out || av_packet_ref(out, pkt) < 0) abort();
  uint8_t* rec = exact_copy(reinterpret_cast<const uint8_t*>(hdr), hdr_len);
  int32_t len = b2_append_hash(&rec, hdr_len, out);
  if (len != hdr_len + b2_hash_block_len || !b2_verify_hash(rec, hdr_len, pkt->data, pkt->size))
    mismatch("hash block");
  const bool comparable = !holds_escaped_start(rec, len);
  const int32_t old = out->size;
  b2_insert(out, rec, len, codec);
  const bool sei = codec == AV_CODEC_ID_H264 || codec == AV_CODEC_ID_HEVC;
  const int32_t at = sei ? (codec == AV_CODEC_ID_H264 ? 23 : 24) : 0;
  if (out->size != old + at + len) mismatch("inserted size");
  if (old > 0 && memcmp(out->data + at + len, pkt->data, static_cast<size_t>(old)) != 0) mismatch("picture moved");
  if (sei && sei_unescape_b2(out->data, out->size) != 1) mismatch("record SEI");
  if (comparable && out->size > 99) {  // smaller packets hold no record for the search
    int32_t back_len = 0;
    b2_header* back = b2_parse_header(out, &back_len, 0, b2_find(out));
    if (b2_find(out) != at || !back || back_len != hdr_len ||
        memcmp(back, hdr, static_cast<size_t>(hdr_len)) != 0 ||
        !b2_verify_hash(out->data + at, hdr_len, out->data + at + len, out->size - at - len))
      mismatch("re-inserted record");
    free(back);
  }
  free(rec);
  av_packet_free(&out);
}

// The dump, the parse and the getters, on a packet of exactly its bytes.
void read_record(const AVPacket* pkt, uint8_t flags) {
  if (flags & 4) b2_dump(pkt);
  int32_t at = b2_find(pkt);
  int32_t hdr_len = -1;
  b2_header* hdr = b2_parse_header(pkt, &hdr_len, 0, at < 0 ? 0 : at);
  if ((hdr == nullptr) != (hdr_len == 0)) mismatch("header length");
  if (hdr) {
    reinsert_record(pkt, hdr, hdr_len, flags);
    int32_t first = at + hdr_len, len = -1;
    for (int32_t n = 0; n <= 11; ++n) {
      line_block lines;
      b2_ext1* e1 = b2_get_ext1(pkt, hdr, first, n, &len, &lines);
      if (e1 && len != b2_ext1_len) mismatch("ext1 length");
      for (int32_t r = 0; r < lines.row_count && e1; ++r) (void)memchr(lines.rows[r], 0, static_cast<size_t>(lines.row_width));
      free(e1);
      free_line_block(&lines);
      if (n > 0 && !e1) break;
    }
    b2_ext2* e2 = b2_get_ext2(pkt, hdr, first, &len);
    if (e2 && len != b2_ext2_len) mismatch("ext2 length");
    free(e2);
    for (int32_t n = 1; n <= 11; ++n) {
      line_block lines;
      b2_ext4* e4 = b2_get_ext4(pkt, hdr, first, n, &len, &lines);
      if (e4 && len != b2_ext4_len) mismatch("ext4 length");
      free(e4);
      free_line_block(&lines);
      if (!e4) break;
    }
    free(hdr);
  }
}

// The strip, on a padded packet whose buffer a second reference shares: the record's
// bytes go, the rest keeps its order, the padding is zeroed, the other reference stays.
void strip_record(AVPacket* pkt) {
  const std::vector<uint8_t> before(pkt->data, pkt->data + pkt->size);
  const int32_t n = pkt->size;
  int32_t hdr_len = 0;
  const int32_t at = b2_find(pkt);
  b2_header* hdr = b2_parse_header(pkt, &hdr_len, 0, at < 0 ? 0 : at);
  const bool record = hdr != nullptr;
  free(hdr);
  AVPacket* other = av_packet_alloc();
  if (!other || av_packet_ref(other, pkt) < 0) abort();
  b2_strip(pkt);
  const int32_t after = pkt->size;
  if (after > n || after < 0) mismatch("strip size");
  if (!record && after != n) mismatch("strip without a record");
  // At least the header goes, or all from the record on when the data ends sooner.
  if (record && after != at && (after < at || after > n - hdr_len)) mismatch("strip count");
  const int32_t front = record ? at : n;
  if (front > 0 && memcmp(pkt->data, before.data(), static_cast<size_t>(front)) != 0) mismatch("strip front");
  if (after > front &&
      memcmp(pkt->data + front, before.data() + (n - (after - front)), static_cast<size_t>(after - front)) != 0)
    mismatch("strip tail");
  for (int i = 0; i < AV_INPUT_BUFFER_PADDING_SIZE; ++i)
    if (pkt->data[after + i] != 0) mismatch("strip padding");
  if (other->size != n || (n > 0 && memcmp(other->data, before.data(), static_cast<size_t>(n)) != 0))
    mismatch("strip changed a shared buffer");
  av_packet_free(&other);
  (void)b2_find(pkt);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  const uint8_t flags = data[0];
  const uint8_t* body = data + 1;
  const int32_t n = static_cast<int32_t>(size - 1);

  padded ref(body, n);
  uint8_t* fast = exact_copy(body, n);

  if (flags & 2) {
    uint8_t* e = exact_copy(body, n);
    b2_escape(e, n);
    padded r(body, n);
    ref_escape(r.b.data(), n);
    if (n > 0 && memcmp(e, r.b.data(), static_cast<size_t>(n)) != 0) mismatch("escape");
    free(e);
  }

  // Length-prefixed units: the search in place finds what the start-code form shows, and
  // neither it nor the conversion to length prefixes reads or writes outside its bytes.
  {
    uint8_t* units = exact_copy(body, n);
    const int32_t in_units = b2_find_in_length_units(units, n);
    if (length_units_regular(units, n)) {
      uint8_t* converted = exact_copy(body, n);
      length_prefix_to_start_codes(converted, n);
      if (in_units != b2_find(converted, n)) mismatch("find in length units");
      free(converted);
    }
    std::vector<uint8_t> out(static_cast<size_t>(length_units_bound(n)));
    if (annexb_to_length_units(units, n, out.data()) > static_cast<int64_t>(out.size())) mismatch("length units bound");
    free(units);
  }

  if (flags & 1) {
    int a = length_prefix_to_start_codes(fast, n);
    if (a != ref_convert(ref)) mismatch("conversion result");
  }
  if (sei_unescape_b2(fast, n) != ref_unescape(ref.b.data(), n)) mismatch("unescape result");
  if (n > 0 && memcmp(fast, ref.b.data(), static_cast<size_t>(n)) != 0) mismatch("prepared bytes");
  for (int i = 0; i < AV_INPUT_BUFFER_PADDING_SIZE; ++i)
    if (ref.b[static_cast<size_t>(n) + i] != 0) mismatch("write past the data");
  int32_t found = b2_find(fast, n);
  if (found != ref_find(ref)) mismatch("find");

  // The reads get exactly the bytes, with no padding behind them, so ASan flags any read
  // past the data; the packet owns no buffer, so freeing it leaves fast alone.
  AVPacket* exact = av_packet_alloc();
  if (!exact) abort();
  exact->data = fast;
  exact->size = n;
  if (b2_find(exact) != found) mismatch("find on packet");
  read_record(exact, flags);
  av_packet_free(&exact);

  // The strip zeroes the padding: it gets the bytes as FFmpeg hands them over.
  AVPacket* pkt = av_packet_alloc();
  if (!pkt || av_new_packet(pkt, n) < 0) abort();
  if (n > 0) memcpy(pkt->data, fast, static_cast<size_t>(n));
  free(fast);
  strip_record(pkt);
  av_packet_free(&pkt);
  return 0;
}
