/*
 * Turns one Reading into a line and puts lines on stdout, where a failed write becomes a
 * WriteError. Text and CSV share one walk over the fields, columns(), which hands out strings;
 * csvHeader() uses the same walk, so names and values come in the same order. JSON has a walk of
 * its own in render(), because it needs booleans, nulls and an array. A new field in Reading
 * therefore has to be added in both places.
 */
#include "output.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

namespace ostrak::cli {

namespace {

std::string counterName(std::size_t n) { return "counter" + std::to_string(n); }

// Calls field(name, text) for every column: text is the value as CSV and
// plain text show it, empty when unknown.
template <class Field> void columns(const Reading& r, Field&& field) {
  // An absent time or device gives no column at all, while an unknown bit or counter keeps its
  // column with empty text. A CSV header thus fits only readings that have the same optional
  // fields set.
  if (r.time) field(std::string("time"), isoTime(*r.time));
  if (r.device) field(std::string("device"), *r.device);
  for (const auto& [name, value] : r.bits) field(name, value ? std::string(*value ? "1" : "0") : std::string());
  if (r.counters)
    for (std::size_t n = 0; n < r.counters->size(); ++n) {
      const auto& v = (*r.counters)[n];
      field(counterName(n), v ? std::to_string(*v) : std::string());
    }
  // The counter's number goes into the column name here: number 3 with value 17 becomes
  // counter3=17 in text, but "counter":3,"value":17 in JSON.
  if (r.counter) field(counterName(r.counter->first), std::to_string(r.counter->second));
}

std::string twoDigits(unsigned v) { return std::string{char('0' + v / 10 % 10), char('0' + v % 10)}; }

}  // namespace

std::string isoTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor rounds down even before 1970, so the time of day left after taking off the days is never
  // negative.
  const auto ms = floor<milliseconds>(t);
  // The lines of one round of polling mostly share their millisecond.
  thread_local milliseconds lastMs{-1};
  thread_local std::string last;
  if (ms.time_since_epoch() == lastMs) return last;
  const auto day = floor<days>(ms);
  const year_month_day date{day};
  const hh_mm_ss<milliseconds> time{ms - day};
  const int y = static_cast<int>(date.year());
  std::string out = std::to_string(y) + "-" + twoDigits(static_cast<unsigned>(date.month())) + "-" +
                    twoDigits(static_cast<unsigned>(date.day())) + "T" +
                    twoDigits(static_cast<unsigned>(time.hours().count())) + ":" +
                    twoDigits(static_cast<unsigned>(time.minutes().count())) + ":" +
                    twoDigits(static_cast<unsigned>(time.seconds().count())) + ".";
  const auto millis = static_cast<unsigned>(time.subseconds().count());
  out += char('0' + millis / 100);
  // twoDigits() keeps just the last two digits, so 123 ms gives '1' and then "23", and 7 ms gives
  // '0' and then "07".
  out += twoDigits(millis);
  out += 'Z';
  lastMs = ms.time_since_epoch();
  last = out;
  return out;
}

std::string printable(std::string_view text) {
  static const char* const hex = "0123456789abcdef";
  std::string out;
  for (const char ch : text) {
    // Compared as unsigned, bytes from 0x80 up are not taken for control characters, so UTF-8 text
    // passes through unchanged. ESC (0x1B) comes out as \x1b.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string csvHeader(const Reading& r) {
  std::string line;
  columns(r, [&](const std::string& name, const std::string&) { line += (line.empty() ? "" : ",") + name; });
  return line;
}

std::string render(const Reading& r, Format format) {
  if (format == Format::Json) {
    // Written out directly (a line a device a tick: building a JSON tree
    // for each cost more than the rest of the line's work).
    std::string j;
    j.reserve(256);
    const auto key = [&](std::string_view k) {
      // An empty string means no key has been written yet, so the first key opens the object and
      // later ones bring the comma. A reading without fields never gets here, which is why the end
      // writes "{}" for it.
      j += j.empty() ? "{\"" : ",\"";
      j += k;
      j += "\":";
    };
    if (r.time) {
      key("time");
      j += '"' + isoTime(*r.time) + '"';
    }
    if (r.device) {
      key("device");
      const std::string& name = *r.device;
      // A byte above 0x7F fails this test whether char is signed (negative) or unsigned (too
      // large), so it goes to the library for escaping.
      if (std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; })) {
        j += '"' + name + '"';  // a plain name needs no escaping (most: HOST:PORT)
      } else {
        // A host name that is not UTF-8 must not end the program.
        j += nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      }
    }
    for (const auto& [name, value] : r.bits) {
      key(name);  // the bits' names are plain words
      j += value ? (*value ? "true" : "false") : "null";
    }
    if (r.counters) {
      key("counters");
      j += '[';
      for (std::size_t n = 0; n < r.counters->size(); ++n) {
        if (n > 0) j += ',';
        const auto& v = (*r.counters)[n];
        // An unknown counter holds its place as null, so the index in the array stays the
        // counter's number.
        j += v ? std::to_string(*v) : "null";
      }
      j += ']';
    }
    if (r.counter) {
      key("counter");
      j += std::to_string(r.counter->first);
      key("value");
      j += std::to_string(r.counter->second);
    }
    j += j.empty() ? "{}" : "}";
    return j;
  }
  std::string line;
  line.reserve(256);
  // A flag, not line.empty(): an unknown first value leaves the line empty, and its comma must
  // still come. With input0 unknown and input1 on, the CSV row starts ",1".
  bool first = true;
  columns(r, [&](const std::string& name, const std::string& value) {
    if (!first) line += format == Format::Csv ? "," : " ";
    first = false;
    if (format == Format::Csv) {
      // Only a device's name can hold a comma or a quote.
      if (value.find_first_of(",\"\r\n") != std::string::npos) {
        line += '"';
        // A quote inside a quoted field is doubled: a"b is written as "a""b".
        for (const char c : value) line += c == '"' ? std::string("\"\"") : std::string(1, c);
        line += '"';
      } else {
        line += value;
      }
    } else if (name == "time" || name == "device") {
      line += name == "device" ? printable(value) : value;
    } else {
      line += name + "=" + (value.empty() ? "-" : value);
    }
  });
  return line;
}

void writeLine(const std::string& line, bool flush) {
  // Cleared first, so that a failure that sets no errno gets the general message and not the
  // reason of some earlier call.
  errno = 0;
  // With flush false, success means only that stdio took the line; a full disk or closed pipe may
  // show up at a later write or in flushLines().
  const bool ok = std::fwrite(line.data(), 1, line.size(), stdout) == line.size() && std::fputc('\n', stdout) != EOF &&
                  (!flush || std::fflush(stdout) == 0);
  if (!ok) {
    // Saved before the next library calls, which may change errno.
    const int err = errno;
    // The stream's error flag stays set until cleared.
    std::clearerr(stdout);
    throw WriteError(err != 0 ? std::strerror(err) : "stdout cannot be written", err == EPIPE);
  }
}

void flushLines() {
  errno = 0;
  if (std::fflush(stdout) != 0) {
    const int err = errno;
    std::clearerr(stdout);
    throw WriteError(err != 0 ? std::strerror(err) : "stdout cannot be written", err == EPIPE);
  }
}

}  // namespace ostrak::cli
