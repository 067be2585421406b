/*
 * Renders raw record bytes as log text, walking the type table once for the name and again for the
 * fields to show.
 */
#include "records.h"

#include <sstream>

namespace ostrak {

const char* recordTypeName(std::uint16_t type) {
  const char* name = nullptr;
  // The walk has no early exit, so a code listed twice would yield its last name.
  forEachRecordType([&](auto e) {
    if (decltype(e)::code == type) name = decltype(e)::name();
  });
  return name;
}

std::string describeRecord(std::span<const std::uint8_t> bytes) {
  std::ostringstream s;
  // decodeHeader throws on fewer than 8 bytes.
  if (bytes.size() < kHeaderSize) return "(short)";
  const TRecordHeader h = decodeHeader(bytes);
  if (const char* name = recordTypeName(h.record_type))
    s << name;
  else
    s << "type 0x" << std::hex << h.record_type << std::dec;
  s << " length " << h.record_length;
  const auto field = [&](const char* n, std::size_t offset, std::size_t width) {
    // Given 10 bytes of a REC_SET_OUTPUT, mask (8 + 2) is shown and value (10 + 2) is not.
    if (bytes.size() < offset + width) return;
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v |= std::uint32_t{bytes[offset + i]} << (8 * i);
    s << ' ' << n << '=' << v;
  };
  forEachRecordType([&](auto e) {
    if (decltype(e)::code != h.record_type) return;
    for (const LogField& f : kLogFields<typename decltype(e)::Record>) field(f.name, f.offset, f.width);
  });
  return s.str();
}

}  // namespace ostrak
