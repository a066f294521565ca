/*
 * Builds the overlay texts from a record's name, timestamp and extension-1 text rows, from a given
 * text, or from standard input. Each result goes through escape_drawtext_text, which cuts it to
 * 260 bytes and returns a new malloc'ed text. Standard input is read only on the first call, and
 * later calls return an empty escaped text.
 */
#include "overlay/text_sources.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "common/log.h"
#include "common/portability.h"
#include "overlay/drawtext_escaping.h"

namespace stellwick {

namespace {

constexpr size_t kTimeArea = 260;
constexpr size_t kLinesArea = 1280;
constexpr size_t kStdinBytes = 1280;

bool stdin_read = false;

}  // namespace

char* overlay_name_from_record(const b2_header* header) {
  return escape_drawtext_text(copy_text_or_die(header->name, strnlen(header->name, sizeof header->name)));
}

char* overlay_time_from_record(const b2_header* header, const char* time_format) {
  const int64_t seconds = header->timestamp;  // unsigned 32 bits: never before 1970
  struct tm local;
  stellwick::localtime_r(&seconds, &local);  // a failed conversion leaves zeros, which are formatted
  char area[kTimeArea];
  const size_t len = strftime(area, sizeof area, time_format ? time_format : "%m-%d-%Y\\n%H:%M:%S", &local);
  return escape_drawtext_text(copy_text_or_die(area, len));  // 0 also when it did not fit
}

char* overlay_lines_from_ext1(const b2_header* header, const b2_ext1* ext1, const line_block* rows) {
  char area[kLinesArea];
  size_t len = 0;
  // Rows are joined only while the flag is set and rows exist. Count and width take the smaller of
  // the extension's and the block's values, and a negative width counts as 0.
  if ((header->ext_flag & b2_flag_ext1) != 0 && ext1->line_count > 0 && rows->rows) {
    const int32_t count = std::min<int32_t>(ext1->line_count, rows->row_count);
    const int32_t width = std::max<int32_t>(0, std::min<int32_t>(ext1->line_width, rows->row_width));
    for (int32_t k = 0; k < count; ++k) {
      // Each row stops at its zero byte, at the width, or at the room left, and one byte is always
      // kept spare: with 1270 bytes used, at most 9 more go in.
      const size_t n = std::min(strnlen(rows->rows[k], static_cast<size_t>(width)), sizeof area - 1 - len);
      memcpy(area + len, rows->rows[k], n);
      len += n;
      // A line feed goes only between rows, never after the last row or before any text.
      if (k + 1 < count && len > 0 && len < sizeof area - 1) area[len++] = '\n';
    }
  }
  return escape_drawtext_text(copy_text_or_die(area, len));
}

char* overlay_text_copy(const char* text) { return escape_drawtext_text(copy_text_or_die(text, strlen(text))); }

char* overlay_text_from_stdin(int stop_fd) {
  char* text = static_cast<char*>(alloc_or_die(kStdinBytes + 1));
  memset(text, 0, kStdinBytes + 1);
  if (!stdin_read) {
    stdin_read = true;
    size_t got = 0;
    while (got < kStdinBytes) {
      const ssize_t n = read_unless_stopped(STDIN_FILENO, text + got, kStdinBytes - got, stop_fd);
      if (n <= 0) break;  // end of input, a failed or closed standard input, or the stop: what came is kept
      got += static_cast<size_t>(n);
    }
    close(STDIN_FILENO);
    // Apostrophes become backticks before escaping, so escaping never meets one in this text.
    replace_char(text, '\'', '`');
  }
  return escape_drawtext_text(text);
}

void replace_char(char* text, char from, char to) {
  for (char* p = text; (p = strchr(p, from)) != nullptr; ++p) *p = to;
}

}  // namespace stellwick
