// Preparation of one H.264 input packet as the packet loop does it: length prefixes to
// start codes, record unescaping, record search. A 100 kB picture, length-prefixed as
// MP4 stores it, with and without a record SEI in front.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "metadata/escaping.h"
#include "metadata/record_format.h"
#include "metadata/record_locate.h"

using namespace stellwick;
using bytes = std::vector<uint8_t>;

namespace {

constexpr size_t picture_size = 100 * 1000;

enum class record_kind { none, escaped, plain, dense_no_record };

bytes picture_nal(bool dense) {
  bytes b(picture_size);
  std::mt19937 rng(1234);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  b[0] = 0x65;
  // Worst case for the search: every byte a candidate record byte, none a start.
  if (dense) std::fill(b.begin() + 1, b.end(), 0xB2);
  return b;
}

bytes record() {
  uint8_t* rec = nullptr;
  int32_t len = b2_build_header(&rec, 0, b2_flag_ext2 | b2_flag_hash, 0, "CAM1", 1700000000u);
  len = b2_append_ext2(&rec, len, 10, 20, "2024-01-01 12:00:00");
  bytes r(rec, rec + len);
  free(rec);
  return r;
}

void put_len(bytes& out, size_t n) {
  out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
}

struct packet {
  bytes pristine, work;
  size_t touched;  // bytes at the front that preparation rewrites
};

packet make_packet(record_kind kind) {
  packet p;
  if (kind == record_kind::escaped || kind == record_kind::plain) {
    bytes rec = record();
    if (kind == record_kind::escaped) b2_escape(rec.data(), static_cast<int32_t>(rec.size()));
    int32_t n = 0;
    uint8_t* prefix = sei_prefix_h264(static_cast<uint32_t>(rec.size()), &n);
    put_len(p.pristine, static_cast<size_t>(n) - 4 + rec.size());
    p.pristine.insert(p.pristine.end(), prefix + 4, prefix + n);
    p.pristine.insert(p.pristine.end(), rec.begin(), rec.end());
    free(prefix);
  }
  p.touched = p.pristine.size() + 4;
  bytes pic = picture_nal(kind == record_kind::dense_no_record);
  put_len(p.pristine, pic.size());
  p.pristine.insert(p.pristine.end(), pic.begin(), pic.end());
  p.work = p.pristine;
  return p;
}

int32_t prepare(packet& p) {
  uint8_t* d = p.work.data();
  int32_t size = static_cast<int32_t>(p.work.size());
  length_prefix_to_start_codes(d, size);
  sei_unescape_b2(d, size);
  return b2_find(d, size);
}

void BM_prepare(benchmark::State& state, record_kind kind, int32_t want) {
  packet p = make_packet(kind);
  if (prepare(p) != want) {
    fprintf(stderr, "unexpected search result\n");
    abort();
  }
  for (auto _ : state) {
    // Put back the prefixes and the record that the previous run rewrote.
    memcpy(p.work.data(), p.pristine.data(), p.touched);
    benchmark::DoNotOptimize(prepare(p));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(p.work.size()));
}

}  // namespace

BENCHMARK_CAPTURE(BM_prepare, no_record, record_kind::none, -1);
BENCHMARK_CAPTURE(BM_prepare, escaped_record_sei, record_kind::escaped, 23);
BENCHMARK_CAPTURE(BM_prepare, plain_record_sei, record_kind::plain, 23);
BENCHMARK_CAPTURE(BM_prepare, no_record_all_b2, record_kind::dense_no_record, -1);
