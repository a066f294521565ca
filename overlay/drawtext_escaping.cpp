#include "overlay/drawtext_escaping.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/log.h"

namespace stellwick {

namespace {

constexpr size_t kTakenBytes = 260;
constexpr size_t kWorstEscape = 5;  // an apostrophe

// The length of text cut to kTakenBytes, less an incomplete UTF-8 sequence at the end:
// a cut inside a character would leave bytes the font cannot show.
size_t taken_length(const char* text) {
  const size_t len = strnlen(text, kTakenBytes);
  size_t lead = len;
  while (lead > 0 && len - lead < 3 && (static_cast<uint8_t>(text[lead - 1]) & 0xC0) == 0x80) --lead;
  if (lead == 0) return len;
  --lead;
  const uint8_t b = static_cast<uint8_t>(text[lead]);
  if (b < 0xC0) return len;
  const size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  return len - lead < need ? lead : len;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

char* escape_drawtext_text(char* text) {
  const size_t len = taken_length(text);

  // Units first: a backslash-n pair is one line feed.
  char units[kTakenBytes];
  size_t count = 0;
  for (size_t i = 0; i < len; ++i) {
    if (text[i] == '\\' && i + 1 < len && text[i + 1] == 'n') {
      units[count++] = '\n';
      ++i;
    } else {
      units[count++] = text[i];
    }
  }
  free(text);

  char work[kTakenBytes * kWorstEscape + 1];
  size_t out = 0;
  for (size_t i = 0; i < count; ++i) {
    const char c = units[i];
    if (c == '\'') {
      memcpy(work + out, "\\'\\''", 5);
      out += 5;
      continue;
    }
    if (c == '\\' || c == ':' || c == ',' || (is_space(c) && (i == 0 || i + 1 == count))) work[out++] = '\\';
    work[out++] = c;
  }

  return copy_text_or_die(work, out);
}

std::string unescape_drawtext_text(const char* escaped) {
  std::string text;
  for (const char* p = escaped; *p != '\0'; ++p) {
    if (*p == '\\' && p[1] != '\0') {
      ++p;
      // \'\'' is one apostrophe: the quote ends, an escaped one stands, the quote opens.
      if (*p == '\'' && p[1] == '\\' && p[2] == '\'' && p[3] == '\'') p += 3;
    }
    text += *p;
  }
  return text;
}

}  // namespace stellwick
