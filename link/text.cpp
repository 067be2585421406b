/*
 * Copies text one UTF-8 sequence at a time, turning control characters and invalid bytes into hex
 * escapes, and separately groups the digits of a number. The sequence check returns 0 for a bad
 * start; the copy loop then escapes that one byte and tries again at the next.
 */
#include "text.h"

namespace ostrak {

namespace {

// The length of the valid UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8Length(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // The bound is tested before the read, so a sequence cut short by the end of the text counts as
  // invalid.
  const auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  // C0 and C1 could only begin overlong forms of ASCII, so they fall through to 0.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) > 0x9F) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(1) > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

void hexByte(std::string& out, unsigned char c) {
  static const char* const hex = "0123456789abcdef";
  out += "\\x";
  out += hex[c >> 4];
  out += hex[c & 15];
}

}  // namespace

std::string escapeBytes(std::string_view full, std::size_t limit) {
  const bool cut = full.size() > limit;
  const std::size_t end = cut ? limit : full.size();
  std::string out;
  out.reserve(end + 3);
  for (std::size_t at = 0; at < end;) {
    const auto c = static_cast<unsigned char>(full[at]);
    // Looks past the limit on purpose: a character that straddles it is then recognised and
    // dropped whole, not escaped as broken bytes.
    const std::size_t n = utf8Length(full.substr(at));
    if (n > 1 && at + n > end) break;  // a character that the limit cuts in two
    if (n == 0) {
      hexByte(out, c);  // not valid UTF-8
      ++at;
    } else if (n == 1) {
      if (c < 0x20 || c == 0x7F)
        hexByte(out, c);
      else
        out += static_cast<char>(c);
      ++at;
    } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(full[at + 1]) < 0xA0) {
      // U+0080 to U+009F: C1 controls, which some terminals obey.
      hexByte(out, c);
      hexByte(out, static_cast<unsigned char>(full[at + 1]));
      at += 2;
    } else {
      out.append(full.substr(at, n));
      at += n;
    }
  }
  if (cut) out += "...";
  return out;
}

std::string groupedThousands(unsigned long long n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits left are a multiple of three: for 12345 that is at i = 2,
    // with 345 to come.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace ostrak
