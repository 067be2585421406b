/*
 * Builds the bytes that ask a device for something, decides whether a received record answers
 * them, and words the command as text. What differs between kinds comes from the command's row in
 * kCommandTable, found through commandRow(). request(), bytes() and Command::appendBytes() all
 * reach the record builders through appendRequest().
 */
#include "commands.h"

#include <variant>

namespace ostrak {

namespace {

// One request record of `type` for `c`.
void appendRequest(std::vector<std::uint8_t>& out, std::uint16_t type, const Command& c) {
  switch (type) {
    case REC_READ_INPUTS: return appendBytes(out, makeReadInputs());
    case REC_READ_OUTPUTS: return appendBytes(out, makeReadOutputs());
    // Output 0 goes out as 1 and every other number as 2.
    case REC_SET_OUTPUT: return appendBytes(out, makeSetOutput(static_cast<std::uint16_t>(c.number == 0 ? 1 : 2), c.on));
    case REC_READ_COUNTER:
    case REC_CLEAR_COUNTER: return appendBytes(out, makeCounterRequest(type, c.number));
    case REC_READ_ALL_COUNTERS:
    case REC_CLEAR_ALL_COUNTERS: return appendBytes(out, makeAllCountersRequest(type));
    default: break;
  }
}

}  // namespace

const CommandRow& commandRow(CommandKind kind) {
  for (const CommandRow& r : kCommandTable)
    if (r.kind == kind) return r;
  return kCommandTable.front();  // unreachable: every kind has its row (checked by the tests)
}

std::vector<std::uint8_t> Command::request() const {
  std::vector<std::uint8_t> out;
  appendRequest(out, row().request, *this);
  return out;
}

std::vector<std::uint8_t> Command::bytes() const {
  std::vector<std::uint8_t> out;
  appendBytes(out);
  return out;
}

void Command::appendBytes(std::vector<std::uint8_t>& out) const {
  const CommandRow& r = row();
  appendRequest(out, r.request, *this);
  // The read-back takes its number from the same command: clearing counter 3 sends
  // REC_CLEAR_COUNTER, then REC_READ_COUNTER, both for 3.
  if (r.readBack != 0) appendRequest(out, r.readBack, *this);
}

bool Command::answeredBy(const ReceivedRecord& r) const {
  const std::uint16_t type = std::visit([](const auto& rec) { return rec.header.record_type; }, r);
  if (type != row().answer) return false;
  // A record for another counter must not complete this command; other answers match by type
  // alone.
  if (const auto* c = std::get_if<TCounterRecord>(&r)) return c->counter_no == number;
  return true;
}

std::string Command::text() const {
  std::string t(row().words);
  if (row().arg == CommandRow::Arg::None) return t;
  t.append(" ").append(std::to_string(number));
  if (row().arg == CommandRow::Arg::OutputState) t.append(on ? " on" : " off");
  return t;
}

}  // namespace ostrak
