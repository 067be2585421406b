// Turns an edit box's text into a signed 32-bit integer.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ostrak {

class IntConversionError : public std::runtime_error {
 public:
  explicit IntConversionError(std::string_view text);
};

// Leading blanks are skipped, one optional sign is accepted, then decimal
// digits up to the end. An empty text, any other character (a trailing blank
// included) or a value outside the signed 32-bit range throws
// IntConversionError, whose message names the text.
std::int32_t StrToInt(std::string_view text);

}  // namespace ostrak
