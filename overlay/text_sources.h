#pragma once

#include "metadata/record_format.h"

namespace stellwick {

// The sources of the overlay texts. Each returns a new malloc'ed text in the escaped
// form of escape_drawtext_text (possibly empty, never null), owned by the caller, who
// stores it in a slot with set_pending_text.

// The header's camera name: up to its first zero byte, at most its 32 bytes.
char* overlay_name_from_record(const b2_header* header);

// The header's time stamp (unsigned seconds since 1970 UTC) as local time, formatted
// with strftime by time_format (the -f value), or when that is null by
// "%m-%d-%Y\\n%H:%M:%S": the backslash-n pair draws month-day-year over the time.
// A result longer than 259 bytes gives the empty text.
char* overlay_time_from_record(const b2_header* header, const char* time_format);

// The text lines of a kind-1 entry, when the header's ext_flag has bit 0 set: the rows
// in order, each up to its first zero byte, joined by line feeds once the text is not
// empty (so leading empty rows add nothing), at most 1279 bytes. Rows are read within
// rows->row_count and rows->row_width only, however large the entry's own fields are.
char* overlay_lines_from_ext1(const b2_header* header, const b2_ext1* ext1, const line_block* rows);

// An option text (-n, -t); the argument stays with its owner.
char* overlay_text_copy(const char* text);

// The text on standard input, at the first call only: reads until 1280 bytes have come
// or the input ends or fails (blocking), or until stop_fd (when not -1) has a byte to
// read, then closes standard input. The text ends at the first zero byte read;
// apostrophes become grave accents. Every later call reads nothing and returns the
// empty text.
char* overlay_text_from_stdin(int stop_fd = -1);

// Every from in text becomes to, in place; from is not the zero byte.
void replace_char(char* text, char from, char to);

}  // namespace stellwick
