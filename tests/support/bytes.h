// Byte strings for tests, written out by hand (independent of the codec).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace ostrak::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A record header with any type and length: lead_1 and lead_2 zero.
inline Bytes header(std::uint16_t type, std::uint16_t length) {
  return {0, 0, 0, 0, std::uint8_t(type), std::uint8_t(type >> 8), std::uint8_t(length), std::uint8_t(length >> 8)};
}

inline Bytes le32(std::uint32_t v) {
  return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
}

}  // namespace ostrak::test
