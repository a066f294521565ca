#include "pipeline/stream_headers.h"

#include <climits>
#include <cstring>

#include "metadata/byte_cursor.h"

namespace stellwick {

namespace {

// One unit of a start-code stream: where its start code begins, where its payload begins
// and where it ends (the next start code, a zero byte in front of it included).
struct unit {
  int start, payload, end;
};

bool start_code_at(const byte_cursor& in, int i) {
  static const uint8_t start_code[3] = {0x00, 0x00, 0x01};
  return in.bytes_at(i, start_code, sizeof start_code);
}

// The unit whose start code is at or after from, its end not yet sought: the packet's
// end, or its payload when another start code follows at once. False when none is left.
bool next_start(const byte_cursor& in, int from, unit* u) {
  const ptrdiff_t found = in.find_start_code(from);
  if (found < 0) return false;
  const int i = static_cast<int>(found);
  u->start = i > from && in.peek_at(i - 1) == 0 ? i - 1 : i;
  u->payload = i + 3;
  const int p = u->payload;
  const bool empty = start_code_at(in, p) || (in.peek_at(p) == 0 && start_code_at(in, p + 1));
  u->end = empty ? p : static_cast<int>(in.size());
  return true;
}

// Where the unit ends: at the next start code, a zero byte in front of it included.
int unit_end(const byte_cursor& in, const unit& u) {
  const ptrdiff_t found = in.find_start_code(u.payload);
  const int j = found < 0 ? static_cast<int>(in.size()) : static_cast<int>(found);
  return found >= 0 && j > u.payload && in.peek_at(j - 1) == 0 ? j - 1 : j;
}

// The unit whose start code is at or after from; false when none is left.
bool next_unit(const byte_cursor& in, int from, unit* u) {
  if (!next_start(in, from, u)) return false;
  u->end = unit_end(in, *u);
  return true;
}

// The unit's type; -1 when the unit is empty.
int unit_type(const byte_cursor& in, const unit& u, AVCodecID codec) {
  if (u.payload >= u.end) return -1;
  return unit_type_of(in.peek_at(u.payload), codec);
}

constexpr int kMpeg4VopStart = 0xB6;

bool is_vol(int type) { return type >= 0x20 && type <= 0x2F; }

bool is_parameter_set(int type, AVCodecID codec) {
  if (codec == AV_CODEC_ID_H264) return type == 7 || type == 8;
  return type >= 32 && type <= 34;  // HEVC VPS, SPS, PPS
}

// Reads fields of a unit's payload, most significant bit first; a field that does not
// fit in what is left reads as -1 and ends the reading.
struct field_reader {
  bit_cursor bits;
  int64_t read(int n) {  // n up to 32
    if (bits.bits_left() < n) {
      bits.seek(bits.size_in_bits());
      return -1;
    }
    return bits.get_bits(n);
  }
  void skip(int n) {
    if (bits.bits_left() < n) bits.seek(bits.size_in_bits());
    else bits.skip_bits(n);
  }
  bool at_end() const { return bits.bits_left() <= 0; }
};

// The payload of a VOL behind its start code's value, to the unit's end.
byte_cursor vol_fields(const byte_cursor& in, const unit& u) {
  return in.sub(int64_t{u.payload} + 1, u.end > u.payload ? static_cast<size_t>(u.end - u.payload - 1) : 0);
}

void clear_low_delay_in_vol(byte_writer& out, const unit& u) {
  field_reader r{bit_cursor(vol_fields(out.reader(), u))};
  r.read(1);                                // random_accessible_vol
  r.read(8);                                // video_object_type_indication
  if (r.read(1) == 1) r.read(7);            // layer verid and priority
  if (r.read(4) == 0xF) r.read(16);         // extended pixel aspect ratio
  if (r.read(1) != 1) return;               // no control parameters: nothing is stated
  if (r.read(2) < 0 || r.at_end()) return;  // chroma format
  const int64_t bit = r.bits.tell();
  const ptrdiff_t at = u.payload + 1 + bit / 8;
  out.put_at(at, static_cast<uint8_t>(out.reader().peek_at(at) & ~(0x80 >> (bit & 7))));
}

// Bits of vop_time_increment as the VOL states them: enough for its time resolution less
// one, at least one; -1 when the VOL cannot be read that far.
int time_increment_bits_of_vol(const byte_cursor& in, const unit& u) {
  field_reader r{bit_cursor(vol_fields(in, u))};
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
    if (r.read(1) == 1) r.skip(79);            // vbv parameters with their markers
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

int unit_type_of(uint8_t first, AVCodecID codec) {
  if (codec == AV_CODEC_ID_H264) return first & 0x1F;
  if (codec == AV_CODEC_ID_HEVC) return (first >> 1) & 0x3F;
  return first;
}

bool is_delimiter(int type, AVCodecID codec) {
  return (codec == AV_CODEC_ID_H264 && type == 9) || (codec == AV_CODEC_ID_HEVC && type == 35);
}

bool is_picture_unit(int type, AVCodecID codec) {
  if (codec == AV_CODEC_ID_H264) return type >= 1 && type <= 5;
  if (codec == AV_CODEC_ID_HEVC) return type >= 0 && type <= 31;
  return type == kMpeg4VopStart;
}

bool opens_stream_headers(int type, AVCodecID codec) {
  if (codec == AV_CODEC_ID_H264) return type == 7;
  if (codec == AV_CODEC_ID_HEVC) return type == 33;
  return codec == AV_CODEC_ID_MPEG4 && (type == 0xB0 || is_vol(type));
}

int vop_time_increment_bits(const uint8_t* data, int size) {
  const byte_cursor in = byte_cursor::of(data, size);
  int bits = -1;
  unit u;
  for (int from = 0; next_unit(in, from, &u); from = u.end) {
    const int type = unit_type(in, u, AV_CODEC_ID_MPEG4);
    if (type == kMpeg4VopStart) break;  // the headers lie in front of the picture
    if (is_vol(type)) bits = time_increment_bits_of_vol(in, u);
  }
  return bits;
}

int first_vop_is_coded_intra(const uint8_t* data, int size, int time_bits) {
  const byte_cursor in = byte_cursor::of(data, size);
  unit u;
  for (int at = 0; next_start(in, at, &u); at = unit_end(in, u)) {
    if (unit_type(in, u, AV_CODEC_ID_MPEG4) != kMpeg4VopStart) continue;
    field_reader r{bit_cursor(in.sub(int64_t{u.payload} + 1, in.size()))};
    if (r.read(2) != 0) return 0;  // vop_coding_type: not intra
    if (time_bits <= 0) return 1;  // the coded flag's place is not known
    while (r.read(1) == 1) {  // modulo_time_base: seconds passed, one bit each
    }
    r.read(1);  // marker
    r.skip(time_bits);
    r.read(1);  // marker
    return r.read(1) == 1 ? 1 : 0;  // vop_coded; a VOP cut short codes nothing
  }
  return -1;
}

void clear_vol_low_delay(uint8_t* data, int size) {
  byte_writer out = byte_writer::of(data, size);
  const byte_cursor in = out.reader();
  unit u;
  for (int from = 0; next_unit(in, from, &u); from = u.end) {
    const int type = unit_type(in, u, AV_CODEC_ID_MPEG4);
    if (type == kMpeg4VopStart) return;  // the headers lie in front of the picture
    if (is_vol(type)) clear_low_delay_in_vol(out, u);
  }
}

bool headers_go_in_band(AVCodecID codec) {
  return codec == AV_CODEC_ID_H264 || codec == AV_CODEC_ID_HEVC || codec == AV_CODEC_ID_MPEG4;
}

bool carries_stream_headers(const uint8_t* data, int size, AVCodecID codec) {
  if (!data || !headers_go_in_band(codec)) return false;
  const byte_cursor in = byte_cursor::of(data, size);
  unit u;
  // Headers come before the picture: the search ends at its first unit, whose bytes (most
  // of the packet) are never read.
  for (int at = 0; next_start(in, at, &u); at = unit_end(in, u)) {
    const int type = unit_type(in, u, codec);
    if (opens_stream_headers(type, codec)) return true;
    if (is_picture_unit(type, codec)) return false;
  }
  return false;
}

int headers_offset(const uint8_t* data, int size, AVCodecID codec) {
  const byte_cursor in = byte_cursor::of(data, size);
  unit u;
  if (!next_start(in, 0, &u) || u.start != 0) return 0;
  return is_delimiter(unit_type(in, u, codec), codec) ? unit_end(in, u) : 0;
}

std::vector<uint8_t> headers_from_start_code_extradata(const uint8_t* data, int size, AVCodecID codec) {
  std::vector<uint8_t> out;
  const byte_cursor in = byte_cursor::of(data, size);
  unit first;
  if (!headers_go_in_band(codec) || !next_unit(in, 0, &first) || first.start != 0) return out;
  if (codec == AV_CODEC_ID_MPEG4) return std::vector<uint8_t>(in.start, in.end);
  static const uint8_t start_code[4] = {0, 0, 0, 1};
  unit u;
  for (int at = 0; next_unit(in, at, &u); at = u.end) {
    if (!is_parameter_set(unit_type(in, u, codec), codec)) continue;
    const byte_cursor set = in.sub(u.payload, static_cast<size_t>(u.end - u.payload));
    out.insert(out.end(), start_code, start_code + 4);
    out.insert(out.end(), set.start, set.end);
  }
  return out;
}

bool widen_start_codes(AVPacket* pkt) {
  const byte_cursor in = byte_cursor::of(pkt->data, pkt->size);
  const int size = static_cast<int>(in.size());
  std::vector<int> narrow;  // offsets of three-byte start codes
  for (ptrdiff_t i = 0; (i = in.find_start_code(i)) >= 0; i += 3) {
    if (i == 0 || in.peek_at(i - 1) != 0) narrow.push_back(static_cast<int>(i));
  }
  if (narrow.empty()) return true;
  const int n = static_cast<int>(narrow.size());
  if (n > INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE - size) return false;
  if (av_grow_packet(pkt, n) < 0) return false;
  // From the back, in place: the bytes from the k-th narrow code on move k + 1 places, and
  // a zero goes in front of that code. The last code's move ends at size + n, the grown
  // size, and each earlier one where the next zero goes.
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
