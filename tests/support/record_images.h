// Byte images of records for tests, made with the codec (test_protocol.cpp
// checks the codec itself against bytes written out by hand).
#pragma once

#include <cstdint>
#include <vector>

#include "bytes.h"
#include "records.h"

namespace ostrak::test {

template <class R> Bytes image(const R& r) {
  const auto a = encode(r);
  return {a.begin(), a.end()};
}

inline Bytes inputState(std::uint16_t bits) { return image(makeInputState(bits)); }
inline Bytes ioState(std::uint16_t in, std::uint16_t out) { return image(makeIoState(in, out)); }
inline Bytes counter(std::uint16_t no, std::uint32_t value) { return image(makeCounter(no, value)); }
inline Bytes allCounters(std::uint32_t c0, std::uint32_t c1) {
  return image(makeAllCounters({c0, c1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}
// The first n bytes of a record.
inline Bytes prefix(Bytes b, std::size_t n) {
  b.resize(n);
  return b;
}

}  // namespace ostrak::test
