// Writes the seed corpus of the packet fuzzer into the directory given as argv[1]:
// records made by the record writers, escaped and wrapped the way they travel, in the
// packet forms the tool meets. Each seed starts with the fuzzer's flag byte.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "metadata/escaping.h"
#include "metadata/record_format.h"

using namespace stellwick;
using bytes = std::vector<uint8_t>;

namespace {

// Negative width or count is clamped to 0 for building the record, so the block holds no rows; the
// raw values are written over the built bytes afterwards.
bytes make_record(bool v1, int8_t ext1_width, int8_t ext1_count) {
  uint8_t* rec = nullptr;
  int32_t len = b2_build_header(&rec, 0x10, b2_flag_ext1 | b2_flag_ext2 | b2_flag_ext4, 7, "CAM1", 1700000000u);
  line_block lines;
  alloc_line_block(&lines, ext1_count < 0 ? 0 : ext1_count, ext1_width < 0 ? 0 : ext1_width);
  // Fills every cell with letters repeating A to Z, e.g. cell 27 gets 'B'; when the count or width
  // is 0 the loop does nothing.
  for (int32_t i = 0; i < lines.row_count * lines.row_width; ++i) lines.block[i] = static_cast<char>('A' + i % 26);
  len = b2_append_ext1(&rec, len, ext1_width < 0 ? 0 : ext1_width, ext1_count < 0 ? 0 : ext1_count, -1, 20, &lines);
  len = b2_append_ext2(&rec, len, 100, 200, "2024-01-01 12:00:00 REC");
  len = b2_append_ext4(&rec, len, 3, ext1_width < 0 ? 0 : ext1_width, ext1_count < 0 ? 0 : ext1_count, 5, 6,
                       "BLOCK", &lines);
  free_line_block(&lines);
  bytes r(rec, rec + len);
  free(rec);
  // The cast keeps the low byte, so a width of -3 lands as 0xFD at offset 50.
  if (ext1_width < 0 || ext1_count < 0) {  // hostile sizes patched in after building
    r[48 + 2] = static_cast<uint8_t>(ext1_width);
    r[48 + 3] = static_cast<uint8_t>(ext1_count);
  }
  // The 30 bytes from offset 12 move two places later and their two freed bytes become zeros;
  // erasing offsets 46 and 47 then leaves the record two bytes shorter, so everything after the
  // header moves up by two.
  if (v1) {  // version 1: 46-byte header, name behind leading NULs
    r[4] = 1;
    memmove(r.data() + 14, r.data() + 12, 30);
    r[12] = r[13] = 0;
    r.erase(r.begin() + 46, r.begin() + 48);
  }
  // A hash block as the re-inserter leaves it: 0x40 and nine bytes.
  bytes hash = {0x40, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  r.insert(r.end(), hash.begin(), hash.end());
  return r;
}

// The prefix gets the record's size before escaping; the fuzzer's literal escape shows that
// b2_escape rewrites 00 00 01 in place without changing the length, so that size still matches the
// escaped bytes.
bytes sei_wrapped(bool hevc, const bytes& record) {
  int32_t n = 0;
  uint8_t* p = hevc ? sei_prefix_hevc(static_cast<uint32_t>(record.size()), &n)
                    : sei_prefix_h264(static_cast<uint32_t>(record.size()), &n);
  bytes out(p, p + n);
  free(p);
  bytes esc = record;
  b2_escape(esc.data(), static_cast<int32_t>(esc.size()));
  out.insert(out.end(), esc.begin(), esc.end());
  return out;
}

// Builds a start code, the codec's unit header bytes, then filler up to len bytes; the filler byte
// is i*37+11 kept to 8 bits, e.g. i=7 gives 270, stored as 14.
bytes picture_nal(bool hevc, size_t len) {
  bytes b = {0x00, 0x00, 0x00, 0x01};
  if (hevc) b.insert(b.end(), {0x26, 0x01});
  else b.push_back(0x65);
  for (size_t i = 0; b.size() < len; ++i) b.push_back(static_cast<uint8_t>(i * 37 + 11));
  // Three bytes in the middle of the unit hold the escaped form of 00 00 01, so a seed can show
  // whether unescaping reaches past the record into a picture.
  b[b.size() / 2] = 0xAA;  // a picture that holds escape-looking bytes
  b[b.size() / 2 + 1] = 0xAA;
  b[b.size() / 2 + 2] = 0xAB;
  return b;
}

// Start codes to four-byte lengths, as MP4 and MKV store H.264 and HEVC.
bytes length_prefixed(const std::vector<bytes>& nals) {
  bytes out;
  for (const bytes& nal : nals) {
    // Each unit must begin with a four-byte start code, which is dropped here; a 400-byte unit
    // becomes 00 00 01 8C followed by its other 396 bytes.
    uint32_t n = static_cast<uint32_t>(nal.size() - 4);
    out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    out.insert(out.end(), nal.begin() + 4, nal.end());
  }
  return out;
}

// The flag byte comes first, as the fuzzer reads it. A file that cannot be opened or closed ends
// the program with status 1.
void write_seed(const std::string& dir, const char* name, uint8_t flags, const bytes& body) {
  std::string path = dir + "/" + name;
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) {
    perror(path.c_str());
    exit(1);
  }
  fputc(flags, f);
  fwrite(body.data(), 1, body.size(), f);
  if (fclose(f) != 0) exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  // Width 16 and count 2 for the version-2 record; the version-1 record uses 8 and 3; the third
  // record gets a width of -3.
  const bytes rec = make_record(false, 16, 2);
  const bytes rec_v1 = make_record(true, 8, 3);
  const bytes rec_hostile = make_record(false, -3, 5);

  // Flag 1 asks the fuzzer to turn the length prefixes back into start codes; flag 3 also asks for
  // the escape check.
  write_seed(dir, "h264_mp4", 1, length_prefixed({sei_wrapped(false, rec), picture_nal(false, 400)}));
  write_seed(dir, "h264_mp4_v1", 3, length_prefixed({sei_wrapped(false, rec_v1), picture_nal(false, 300)}));
  write_seed(dir, "h264_annexb", 1, [&] {
    bytes b = sei_wrapped(false, rec);
    bytes pic = picture_nal(false, 200);
    b.insert(b.end(), pic.begin(), pic.end());
    return b;
  }());
  write_seed(dir, "hevc_mkv", 0, length_prefixed({sei_wrapped(true, rec), picture_nal(true, 400)}));
  write_seed(dir, "hevc_hostile", 0, length_prefixed({sei_wrapped(true, rec_hostile), picture_nal(true, 150)}));
  write_seed(dir, "raw_front", 0, [&] {
    bytes b = rec;
    bytes pic = picture_nal(false, 300);
    b.insert(b.end(), pic.begin(), pic.end());
    return b;
  }());
  // Flag 2 only turns on the escape check. The record's first 60 bytes end the packet.
  write_seed(dir, "raw_tail", 2, [&] {
    bytes b = picture_nal(false, 300);
    b.insert(b.end(), rec.begin(), rec.begin() + 60);  // cut short by the packet's end
    return b;
  }());
  // The escaped version-1 record sits behind a picture with no SEI wrapper around it, followed by
  // eight zero bytes.
  write_seed(dir, "escaped_unwrapped", 0, [&] {
    bytes b = picture_nal(false, 200);
    bytes esc = rec_v1;
    b2_escape(esc.data(), static_cast<int32_t>(esc.size()));
    b.insert(b.end(), esc.begin(), esc.end());
    b.resize(b.size() + 8, 0x00);
    return b;
  }());
  write_seed(dir, "no_record", 1, length_prefixed({picture_nal(false, 500)}));
  write_seed(dir, "dense_b2", 0, [&] {
    bytes b(1500, 0xB2);
    // From offset 5, every third byte becomes AB at odd offsets and 01 at even ones, e.g. 5 gets
    // AB and 8 gets 01. Offsets 700 to 703 then get the escaped start pattern AA AA AB B2, which
    // the fuzzer's search looks for.
    for (size_t i = 5; i < b.size(); i += 3) b[i] = (i % 2) ? 0xAB : 0x01;
    b[700] = 0xAA; b[701] = 0xAA; b[702] = 0xAB; b[703] = 0xB2;
    return b;
  }());
  // The length prefix claims five bytes, but only one byte follows it.
  write_seed(dir, "tiny", 1, bytes{0x00, 0x00, 0x00, 0x05, 0x06});
  return 0;
}
