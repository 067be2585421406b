/*
 * Matches slash-separated text against kCommandTable and fills a Command from the row found.
 * matchRow() compares level by level and hands back the row with the text that stood at its "+";
 * readArgument() takes both, plus a payload word, and checks them as the row's argument kind
 * demands. The levels and the index are views, so the original text must outlive them.
 */
#include "core/command_words.h"

#include "text.h"

namespace ostrak::bridge {

// Empty levels are kept: "a//b" gives "a", "" and "b", and an empty input gives one empty level.
std::vector<std::string_view> levels(std::string_view t) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto slash = t.find('/');
    out.push_back(t.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    t.remove_prefix(slash + 1);
  }
}

// Folds ASCII letters only, independent of the locale; other bytes must be identical.
bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if ((x >= 'A' && x <= 'Z' ? x + 32 : x) != (y >= 'A' && y <= 'Z' ? y + 32 : y)) return false;
  }
  return true;
}

// Returns -1 for anything but a plain decimal from 0 to hi: with hi 11, "7" gives 7, while "07",
// "+7" and "12" are refused. The two-character cap also rules out overflow.
int plainIndex(std::string_view s, int hi) {
  if (s.empty() || s.size() > 2 || (s.size() > 1 && s[0] == '0')) return -1;
  int v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v <= hi ? v : -1;
}

// The first matching row in table order wins. The first `from` levels are skipped uncompared, and
// index is written only on a match, empty if the pattern has no "+".
const CommandRow* matchRow(const std::vector<std::string_view>& l, std::size_t from, std::string_view CommandRow::*pattern,
                           std::string_view& index) {
  for (const CommandRow& row : kCommandTable) {
    // levels() would turn an empty pattern into one empty level, which could match an empty last
    // level.
    if ((row.*pattern).empty()) continue;
    const auto p = levels(row.*pattern);
    if (p.size() + from != l.size()) continue;
    bool match = true;
    std::string_view plus;
    for (std::size_t i = 0; match && i < p.size(); ++i) {
      // "+" accepts any single level, even an empty one; readArgument() does the range check.
      if (p[i] == "+") plus = l[i + from];
      else match = p[i] == l[i + from];
    }
    if (match) {
      index = plus;
      return &row;
    }
  }
  return nullptr;
}

// On refusal, reason gets a short fixed phrase and error the full sentence with the input escaped;
// command.kind is already set by then, so use command only after true.
bool readArgument(const CommandRow& row, std::string_view index, std::string_view word, Command& command,
                  std::string& error, std::string& reason) {
  command.kind = row.kind;
  switch (row.arg) {
    case CommandRow::Arg::OutputState: {
      const int n = plainIndex(index, 1);
      if (n < 0) {
        reason = "bad output";
        error = "no output '" + escapeBytes(index, kMaxQuoted) + "' (outputs are 0 and 1)";
        return false;
      }
      if (equalsNoCase(word, "on") || word == "1" || equalsNoCase(word, "true")) {
        command.on = true;
      } else if (equalsNoCase(word, "off") || word == "0" || equalsNoCase(word, "false")) {
        command.on = false;
      } else {
        reason = "bad payload";
        error = "the payload must be ON or OFF (or 1/0, true/false), not '" + escapeBytes(word, kMaxQuoted) + "'";
        return false;
      }
      command.number = static_cast<std::uint16_t>(n);
      return true;
    }
    case CommandRow::Arg::Counter: {
      const int n = plainIndex(index, static_cast<int>(kCounterCount) - 1);
      if (n < 0) {
        reason = "bad counter";
        error = "no counter '" + escapeBytes(index, kMaxQuoted) + "' (counters are 0 to 11)";
        return false;
      }
      command.number = static_cast<std::uint16_t>(n);
      return true;
    }
    case CommandRow::Arg::None:
      return true;
  }
  return true;
}

}  // namespace ostrak::bridge
