/*
 * Prints a packet's record for inspection. b2_dump locates the record with b2_find, parses the
 * header, then walks the kind-1 entries, the kind-2 entry and the kind-4 entries in that order,
 * logging each field and each text row. Each entry and its line block are freed before the next
 * getter call, and the header is freed last. b2_asctime formats the timestamp into one static
 * buffer, and hex_dump prints raw bytes to standard output.
 */
#include "metadata/record_dump.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "metadata/record_format.h"
#include "metadata/record_locate.h"
#include "metadata/record_reader.h"
#include "common/log.h"
#include "common/portability.h"

namespace stellwick {

namespace {

// Three letters per name with no separators, picked at 3 * i and printed with %.3s.
const char day_names[] = "SunMonTueWedThuFriSat";
const char month_names[] = "JanFebMarAprMayJunJulAugSepOctNovDec";

// Room for the 24 characters of any real date, and for every int a caller's struct tm
// might hold, so odd fields cannot overrun it.
char asctime_buf[96];

// A byte as "%02x" shows it after widening with its sign: 80..FF print as ffffff80..ffffffff.
unsigned sign_widened(uint8_t b) { return static_cast<unsigned>(int32_t{static_cast<int8_t>(b)}); }

// The length of a text field: up to its first zero byte, at most its width.
int text_len(const char* field, int32_t width) {
  // strnlen stops at width, so a field with no zero byte is never read past its width; a width of
  // 0 or less gives length 0.
  return width > 0 ? static_cast<int>(strnlen(field, static_cast<size_t>(width))) : 0;
}

// Goes by the block's own row_count and row_width, so an empty line block prints nothing; rows are
// numbered from 1.
void dump_lines(const line_block& lines) {
  for (int32_t i = 0; i < lines.row_count; ++i)
    log_msg(-1, 0, "line-%02d [%.*s]", i + 1, text_len(lines.rows[i], lines.row_width), lines.rows[i]);
}

}  // namespace

const char* b2_asctime(const struct tm* tm) {
  auto name = [](const char* names, int count, int i) { return i >= 0 && i < count ? names + 3 * i : "???"; };
  // The year is widened before adding 1900 so a huge tm_year cannot overflow; tm_year 70 prints
  // 1970.
  snprintf(asctime_buf, sizeof asctime_buf, "%.3s %.3s%3d %.2d:%.2d:%.2d %lld", name(day_names, 7, tm->tm_wday),
           name(month_names, 12, tm->tm_mon), tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec,
           static_cast<long long>(tm->tm_year) + 1900);
  return asctime_buf;
}

void hex_dump(const void* data, uint64_t count) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // A null pointer prints only the line feed.
  if (p)
    for (uint64_t i = 0; i < count; ++i) printf("%02X", p[i]);
  putchar('\n');
  fflush(stdout);
}

void b2_dump(const AVPacket* pkt) {
  const int32_t offset = b2_find(pkt);
  int32_t hdr_len = 0;
  b2_header* hdr = b2_parse_header(pkt, &hdr_len, 1, offset);
  if (!hdr) {
    log_msg(4, 0, "Cannot parse B2 Frame");
    return;
  }

  log_msg(-1, 0, "==> B2 Frame Start");
  log_msg(-1, 0, "version    [%02x]", sign_widened(hdr->version));
  log_msg(-1, 0, "rec_flag   [%02x]", sign_widened(hdr->rec_flag));
  log_msg(-1, 0, "ext_flag   [%02x]", sign_widened(hdr->ext_flag));
  const int64_t seconds = hdr->timestamp;  // unsigned: FFFFFFFF lies in 2106
  struct tm local;
  stellwick::localtime_r(&seconds, &local);
  log_msg(-1, 0, "timestamp  [%s]", b2_asctime(&local));
  log_msg(-1, 0, "name       [%.*s]", text_len(hdr->name, b2_text_len), hdr->name);

  // Offset of the first extension entry: the record's start plus the header length the parser
  // reported.
  const int32_t first = offset + hdr_len;
  int32_t ext_len = 0;
  line_block lines;
  // n counts kind-1 entries from 1, and the loop ends at the first null the getter returns.
  for (int32_t n = 1;; ++n) {
    b2_ext1* e = b2_get_ext1(pkt, hdr, first, n, &ext_len, &lines);
    if (!e) break;
    log_msg(-1, 0, "ext_id     [%02x]", sign_widened(e->ext_id));
    log_msg(-1, 0, "pos_id     [%02x]", sign_widened(e->pos_id));
    log_msg(-1, 0, "line_width [%d]", e->line_width);
    log_msg(-1, 0, "line_count [%d]", e->line_count);
    log_msg(-1, 0, "x_loc      [%d]", e->x_loc);
    log_msg(-1, 0, "y_loc      [%d]", e->y_loc);
    dump_lines(lines);
    // The same line_block is reused on the next call, so it is released here; free_line_block
    // leaves it empty.
    free_line_block(&lines);
    free(e);
  }

  if (b2_ext2* e = b2_get_ext2(pkt, hdr, first, &ext_len)) {
    log_msg(-1, 0, "ext_id     [%02x]", sign_widened(e->ext_id));
    // Cast to signed so 80..FF print as negative numbers.
    log_msg(-1, 0, "version    [%d]", static_cast<int8_t>(e->version));
    log_msg(-1, 0, "x_loc      [%d]", e->x_loc);
    log_msg(-1, 0, "y_loc      [%d]", e->y_loc);
    log_msg(-1, 0, "timestr    [%.*s]", text_len(e->timestr, b2_text_len), e->timestr);
    free(e);
  }

  // Kind-4 entries are counted from 1 the same way as kind-1, with the same free-before-next
  // order.
  for (int32_t n = 1;; ++n) {
    b2_ext4* e = b2_get_ext4(pkt, hdr, first, n, &ext_len, &lines);
    if (!e) break;
    log_msg(-1, 0, "ext_id     [%02x]", sign_widened(e->ext_id));
    log_msg(-1, 0, "version    [%02x]", sign_widened(e->version));
    log_msg(-1, 0, "pos_id     [%02x]", sign_widened(e->pos_id));
    log_msg(-1, 0, "line_width [%d]", e->line_width);
    log_msg(-1, 0, "line_count [%d]", e->line_count);
    log_msg(-1, 0, "x_loc      [%d]", e->x_loc);
    log_msg(-1, 0, "y_loc      [%d]", e->y_loc);
    log_msg(-1, 0, "name       [%.*s]", text_len(e->name, b2_text_len), e->name);
    dump_lines(lines);
    free_line_block(&lines);
    free(e);
  }

  log_msg(-1, 0, "==> B2 Frame End");
  free(hdr);
}

}  // namespace stellwick
