// The one table of what can be asked of a device. Each row holds a
// command's words and what follows them, the records it sends, the record
// that answers it, whether it changes the device (and is then read back),
// its topic under a device on the broker, its path over HTTP, and its help
// text. The tool's words, help and parsing, the bridge's command topics,
// subscriptions and HTTP paths, and the window's session all read it: a new command is one row here and
// its rendering where it is shown.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framer.h"
#include "records.h"

namespace ostrak {

enum class CommandKind { ReadInputs, ReadOutputs, ReadCounter, ReadCounters, SetOutput, ClearCounter, ClearCounters };

struct CommandRow {
  CommandKind kind;
  std::string_view words;  // "set output"
  // What follows the words: nothing, a counter's number, or an output and on/off.
  enum class Arg { None, Counter, OutputState } arg;
  std::string_view args;  // "", "N", "N on|off"
  std::string_view help;
  // The request record; then, for a command that changes the device, the
  // read that shows its effect (0: none).
  std::uint16_t request;
  std::uint16_t readBack;
  std::uint16_t answer;          // the record type that answers it
  std::string_view answerName;   // "I/O-state record"
  // What the tool prints of the answer.
  enum class Shape { Inputs, InputsAndOutputs, OneCounter, Counters } shape;
  // Its topic under B/<id>/ on the broker ('+' is the number); empty for a
  // read, which the bridge does by itself.
  std::string_view topic;
  // Its path under /api/v1/devices/<id>/ over HTTP ('+' is the number);
  // empty for a read.
  std::string_view path;
  bool changesDevice() const { return readBack != 0; }
};

inline constexpr std::array<CommandRow, 7> kCommandTable{{
    {CommandKind::ReadInputs, "read inputs", CommandRow::Arg::None, "", "the two inputs", REC_READ_INPUTS, 0,
     REC_INPUT_STATE, "input-state record", CommandRow::Shape::Inputs, "", ""},
    {CommandKind::ReadOutputs, "read outputs", CommandRow::Arg::None, "", "the two inputs and the two outputs",
     REC_READ_OUTPUTS, 0, REC_IO_STATE, "I/O-state record", CommandRow::Shape::InputsAndOutputs, "", ""},
    {CommandKind::ReadCounter, "read counter", CommandRow::Arg::Counter, "N", "counter N (0 to 11)",
     REC_READ_COUNTER, 0, REC_COUNTER, "counter record", CommandRow::Shape::OneCounter, "", ""},
    {CommandKind::ReadCounters, "read counters", CommandRow::Arg::None, "", "all twelve counters",
     REC_READ_ALL_COUNTERS, 0, REC_ALL_COUNTERS, "all-counters record", CommandRow::Shape::Counters, "", ""},
    {CommandKind::SetOutput, "set output", CommandRow::Arg::OutputState, "N on|off",
     "switch output N (0 or 1), then read the outputs back", REC_SET_OUTPUT, REC_READ_OUTPUTS, REC_IO_STATE,
     "I/O-state record", CommandRow::Shape::InputsAndOutputs, "output/+/set", "outputs/+"},
    {CommandKind::ClearCounter, "clear counter", CommandRow::Arg::Counter, "N", "clear counter N, then read it back",
     REC_CLEAR_COUNTER, REC_READ_COUNTER, REC_COUNTER, "counter record", CommandRow::Shape::OneCounter,
     "counter/+/clear", "counters/+/clear"},
    {CommandKind::ClearCounters, "clear counters", CommandRow::Arg::None, "", "clear all counters, then read them back",
     REC_CLEAR_ALL_COUNTERS, REC_READ_ALL_COUNTERS, REC_ALL_COUNTERS, "all-counters record",
     CommandRow::Shape::Counters, "counters/clear", "counters/clear"},
}};

const CommandRow& commandRow(CommandKind kind);

// One command as asked: its row, and the number and state it takes.
struct Command {
  CommandKind kind = CommandKind::ReadInputs;
  std::uint16_t number = 0;  // the counter, or the output (0 or 1)
  bool on = false;           // SetOutput

  const CommandRow& row() const { return commandRow(kind); }
  // The request record alone (what the window writes).
  std::vector<std::uint8_t> request() const;
  // The records sent, in order: the request, then its read-back if any.
  std::vector<std::uint8_t> bytes() const;
  // The same, added to `out` (no allocation while `out` has room).
  void appendBytes(std::vector<std::uint8_t>& out) const;
  // The answer: the first record of the row's answer type (for a counter,
  // of its number).
  bool answeredBy(const ReceivedRecord& record) const;
  // "I/O-state record"
  std::string_view awaited() const { return row().answerName; }
  // "set output 0 off"
  std::string text() const;
};

// The three reads of a polling tick, in the order they are sent.
inline constexpr std::array<CommandKind, 3> kTickReads{CommandKind::ReadOutputs, CommandKind::ReadInputs,
                                                       CommandKind::ReadCounters};

}  // namespace ostrak
