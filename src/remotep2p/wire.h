// Big-endian reads and writes of the RTP and RTCP packets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::remotep2p {

inline void put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v));
}
inline void put32(std::string& s, uint32_t v) {
  put16(s, static_cast<uint16_t>(v >> 16));
  put16(s, static_cast<uint16_t>(v));
}
inline uint16_t get16(std::string_view d, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(d[at]) << 8) | static_cast<uint8_t>(d[at + 1]));
}
inline uint32_t get24(std::string_view d, size_t at) {
  return (uint32_t{static_cast<uint8_t>(d[at])} << 16) | get16(d, at + 1);
}
inline uint32_t get32(std::string_view d, size_t at) { return (uint32_t{get16(d, at)} << 16) | get16(d, at + 2); }

}  // namespace vesk::remotep2p
