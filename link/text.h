// Bytes from outside (a device's name, a payload from the broker, a line of
// a configuration file) made safe to quote in a log line, on a terminal or
// in a JSON string.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrak {

// Control bytes (C0, DEL and the C1 range) and every byte that is not part
// of valid UTF-8 become \xNN; valid UTF-8 stays as it is. At most `limit`
// bytes of `text` are quoted; a longer text ends in "..." (never in the
// middle of a character). The result is valid UTF-8 with no control bytes,
// and escaping it again changes nothing.
std::string escapeBytes(std::string_view text, std::size_t limit = std::string_view::npos);

// 12345 as "12,345".
std::string groupedThousands(unsigned long long n);

}  // namespace ostrak
