// Decoding then re-encoding a record gives back its bytes, for every record
// type either side receives. The header's record_type picks the layout.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "framer.h"

namespace {

template <class Side> void roundTrip(std::span<const std::uint8_t> data) {
  const std::uint16_t type = ostrak::decodeHeader(data).record_type;
  const std::size_t size = Side::layoutSize(type);
  if (size == 0 || data.size() < size) return;
  const auto record = Side::decode(type, data);
  std::visit(
      [&](const auto& r) {
        const auto again = ostrak::encode(r);
        if (again.size() != size || std::memcmp(again.data(), data.data(), size) != 0) std::abort();
      },
      record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < ostrak::kHeaderSize) return 0;
  const std::span<const std::uint8_t> bytes(data, size);
  roundTrip<ostrak::ClientSide>(bytes);
  roundTrip<ostrak::DeviceSide>(bytes);
  return 0;
}
