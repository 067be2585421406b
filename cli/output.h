// What `ostrak` prints: one reading of a device (a one-shot answer or a
// polling tick) as one line of text, JSON or CSV, and the checked writes
// that put lines on stdout.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records.h"

namespace ostrak::cli {

enum class Format { Text, Json, Csv };

// The fields of one line, in the order they are printed. A field with no
// value is one that no answer has brought.
struct Reading {
  std::optional<std::chrono::system_clock::time_point> time;             // poll lines only
  std::optional<std::string> device;                                     // HOST:PORT, with --device
  std::vector<std::pair<std::string, std::optional<bool>>> bits;         // input0, input1, output0, output1
  std::optional<std::array<std::optional<std::uint32_t>, kCounterCount>> counters;  // all twelve
  std::optional<std::pair<std::uint16_t, std::uint32_t>> counter;        // one counter: number, value
};

// The CSV header line for readings shaped like `r`.
std::string csvHeader(const Reading& r);
// One line, without its line break.
std::string render(const Reading& r, Format format);
// ISO 8601 in UTC with milliseconds: 2026-12-15T05:46:35.123Z.
std::string isoTime(std::chrono::system_clock::time_point t);
// Text from outside (a host name, an option's value) made safe for one
// line on a terminal: control characters and DEL as \xNN.
std::string printable(std::string_view text);

// stdout could not take a line (a full disk, a closed pipe).
struct WriteError : std::runtime_error {
  WriteError(const std::string& what, bool readerGone) : std::runtime_error(what), closedPipe(readerGone) {}
  bool closedPipe;  // the reader went away (`| head`): nothing to tell
};
// Writes one line, and flushes it unless `flush` is false (then
// flushLines() follows); throws WriteError when any of it fails.
void writeLine(const std::string& line, bool flush = true);
void flushLines();

}  // namespace ostrak::cli
