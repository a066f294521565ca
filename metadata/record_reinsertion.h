#pragma once
#include <cstdint>

#include "common/ffmpeg.h"

namespace stellwick {

// The block appended to a re-inserted record header: 40 01, then the low 32 bits of the
// hash of the encoded picture and of the header bytes in front of the block, both
// little-endian.
constexpr int32_t b2_hash_block_len = 10;

// The hash's constants, shared by every writer and reader of a block. The accumulator
// wraps at 64 bits (computed unsigned, so no signed overflow), and the modulus is below
// 2^31, so every remainder, negative ones included, fits in a signed 32-bit value.
constexpr uint64_t b2_hash_multiplier = 0x100000001B3;  // 1099511628211, odd
constexpr uint32_t b2_hash_start = 0x811C9DC5;          // 2166136261
constexpr uint32_t b2_hash_seed = 0x9E3779B9;           // 2654435769, what b2_append_hash passes
constexpr int64_t b2_hash_modulus = 2147483647;         // 2^31 - 1, prime

// Accumulator = (start + seed) as unsigned 32 bits, then acc * multiplier + byte for each
// byte (wrapping, two's complement); the result is acc % modulus truncated toward zero,
// so it takes the accumulator's sign. A count of 0 or less hashes no bytes.
int64_t b2_hash(const uint8_t* data, int32_t count, uint32_t seed);

// Appends the hash block for the header bytes (*rec, len of them) and the packet's payload.
// *rec is a heap block (malloc/free) that is replaced by a larger one; returns len + 10.
// The packet is not changed. Allocation failure ends the process.
int32_t b2_append_hash(uint8_t** rec, int32_t len, const AVPacket* pkt);

// The block's reader, for consumers of the written files (the run itself never checks a
// block): 1 when the hash block right after hdr_len header bytes at rec matches those
// bytes and the picture bytes (payload, payload_size of them), else 0. rec must hold
// hdr_len + 10 bytes.
int b2_verify_hash(const uint8_t* rec, int32_t hdr_len, const uint8_t* payload, int32_t payload_size);

// Puts the record (rec, len bytes: header and hash block) in front of the encoded picture.
// H.264 and HEVC: SEI prefix, then the record escaped in place in rec; other codecs: the
// record as it is. When the packet cannot grow, packet and rec stay as they were. Only
// the payload changes; rec stays the caller's.
void b2_insert(AVPacket* pkt, uint8_t* rec, int32_t len, AVCodecID codec_id);

}  // namespace stellwick
