#pragma once
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

namespace stellwick::test {

// A test name from a table row's own name: its letters and digits, each word capitalised
// ("h264.mp4 b-frames" -> "H264Mp4BFrames"). One test per row lets ctest run rows side by side.
inline std::string row_name(std::string_view s) {
  std::string out;
  bool word_start = true;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u)) {
      word_start = true;
      continue;
    }
    out += word_start ? static_cast<char>(std::toupper(u)) : c;
    word_start = false;
  }
  return out;
}

// INSTANTIATE_TEST_SUITE_P's name generator for rows that carry a name.
struct row_names {
  template <class Row>
  std::string operator()(const ::testing::TestParamInfo<Row>& info) const {
    return row_name(info.param.name);
  }
};

}  // namespace stellwick::test
