// The bridge's log on stderr: one line a message. To the journal with its
// syslog priority, which journald takes with its own time; anywhere else
// (a terminal, a file, a container's log) after its time, RFC 3339 in UTC
// with milliseconds. Control bytes and invalid UTF-8 never reach either raw.
#pragma once

#include <string>

namespace ostrak::bridge {

// "<4>" a warning, "<3>" what cannot go on, "<5>" a change of role
// ("standby: ..."), else "<6>"; `journal` says whether stderr is the
// journal's stream.
std::string logText(const std::string& line, bool journal);
// logText() of `line` written to stderr, and flushed.
void logLine(const std::string& line);

}  // namespace ostrak::bridge
