#pragma once
#include <string>

namespace stellwick {

// The form of an overlay text that goes between the single quotes of a drawtext text
// option (set together with expansion=none), so that the filter draws it literally.
// Takes text over (malloc'ed, released here) and returns a new malloc'ed text, never null.
//
// At most the first 260 bytes are taken, less a trailing incomplete UTF-8 sequence.
// A backslash followed by n becomes a line feed. The rest is escaped for the two
// unquoting passes the text goes through (the graph's, then the option parser's): an
// apostrophe becomes \'\'' (it ends the quote, stands escaped, opens a new quote), a
// backslash is doubled, a colon or comma gets a backslash, and so does white space that
// is the first or last character, which the option parser would otherwise trim.
// Every other byte passes unchanged. The result is at most 1300 bytes long.
char* escape_drawtext_text(char* text);

// The text an escaped text stands for, as the filter draws it: the inverse of
// escape_drawtext_text on its results.
std::string unescape_drawtext_text(const char* escaped);

}  // namespace stellwick
