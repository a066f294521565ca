/*
 * Builds the ten-byte hash block that follows a record header, checks it again, and puts a
 * finished record in front of a packet's encoded picture. b2_append_hash grows the caller's header
 * buffer and fills the block through write_block. b2_verify_hash rebuilds the same block in a
 * local buffer and compares it, so writer and reader share one layout and one b2_hash. b2_insert
 * is independent of the hash: for H.264 and HEVC it writes an SEI prefix and escapes the record
 * before copying it in.
 */
#include "metadata/record_reinsertion.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "metadata/byte_order.h"
#include "metadata/escaping.h"
#include "common/log.h"

namespace stellwick {

// b2_hash returns a remainder of the modulus, so every result, negative ones included, fits a
// signed 32-bit value, and low32 keeps it whole as its two's-complement bits.
static_assert(b2_hash_modulus > 0 && b2_hash_modulus <= INT32_MAX, "remainders must fit in 32 bits");

namespace {

uint32_t low32(int64_t v) { return static_cast<uint32_t>(v); }

// Writes the block for header bytes rec[0..len) and the given picture bytes at rec + len.
void write_block(uint8_t* block, const uint8_t* rec, int32_t len, const uint8_t* payload, int32_t payload_size) {
  uint32_t h_frame = low32(b2_hash(payload, payload_size, b2_hash_seed));
  uint32_t h_rec = low32(b2_hash(rec, len, b2_hash_seed));
  // The tag bytes 40 01 come first, then the picture hash at bytes 2..5 and the header hash at
  // 6..9, which ends at byte 10, the block length.
  block[0] = 0x40;
  block[1] = 0x01;
  put_le32(block + 2, h_frame);
  put_le32(block + 6, h_rec);
}

}  // namespace

int64_t b2_hash(const uint8_t* data, int32_t count, uint32_t seed) {
  // Unsigned arithmetic is the wrapping two's-complement accumulator without signed overflow.
  uint64_t acc = static_cast<uint32_t>(b2_hash_start + seed);
  // A null pointer hashes no bytes whatever the count, so a missing payload gives (start + seed) %
  // modulus.
  if (data)
    for (int32_t i = 0; i < count; ++i) acc = acc * b2_hash_multiplier + data[i];
  return static_cast<int64_t>(acc) % b2_hash_modulus;
}

int32_t b2_append_hash(uint8_t** rec, int32_t len, const AVPacket* pkt) {
  if (!rec) return 0;
  // A negative length or a null header counts as an empty header, so the block is written at
  // offset 0 and hashes no header bytes.
  if (len < 0 || !*rec) len = 0;
  if (len > INT32_MAX - b2_hash_block_len) alloc_or_die(UINT64_MAX);  // ends the process
  const uint8_t* payload = pkt ? pkt->data : nullptr;
  int32_t payload_size = pkt ? pkt->size : 0;

  *rec = static_cast<uint8_t*>(realloc_or_die(*rec, static_cast<uint64_t>(len) + b2_hash_block_len));
  // Both hashes are taken after the reallocation, so the header hash reads the bytes at their new
  // address.
  write_block(*rec + len, *rec, len, payload, payload_size);
  return len + b2_hash_block_len;
}

int b2_verify_hash(const uint8_t* rec, int32_t hdr_len, const uint8_t* payload, int32_t payload_size) {
  if (!rec || hdr_len < 0 || hdr_len > INT32_MAX - b2_hash_block_len) return 0;
  uint8_t expected[b2_hash_block_len];
  write_block(expected, rec, hdr_len, payload, payload_size);
  return memcmp(expected, rec + hdr_len, b2_hash_block_len) == 0;
}

void b2_insert(AVPacket* pkt, uint8_t* rec, int32_t len, AVCodecID codec_id) {
  if (!pkt || !rec || len <= 0 || pkt->size < 0) return;
  const int old = pkt->size;
  const bool sei = codec_id == AV_CODEC_ID_H264 || codec_id == AV_CODEC_ID_HEVC;

  uint8_t* prefix = nullptr;
  int32_t n = 0;
  if (sei)
    prefix = codec_id == AV_CODEC_ID_H264 ? sei_prefix_h264(static_cast<uint32_t>(len), &n)
                                          : sei_prefix_hevc(static_cast<uint32_t>(len), &n);

  // A growth that FFmpeg's packet size (data and padding in an int) cannot take counts
  // as a failed one.
  int64_t grow = int64_t{n} + len;
  // FFmpeg keeps its padding behind the data, so old + grow + padding must stay within int.
  const int64_t room = int64_t{INT_MAX} - AV_INPUT_BUFFER_PADDING_SIZE - old;
  if (grow > room || av_grow_packet(pkt, static_cast<int>(grow)) < 0) {
    free(prefix);
    return;
  }
  uint8_t* data = pkt->data;  // the growth may have moved the payload
  // av_grow_packet adds its space at the end; moving the old picture up by grow frees the front
  // for the prefix and the record, and memmove is needed because the two ranges overlap.
  if (old > 0) memmove(data + grow, data, static_cast<size_t>(old));
  if (sei) {
    memcpy(data, prefix, static_cast<size_t>(n));
    free(prefix);
    b2_escape(rec, len);
  }
  memcpy(data + n, rec, static_cast<size_t>(len));
}

}  // namespace stellwick
