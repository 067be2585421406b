// What the words of a command mean, wherever they come from (a topic on
// the broker, a path over HTTP): levels split at '/', a plain decimal, an
// on/off word, and a command-table row's argument read from them. Untrusted
// bytes are only compared here; every text made from them is escaped and
// bounded. Nothing here throws on any input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"

namespace ostrak::bridge {

// At most this much of an outside text is quoted in an error or the log.
inline constexpr std::size_t kMaxQuoted = 32;

// "a/b/c" as {"a", "b", "c"}; "" as {""}.
std::vector<std::string_view> levels(std::string_view text);

// Equal but for the case of ASCII letters.
bool equalsNoCase(std::string_view a, std::string_view b);

// "0", "1", "11": a plain decimal in [0, hi] (no sign, no leading zero), or -1.
int plainIndex(std::string_view s, int hi);

// The row whose pattern (levels, '+' for the number) `l` matches, from
// level `from` of `l` on; `index` gets what the '+' stood for. `pattern`
// picks the row's topic or its path.
const CommandRow* matchRow(const std::vector<std::string_view>& l, std::size_t from, std::string_view CommandRow::*pattern,
                           std::string_view& index);

// The row's argument from the number in the topic or path and an on/off
// word (ON, OFF, 1, 0, true, false, any case) into `command`; false with
// `error` (escaped) for a bad number or word, and `reason`, a short fixed
// name of its kind for the log's summaries.
bool readArgument(const CommandRow& row, std::string_view index, std::string_view word, Command& command,
                  std::string& error, std::string& reason);

}  // namespace ostrak::bridge
