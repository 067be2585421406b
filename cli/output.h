// What `ostrak` prints: one reading of the device (a one-shot answer or a
// polling tick) as one line of text, JSON or CSV.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "records.h"

namespace ostrak::cli {

enum class Format { Text, Json, Csv };

// The fields of one line, in the order they are printed. A field with no
// value is one that no answer has brought yet.
struct Reading {
  std::optional<std::chrono::system_clock::time_point> time;             // poll lines only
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

}  // namespace ostrak::cli
