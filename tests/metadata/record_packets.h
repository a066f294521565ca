#pragma once
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "common/ffmpeg_ptr.h"

namespace stellwick::test {

// The parts one after another.
inline std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A packet as FFmpeg makes them: the bytes, then 64 zero bytes of padding.
inline packet_ptr padded_packet(const std::vector<uint8_t>& bytes) {
  packet_ptr pkt(av_packet_alloc());
  if (!pkt || av_new_packet(pkt.get(), static_cast<int>(bytes.size())) < 0) return nullptr;
  if (!bytes.empty()) memcpy(pkt->data, bytes.data(), bytes.size());
  return pkt;
}

// A packet whose data is a heap block of exactly its size, with no padding behind it:
// under AddressSanitizer any read past the data is caught.
struct exact_packet {
  std::unique_ptr<uint8_t[]> bytes;
  packet_ptr pkt;
  explicit exact_packet(const std::vector<uint8_t>& data)
      : bytes(new uint8_t[data.size()]), pkt(av_packet_alloc()) {
    if (!data.empty()) memcpy(bytes.get(), data.data(), data.size());
    pkt->data = bytes.get();
    pkt->size = static_cast<int>(data.size());
  }
  AVPacket* get() const { return pkt.get(); }
  uint8_t* data() const { return pkt->data; }
  int32_t size() const { return pkt->size; }
  std::vector<uint8_t> contents() const { return std::vector<uint8_t>(pkt->data, pkt->data + pkt->size); }
};

}  // namespace stellwick::test
