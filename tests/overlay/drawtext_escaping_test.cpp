/*
 * Tests escape_drawtext_text, which turns a raw overlay text into a form that survives drawtext's
 * two unquoting passes. Each result is checked by reading it back with unescape_drawtext_text. At
 * most 260 input bytes are taken, and no UTF-8 character is split.
 */
#include "overlay/drawtext_escaping.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace stellwick {
namespace {

std::string escaped(const std::string& text) {
  // The helper works on a heap copy; the string it returns belongs to the caller, who frees it
  // with free.
  char* copy = strdup(text.c_str());
  char* out = escape_drawtext_text(copy);
  std::string s(out);
  free(out);
  return s;
}

std::string rep(size_t n, const std::string& s) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

struct escape_case {
  const char* what;
  std::string in;
  std::string out;
};

TEST(EscapeDrawtextText, EscapesForBothUnquotingPasses) {
  // An apostrophe closes the quote, adds an escaped apostrophe and reopens the quote. Backslash
  // followed by n becomes a line feed, and any other backslash is doubled without being read
  // again: x, backslash, backslash, n, x keeps a doubled backslash, then the line feed. As white
  // space, only the first and last bytes are escaped.
  const escape_case cases[] = {
      {"empty", "", ""},
      {"colon", "a:b", "a\\:b"},
      {"comma", "a,b", "a\\,b"},
      {"apostrophe ends, escapes and reopens the quote", "it's", "it\\'\\''s"},
      {"lone backslash is doubled", "C:\\x", "C\\:\\\\x"},
      {"backslash-n is a line feed", "a\\nb", "a\nb"},
      {"backslash-N is no pair", "a\\Nb", "a\\\\Nb"},
      {"an inserted backslash is not read again", "x\\\\nx", "x\\\\\nx"},
      {"graph and expansion characters pass", "50%{e:1}=[a];b", "50%{e\\:1}=[a];b"},
      {"outer white space is kept", "  Cam 1  ", "\\  Cam 1 \\ "},
      {"outer tab, line feed and carriage return", "\tx\r", "\\\tx\\\r"},
      {"a line feed from a pair at the end", "x\\n", "x\\\n"},
      {"inner line feeds pass", "a\n\nb", "a\n\nb"},
      {"high bytes pass", "\xff\x80 caf\xc3\xa9", "\xff\x80 caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(escaped(c.in), c.out);
  }
}

// Unescaping gives back the text the filter draws from the escaped form.
TEST(EscapeDrawtextText, UnescapingGivesTheDrawnText) {
  const escape_case cases[] = {
      {"empty", "", ""},
      {"every escaped character", "it's a:b,c\\d", "it's a:b,c\\d"},
      {"apostrophes in a row", "'''", "'''"},
      {"backslash before an apostrophe", "\\'", "\\'"},
      {"backslash-n pair is a line feed", "a\\nb\\", "a\nb\\"},
      {"outer white space", " \tCam 1\r ", " \tCam 1\r "},
      {"expansion characters", "%{localtime} 100%", "%{localtime} 100%"},
      {"cut at 260 bytes", std::string(300, '\''), std::string(260, '\'')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(unescape_drawtext_text(escaped(c.in).c_str()), c.out);
  }
}

TEST(EscapeDrawtextText, TakesAtMost260BytesAndNoBrokenCharacter) {
  const std::string a250(250, 'a');
  // The limit counts input bytes, not output, so 250 + 5 colons + 4 = 259 all pass. A UTF-8
  // character crossing byte 260 is dropped whole. A backslash at byte 260 loses its n and is
  // doubled.
  const escape_case cases[] = {
      {"300 ordinary bytes", std::string(300, 'x'), std::string(260, 'x')},
      {"five colons within the limit", a250 + ":::::bbbb", a250 + rep(5, "\\:") + "bbbb"},
      {"two-byte character cut", std::string(259, 'a') + "\xc3\xa9", std::string(259, 'a')},
      {"three-byte character cut after two", std::string(258, 'a') + "\xe2\x82\xac", std::string(258, 'a')},
      {"four-byte character that just fits", std::string(256, 'a') + "\xf0\x9f\x98\x80",
       std::string(256, 'a') + "\xf0\x9f\x98\x80"},
      {"cut between backslash and n", std::string(259, 'a') + "\\n", std::string(259, 'a') + "\\\\"},
      {"260 colons", std::string(300, ':'), rep(260, "\\:")},
      {"260 apostrophes: the worst case", std::string(300, '\''), rep(260, "\\'\\''")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(escaped(c.in), c.out);
  }
  // 260 apostrophes at five output bytes each make 1300, the longest output.
  EXPECT_EQ(escaped(std::string(300, '\'')).size(), 1300u);
}

}  // namespace
}  // namespace stellwick
