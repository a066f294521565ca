#include "pipeline/stream_headers.h"

#include <climits>
#include <cstring>

namespace stellwick {

namespace {

// One unit of a start-code stream: where its start code begins, where its payload begins
// and where it ends (the next start code, a zero byte in front of it included).
struct unit {
  int start, payload, end;
};

bool start_code_at(const uint8_t* d, int size, int i) {
  return i + 3 <= size && d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1;
}

// The unit whose start code is at or after from, its end not yet sought: the packet's
// end, or its payload when another start code follows at once. False when none is left.
bool next_start(const uint8_t* d, int size, int from, unit* u) {
  int i = from;
  while (i + 3 <= size && !start_code_at(d, size, i)) ++i;
  if (i + 3 > size) return false;
  u->start = i > from && d[i - 1] == 0 ? i - 1 : i;
  u->payload = i + 3;
  const int p = u->payload;
  const bool empty = start_code_at(d, size, p) || (p < size && d[p] == 0 && start_code_at(d, size, p + 1));
  u->end = empty ? p : size;
  return true;
}

// Where the unit ends: at the next start code, a zero byte in front of it included.
int unit_end(const uint8_t* d, int size, const unit& u) {
  int j = u.payload;
  while (j + 3 <= size && !(d[j] == 0 && d[j + 1] == 0 && d[j + 2] == 1)) ++j;
  if (j + 3 > size) j = size;
  return j < size && j > u.payload && d[j - 1] == 0 ? j - 1 : j;
}

// The unit whose start code is at or after from; false when none is left.
bool next_unit(const uint8_t* d, int size, int from, unit* u) {
  if (!next_start(d, size, from, u)) return false;
  u->end = unit_end(d, size, *u);
  return true;
}

// The unit's type: the NAL unit type for H.264 and HEVC, the start code's value for
// MPEG-4 part 2; -1 when the unit is empty.
int unit_type(const uint8_t* d, const unit& u, AVCodecID codec) {
  if (u.payload >= u.end) return -1;
  const uint8_t b = d[u.payload];
  if (codec == AV_CODEC_ID_H264) return b & 0x1F;
  if (codec == AV_CODEC_ID_HEVC) return (b >> 1) & 0x3F;
  return b;
}

constexpr int kMpeg4VopStart = 0xB6;

bool is_vol(int type) { return type >= 0x20 && type <= 0x2F; }

bool is_parameter_set(int type, AVCodecID codec) {
  if (codec == AV_CODEC_ID_H264) return type == 7 || type == 8;
  return type >= 32 && type <= 34;  // HEVC VPS, SPS, PPS
}

bool is_delimiter(int type, AVCodecID codec) {
  return (codec == AV_CODEC_ID_H264 && type == 9) || (codec == AV_CODEC_ID_HEVC && type == 35);
}

// A unit that holds picture data: H.264 slices (1-5), HEVC VCL units (0-31), an MPEG-4
// part 2 VOP.
bool is_picture_unit(int type, AVCodecID codec) {
  if (codec == AV_CODEC_ID_H264) return type >= 1 && type <= 5;
  if (codec == AV_CODEC_ID_HEVC) return type >= 0 && type <= 31;
  return type == kMpeg4VopStart;
}

// Reads bits of a unit's payload, most significant first; -1 past its end.
struct bit_reader {
  const uint8_t* d;
  int64_t bit, limit;
  int64_t read(int n) {
    int64_t v = 0;
    for (int i = 0; i < n; ++i, ++bit) {
      if (bit >= limit) return -1;
      v = (v << 1) | ((d[bit >> 3] >> (7 - (bit & 7))) & 1);
    }
    return v;
  }
};

void clear_low_delay_in_vol(uint8_t* d, const unit& u) {
  bit_reader r{d, (int64_t{u.payload} + 1) * 8, int64_t{u.end} * 8};
  r.read(1);                                // random_accessible_vol
  r.read(8);                                // video_object_type_indication
  if (r.read(1) == 1) r.read(7);            // layer verid and priority
  if (r.read(4) == 0xF) r.read(16);         // extended pixel aspect ratio
  if (r.read(1) != 1) return;               // no control parameters: nothing is stated
  if (r.read(2) < 0 || r.bit >= r.limit) return;  // chroma format
  d[r.bit >> 3] &= static_cast<uint8_t>(~(0x80 >> (r.bit & 7)));
}

// Bits of vop_time_increment as the VOL states them: enough for its time resolution less
// one, at least one; -1 when the VOL cannot be read that far.
int time_increment_bits_of_vol(const uint8_t* d, const unit& u) {
  bit_reader r{d, (int64_t{u.payload} + 1) * 8, int64_t{u.end} * 8};
  r.read(1);                                   // random_accessible_vol
  r.read(8);                                   // video_object_type_indication
  int64_t verid = 1;
  if (r.read(1) == 1) {
    verid = r.read(4);
    r.read(3);                                 // priority
  }
  if (r.read(4) == 0xF) r.read(16);            // extended pixel aspect ratio
  if (r.read(1) == 1) {                        // control parameters
    r.read(3);                                 // chroma format, low_delay
    if (r.read(1) == 1) r.read(79);            // vbv parameters with their markers
  }
  const int64_t shape = r.read(2);
  if (shape == 3 && verid != 1) r.read(4);     // grayscale shape extension
  r.read(1);                                   // marker
  const int64_t resolution = r.read(16);
  if (resolution <= 0) return -1;
  int bits = 1;
  while (bits < 16 && (int64_t{1} << bits) < resolution) ++bits;
  return bits;
}

}  // namespace

int vop_time_increment_bits(const uint8_t* data, int size) {
  int bits = -1;
  unit u;
  for (int from = 0; data && size > 0 && next_unit(data, size, from, &u); from = u.end) {
    const int type = unit_type(data, u, AV_CODEC_ID_MPEG4);
    if (type == kMpeg4VopStart) break;  // the headers lie in front of the picture
    if (is_vol(type)) bits = time_increment_bits_of_vol(data, u);
  }
  return bits;
}

int first_vop_is_coded_intra(const uint8_t* data, int size, int time_bits) {
  unit u;
  for (int at = 0; data && next_start(data, size, at, &u); at = unit_end(data, size, u)) {
    if (unit_type(data, u, AV_CODEC_ID_MPEG4) != kMpeg4VopStart) continue;
    bit_reader r{data, (int64_t{u.payload} + 1) * 8, int64_t{size} * 8};
    if (r.read(2) != 0) return 0;  // vop_coding_type: not intra
    if (time_bits <= 0) return 1;  // the coded flag's place is not known
    while (r.read(1) == 1) {  // modulo_time_base: seconds passed, one bit each
    }
    r.read(1);  // marker
    r.read(time_bits);
    r.read(1);  // marker
    return r.read(1) == 1 ? 1 : 0;  // vop_coded; a VOP cut short codes nothing
  }
  return -1;
}

void clear_vol_low_delay(uint8_t* data, int size) {
  unit u;
  for (int from = 0; size > 0 && next_unit(data, size, from, &u); from = u.end) {
    const int type = unit_type(data, u, AV_CODEC_ID_MPEG4);
    if (type == kMpeg4VopStart) return;  // the headers lie in front of the picture
    if (is_vol(type)) clear_low_delay_in_vol(data, u);
  }
}

bool headers_go_in_band(AVCodecID codec) {
  return codec == AV_CODEC_ID_H264 || codec == AV_CODEC_ID_HEVC || codec == AV_CODEC_ID_MPEG4;
}

bool carries_stream_headers(const uint8_t* data, int size, AVCodecID codec) {
  if (!data || !headers_go_in_band(codec)) return false;
  unit u;
  // Headers come before the picture: the search ends at its first unit, whose bytes (most
  // of the packet) are never read.
  for (int at = 0; next_start(data, size, at, &u); at = unit_end(data, size, u)) {
    const int type = unit_type(data, u, codec);
    if (codec == AV_CODEC_ID_H264 && type == 7) return true;
    if (codec == AV_CODEC_ID_HEVC && type == 33) return true;
    if (codec == AV_CODEC_ID_MPEG4 && (type == 0xB0 || is_vol(type))) return true;
    if (is_picture_unit(type, codec)) return false;
  }
  return false;
}

int headers_offset(const uint8_t* data, int size, AVCodecID codec) {
  unit u;
  if (!data || !next_start(data, size, 0, &u) || u.start != 0) return 0;
  return is_delimiter(unit_type(data, u, codec), codec) ? unit_end(data, size, u) : 0;
}

std::vector<uint8_t> headers_from_start_code_extradata(const uint8_t* data, int size, AVCodecID codec) {
  std::vector<uint8_t> out;
  unit first;
  if (!data || size <= 0 || !headers_go_in_band(codec) || !next_unit(data, size, 0, &first) || first.start != 0) {
    return out;
  }
  if (codec == AV_CODEC_ID_MPEG4) return std::vector<uint8_t>(data, data + size);
  static const uint8_t start_code[4] = {0, 0, 0, 1};
  unit u;
  for (int at = 0; next_unit(data, size, at, &u); at = u.end) {
    if (!is_parameter_set(unit_type(data, u, codec), codec)) continue;
    out.insert(out.end(), start_code, start_code + 4);
    out.insert(out.end(), data + u.payload, data + u.end);
  }
  return out;
}

bool widen_start_codes(AVPacket* pkt) {
  const uint8_t* d = pkt->data;
  const int size = pkt->size;
  std::vector<int> narrow;  // offsets of three-byte start codes
  for (int i = 0; i + 3 <= size; ++i) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      if (i == 0 || d[i - 1] != 0) narrow.push_back(i);
      i += 2;
    }
  }
  if (narrow.empty()) return true;
  const int n = static_cast<int>(narrow.size());
  if (n > INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE - size) return false;
  if (av_grow_packet(pkt, n) < 0) return false;
  // From the back, in place: the bytes from the k-th narrow code on move k + 1 places, and
  // a zero goes in front of that code.
  uint8_t* w = pkt->data;  // the growth may have moved the payload
  int end = size;
  for (int k = n; k-- > 0;) {
    const int at = narrow[static_cast<size_t>(k)];
    memmove(w + at + k + 1, w + at, static_cast<size_t>(end - at));
    w[at + k] = 0;
    end = at;
  }
  return true;
}

bool put_into_packet(AVPacket* pkt, int at, const uint8_t* bytes, int n) {
  if (n <= 0) return true;
  const int old = pkt->size;
  if (at < 0 || at > old || n > INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE - old) return false;
  if (av_grow_packet(pkt, n) < 0) return false;
  uint8_t* d = pkt->data;  // the growth may have moved the payload
  memmove(d + at + n, d + at, static_cast<size_t>(old - at));
  memcpy(d + at, bytes, static_cast<size_t>(n));
  return true;
}

}  // namespace stellwick
