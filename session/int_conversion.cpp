#include "int_conversion.h"

#include <charconv>

namespace ostrak {

namespace {
std::string describe(std::string_view text) {
  constexpr std::size_t kShown = 40;  // a long paste is named by its start
  std::size_t cut = text.size() > kShown ? kShown : text.size();
  // Never inside a UTF-8 sequence: back up over its continuation bytes.
  while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string shown(text.substr(0, cut));
  if (cut < text.size()) shown += "...";
  return "'" + shown + "' is not a valid integer value";
}
}  // namespace

IntConversionError::IntConversionError(std::string_view text) : std::runtime_error(describe(text)) {}

std::int32_t StrToInt(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  const std::string_view digits = text.substr(i);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') throw IntConversionError(text);
  // Parse the magnitude as 64 bits so that -2147483648 is in range.
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc{} || end != digits.data() + digits.size()) throw IntConversionError(text);
  const std::uint64_t limit = negative ? 2147483648ULL : 2147483647ULL;
  if (magnitude > limit) throw IntConversionError(text);
  return negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude))
                  : static_cast<std::int32_t>(magnitude);
}

}  // namespace ostrak
