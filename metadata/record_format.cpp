/*
 * Builds records in memory. b2_build_header allocates a fresh 48-byte header, and each append
 * grows that same buffer with realloc_or_die and writes one extension entry: its fixed part,
 * little-endian positions, and any text rows. Callers chain them, passing the buffer and the
 * length each call returned into the next append. Line blocks hold the text rows an entry carries
 * and are paired through alloc_line_block and free_line_block.
 */
#include "metadata/record_format.h"

#include <cstdlib>
#include <cstring>

#include "metadata/byte_order.h"
#include "common/ffmpeg.h"
#include "common/log.h"

namespace stellwick {

namespace {

// Up to 32 bytes of text, NUL-padded; a text of 32 bytes or more fills the field.
void write_text_field(uint8_t* field, const char* text) {
  // A 40-byte text copies 32 bytes with no terminator; a 5-byte text gives 5 bytes and 27 zeros; a
  // null text gives 32 zeros.
  size_t n = text ? strnlen(text, b2_text_len) : 0;
  if (n) memcpy(field, text, n);
  memset(field + n, 0, b2_text_len - n);
}

// The text size of a kind-1/kind-4 entry being written; negative sizes write no text.
int32_t text_size(int8_t line_width, int8_t line_count) {
  // Width 10 and count 3 give 30 bytes; two int8 values multiplied in int32 reach at most 127 *
  // 127, so this cannot overflow.
  return line_width > 0 && line_count > 0 ? int32_t{line_width} * line_count : 0;
}

// Copies n text bytes from the line block, zeros where it holds fewer.
void write_rows(uint8_t* dst, int32_t n, const line_block* lines) {
  // Computed in 64 bits. A 2 by 8 block with n = 30 copies 16 bytes and zeros 14; a larger block
  // copies only n.
  int64_t have = lines && lines->block && lines->row_count > 0 && lines->row_width > 0
                     ? int64_t{lines->row_count} * lines->row_width
                     : 0;
  size_t take = static_cast<size_t>(have < n ? have : n);
  if (take) memcpy(dst, lines->block, take);
  memset(dst + take, 0, static_cast<size_t>(n) - take);
}

// Grows *rec from len to len + fixed + text bytes and returns the place of the new entry.
uint8_t* grow_record(uint8_t** rec, int32_t len, int32_t entry_len, int32_t* new_len) {
  int64_t total = int64_t{len} + entry_len;
  // A negative length or a total past INT32_MAX asks for UINT64_MAX bytes so that the new length
  // always fits in int32.
  if (len < 0 || total > INT32_MAX) realloc_or_die(*rec, UINT64_MAX);  // ends the process
  *rec = static_cast<uint8_t*>(realloc_or_die(*rec, static_cast<uint64_t>(total)));
  *new_len = static_cast<int32_t>(total);
  // The pointer is taken after realloc because *rec may have moved, so pointers taken earlier are
  // stale.
  return *rec + len;
}

}  // namespace

int alloc_line_block(line_block* lines, int32_t count, int32_t width) {
  // Sign-extended sizes: a negative count or width asks for more than any memory.
  int64_t row_bytes = int64_t{count} * static_cast<int64_t>(sizeof(char*));
  char** rows = static_cast<char**>(alloc_or_die(static_cast<uint64_t>(row_bytes)));
  int64_t block_bytes = int64_t{count} * width;
  char* block = static_cast<char*>(alloc_or_die(static_cast<uint64_t>(block_bytes)));
  // Every row points into the single block; only block and rows themselves are allocated.
  for (int32_t k = 0; k < count; ++k) rows[k] = block + int64_t{k} * width;
  memset(block, 0, static_cast<size_t>(block_bytes));
  lines->block = block;
  lines->rows = rows;
  lines->row_count = count;
  lines->row_width = width;
  return 1;
}

void free_line_block(line_block* lines) {
  if (!lines) return;
  free(lines->block);
  free(lines->rows);
  *lines = line_block{};
}

int32_t b2_build_header(uint8_t** rec, uint8_t rec_flag, uint8_t ext_flag, uint8_t aux_byte, const char* name,
                        uint32_t timestamp) {
  // Zero-initialised, so the four reserved bytes at 44..47 stay zero.
  uint8_t bytes[b2_header_len] = {};
  memcpy(bytes, b2_start_code, sizeof b2_start_code);
  bytes[4] = 2;
  bytes[5] = rec_flag;
  bytes[6] = ext_flag;
  bytes[7] = aux_byte;
  // Little-endian at offset 8, where b2_header reads timestamp.
  put_le32(bytes + 8, timestamp);
  write_text_field(bytes + 12, name);
  *rec = static_cast<uint8_t*>(alloc_or_die(b2_header_len));
  memcpy(*rec, bytes, b2_header_len);
  return b2_header_len;
}

int32_t b2_append_ext1(uint8_t** rec, int32_t len, int8_t line_width, int8_t line_count, int32_t x_loc,
                       int32_t y_loc, const line_block* lines) {
  int32_t n = text_size(line_width, line_count);
  int32_t new_len = 0;
  uint8_t* p = grow_record(rec, len, b2_ext1_len + n, &new_len);
  // Fixed part: id, pos_id, width, count, then x at 4 and y at 8; text starts at 12.
  p[0] = b2_flag_ext1;
  p[1] = 0;  // pos_id
  p[2] = static_cast<uint8_t>(line_width);
  p[3] = static_cast<uint8_t>(line_count);
  // Negative positions are stored as their two's-complement bit pattern through the uint32 cast.
  put_le32(p + 4, static_cast<uint32_t>(x_loc));
  put_le32(p + 8, static_cast<uint32_t>(y_loc));
  write_rows(p + b2_ext1_len, n, lines);
  return new_len;
}

int32_t b2_append_ext2(uint8_t** rec, int32_t len, int32_t x_loc, int32_t y_loc, const char* timestr) {
  int32_t new_len = 0;
  uint8_t* p = grow_record(rec, len, b2_ext2_len, &new_len);
  p[0] = b2_flag_ext2;
  p[1] = 1;  // version
  p[2] = p[3] = 0;
  put_le32(p + 4, static_cast<uint32_t>(x_loc));
  put_le32(p + 8, static_cast<uint32_t>(y_loc));
  write_text_field(p + 12, timestr);
  return new_len;
}

int32_t b2_append_ext4(uint8_t** rec, int32_t len, uint8_t pos_id, int8_t line_width, int8_t line_count,
                       int32_t x_loc, int32_t y_loc, const char* name, const line_block* lines) {
  int32_t n = text_size(line_width, line_count);
  int32_t new_len = 0;
  uint8_t* p = grow_record(rec, len, b2_ext4_len + n, &new_len);
  p[0] = b2_flag_ext4;
  p[1] = 1;  // version
  p[2] = pos_id;
  p[3] = static_cast<uint8_t>(line_width);
  p[4] = static_cast<uint8_t>(line_count);
  // Reserved bytes 5..7 are zeroed; the name goes at 16 and the text rows at 48.
  p[5] = p[6] = p[7] = 0;
  put_le32(p + 8, static_cast<uint32_t>(x_loc));
  put_le32(p + 12, static_cast<uint32_t>(y_loc));
  write_text_field(p + 16, name);
  write_rows(p + b2_ext4_len, n, lines);
  return new_len;
}

uint8_t b2_ext_flag_with_hash(uint8_t ext_flag, const void* ext2) {
  // ext_flag 0x01 gives 0x43 with an ext2 and 0x41 without.
  return static_cast<uint8_t>(ext_flag | b2_flag_hash | (ext2 ? b2_flag_ext2 : 0));
}

int b2_starts_packet(const AVPacket* pkt) {
  // The size check keeps the four-byte compare inside the packet; a match converts to 1.
  if (!pkt || pkt->size <= 3 || !pkt->data) return 0;
  return memcmp(pkt->data, b2_start_code, sizeof b2_start_code) == 0;
}

}  // namespace stellwick
