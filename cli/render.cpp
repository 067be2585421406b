/*
 * Shapes what a device answered into a Reading for render(), and words failures, warnings and the
 * wire trace. Readings go back to the caller, while trace() and say() write straight to stderr, so
 * piped output holds no diagnostics from here.
 */
#include "render.h"

#include <cstdio>

namespace ostrak::cli {

namespace {

// The braces follow the order of Reading's members. Time and device stay empty for the caller to
// fill, as runPoll does.
Reading inputs(const DeviceState& s) { return {std::nullopt, std::nullopt, {{"input0", s.inputs[0]}, {"input1", s.inputs[1]}}, {}, {}}; }
Reading inputsAndOutputs(const DeviceState& s) {
  Reading r = inputs(s);
  r.bits.push_back({"output0", s.outputs[0]});
  r.bits.push_back({"output1", s.outputs[1]});
  return r;
}

void trace(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace

Reading answerReading(const Command& command, const Answer& a) {
  switch (command.row().shape) {
    case CommandRow::Shape::Inputs: return inputs(a.state);
    case CommandRow::Shape::InputsAndOutputs: return inputsAndOutputs(a.state);
    case CommandRow::Shape::Counters: {
      Reading r;
      r.counters = a.state.counters;
      return r;
    }
    case CommandRow::Shape::OneCounter: {
      Reading r;
      // With no record, or one of another type, the counter stays unset and the line has no
      // fields.
      if (const auto* rec = a.record ? std::get_if<TCounterRecord>(&*a.record) : nullptr)
        r.counter = {rec->counter_no, rec->counter_value};
      return r;
    }
  }
  return {};
}

Reading tickReading(const DeviceState& seen) {
  // All four bits are listed even when unknown, so these columns stay put under a CSV header
  // printed once.
  Reading r = inputsAndOutputs(seen);
  r.counters = seen.counters;
  return r;
}

std::string failureText(const Command& c, const Answer& a, std::chrono::milliseconds timeout) {
  const bool changes = c.row().changesDevice();
  // Used only for a timeout; the other two failures do not depend on the wait.
  const std::string within = " within " + std::to_string(timeout.count()) + " ms";
  if (a.timedOut)
    return changes ? c.text() + " was sent, but no " + std::string(c.awaited()) + " came back" + within
                   : "no " + std::string(c.awaited()) + within;
  if (a.endedByDevice)
    return std::string("the device closed the connection before answering") +
           (changes && a.sent ? " (" + c.text() + " was sent)" : "");
  return printable(a.error);
}

void traceRecords(Device& device, const std::string& who) {
  // The callbacks outlive this call, and runPoll passes a temporary, so each keeps its own copy of
  // who.
  device.onSend = [who](std::span<const std::uint8_t> b) { trace(who + "-> " + describeRecord(b)); };
  device.onRecord = [who](const ReceivedRecord& r) {
    // A received record arrives decoded; it is encoded again because describeRecord() takes bytes,
    // as it does for sent ones.
    std::visit([&](const auto& rec) { trace(who + "<- " + describeRecord(encode(rec))); }, r);
  };
  device.onPassedOver = [who](const FramerStats& d) {
    std::string why;
    if (d.skipped) why += std::to_string(d.skipped) + " record(s) of a type this side does not take, or too short";
    if (d.unframeable)
      why += (why.empty() ? "" : "; ") + std::to_string(d.unframeable) +
             " header(s) with a record length below 8, then hunting for the next header";
    // The reasons follow a colon only if there are any: 12 bytes dropped with both counts zero
    // ends at "12 unframed byte(s)".
    trace(who + "<- passed over " + std::to_string(d.dropped) + " unframed byte(s)" + (why.empty() ? "" : ": " + why));
  };
}

void say(const std::string& line) {
  const std::string text = "ostrak: " + line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace ostrak::cli
