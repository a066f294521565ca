#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>

struct AVPacket;

namespace stellwick {

// The "B2 Frame" record: a fixed header, then extension entries back to back, then
// (on re-inserted records) the hash block. Multi-byte fields are little-endian; the
// structs below mirror the bytes exactly, so a heap copy of the bytes is read through them.
static_assert(std::endian::native == std::endian::little, "record structs assume a little-endian host");

constexpr int32_t b2_header_len = 48;     // version 2
constexpr int32_t b2_header_v1_len = 46;  // version 1: two reserved bytes instead of four
constexpr int32_t b2_ext1_len = 12;       // fixed part; the text rows follow
constexpr int32_t b2_ext2_len = 44;
constexpr int32_t b2_ext4_len = 48;       // fixed part; the text rows follow
constexpr int32_t b2_text_len = 32;       // name and timestr fields

constexpr uint8_t b2_flag_ext1 = 0x01;
constexpr uint8_t b2_flag_ext2 = 0x02;
constexpr uint8_t b2_flag_ext4 = 0x04;
constexpr uint8_t b2_flag_hash = 0x40;

constexpr uint8_t b2_start_code[4] = {0x00, 0x00, 0x01, 0xB2};

struct b2_header {
  uint8_t start_code[4];
  uint8_t version;
  uint8_t rec_flag;
  uint8_t ext_flag;
  uint8_t aux_byte;
  uint32_t timestamp;  // seconds since 1970-01-01 UTC
  char name[b2_text_len];
  uint8_t reserved[4];  // version 1 has only the first two
};

// Text lines at a position.
struct b2_ext1 {
  uint8_t ext_id;  // 1
  uint8_t pos_id;
  int8_t line_width;
  int8_t line_count;
  int32_t x_loc;
  int32_t y_loc;
};

// Status string at a position.
struct b2_ext2 {
  uint8_t ext_id;   // 2
  uint8_t version;  // 1
  uint8_t reserved[2];
  int32_t x_loc;
  int32_t y_loc;
  char timestr[b2_text_len];
};

// Named block of text lines.
struct b2_ext4 {
  uint8_t ext_id;   // 4
  uint8_t version;  // 1
  uint8_t pos_id;
  int8_t line_width;
  int8_t line_count;
  uint8_t reserved[3];
  int32_t x_loc;
  int32_t y_loc;
  char name[b2_text_len];
};

static_assert(sizeof(b2_header) == 48 && offsetof(b2_header, timestamp) == 8 &&
              offsetof(b2_header, name) == 12 && offsetof(b2_header, reserved) == 44);
static_assert(sizeof(b2_ext1) == 12 && offsetof(b2_ext1, x_loc) == 4 && offsetof(b2_ext1, y_loc) == 8);
static_assert(sizeof(b2_ext2) == 44 && offsetof(b2_ext2, x_loc) == 4 && offsetof(b2_ext2, timestr) == 12);
static_assert(sizeof(b2_ext4) == 48 && offsetof(b2_ext4, line_count) == 4 && offsetof(b2_ext4, x_loc) == 8 &&
              offsetof(b2_ext4, y_loc) == 12 && offsetof(b2_ext4, name) == 16);

// An entry's text rows in memory: row_count rows of row_width bytes, back to back in
// one zeroed block, as they stand in the record. Rows have no terminator of their own.
// Readers of the rows go by row_count and row_width, never by the entry's own fields:
// an entry with unusable sizes is handed out with an empty line block.
struct line_block {
  char* block = nullptr;   // row_count * row_width bytes
  char** rows = nullptr;   // row k == block + k * row_width
  int32_t row_count = 0;
  int32_t row_width = 0;
};

// Allocates count rows of width bytes, all zero, and returns 1. Allocation goes through
// alloc_or_die, so a negative count, or a negative width with rows, ends the process.
int alloc_line_block(line_block* lines, int32_t count, int32_t width);
// Releases the block and the row array and leaves *lines empty; empty blocks are fine.
void free_line_block(line_block* lines);

// Writers. *rec is a heap buffer the caller owns (release with free); the appends grow
// it with realloc and update *rec. Each returns the record's new length. line_width and
// line_count are expected to be 0 or more, and lines to hold those rows; rows that lines
// lacks are written as zeros.
int32_t b2_build_header(uint8_t** rec, uint8_t rec_flag, uint8_t ext_flag, uint8_t aux_byte,
                        const char* name, uint32_t timestamp);
int32_t b2_append_ext1(uint8_t** rec, int32_t len, int8_t line_width, int8_t line_count, int32_t x_loc,
                       int32_t y_loc, const line_block* lines);
int32_t b2_append_ext2(uint8_t** rec, int32_t len, int32_t x_loc, int32_t y_loc, const char* timestr);
int32_t b2_append_ext4(uint8_t** rec, int32_t len, uint8_t pos_id, int8_t line_width, int8_t line_count,
                       int32_t x_loc, int32_t y_loc, const char* name, const line_block* lines);

// ext_flag with the hash-block bit set, and the kind-2 bit too when ext2 is non-null.
uint8_t b2_ext_flag_with_hash(uint8_t ext_flag, const void* ext2);

// 1 when the packet is longer than 3 bytes and begins with the plain start code 00 00 01 B2.
int b2_starts_packet(const AVPacket* pkt);

}  // namespace stellwick
