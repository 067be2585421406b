// Any split of a byte stream gives the same records as the whole stream; the
// framer never keeps more than one record's layout between chunks.
//
// Input: the first byte seeds the chunk sizes, the rest is the stream.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "framer.h"

namespace {

using Frames = std::vector<std::uint8_t>;  // the delivered records, re-encoded, one after another

template <class Side> Frames frame(std::span<const std::uint8_t> stream, std::uint8_t seed, bool split) {
  ostrak::BasicFramer<Side> framer;
  Frames out;
  const auto sink = [&](const typename Side::Record& record) {
    std::visit(
        [&](const auto& r) {
          const auto image = ostrak::encode(r);
          out.insert(out.end(), image.begin(), image.end());
        },
        record);
  };
  std::size_t pos = 0;
  unsigned step = seed;
  while (pos < stream.size()) {
    step = step * 1103515245u + 12345u;
    const std::size_t n = split ? 1 + (step >> 16) % 97 : stream.size();
    const std::size_t take = n < stream.size() - pos ? n : stream.size() - pos;
    framer.feed(stream.subspan(pos, take), sink);
    pos += take;
    if (framer.buffered() > 64) std::abort();  // never more than one layout kept
  }
  return out;
}

template <class Side> void check(std::span<const std::uint8_t> stream, std::uint8_t seed) {
  if (frame<Side>(stream, seed, false) != frame<Side>(stream, seed, true)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::span<const std::uint8_t> stream(data + 1, size - 1);
  check<ostrak::ClientSide>(stream, data[0]);
  check<ostrak::DeviceSide>(stream, data[0]);
  return 0;
}
