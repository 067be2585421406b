// How the tool shows what the command table's commands bring: the fields of
// a line for each shape of answer, the words of a failure, and the trace of
// the records on the wire.
#pragma once

#include <chrono>
#include <string>

#include "device.h"
#include "output.h"

namespace ostrak::cli {

// The line for a command's answer, shaped as its row says.
Reading answerReading(const Command& command, const Answer& answer);
// A polling tick's line: what answered in the tick, the rest empty.
Reading tickReading(const DeviceState& seen);
// Why a command got no answer, in one line: "no I/O-state record within
// 300 ms", "set output 0 off was sent, but ...", "connection refused".
std::string failureText(const Command& command, const Answer& answer, std::chrono::milliseconds timeout);
// --trace: every record both ways and what the framer passed over, on
// stderr, each line after `who`.
void traceRecords(Device& device, const std::string& who);
// "ostrak: " + line, on stderr.
void say(const std::string& line);

}  // namespace ostrak::cli
