// What every program reads from its command line or configuration the same
// way: plain decimals with a range, HOST[:PORT], and the stop signals.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrak {

class EventLoop;

// Decimal digits only (no sign, no blank, no base prefix) with a value in
// [lo, hi]; or nothing.
std::optional<std::uint64_t> parseDecimal(std::string_view text, std::uint64_t lo, std::uint64_t hi);

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
  // Empty when the text was read; else what is wrong, as words that follow
  // the name of the option or key: "cannot be an IPv6 address: ...".
  std::string error;
};
// HOST or HOST:PORT, HOST one host name or dotted IPv4 address. Without a
// port, `defaultPort`; a port 0 only when `portZero` (listen on a free one).
HostPort parseHostPort(std::string_view text, std::uint16_t defaultPort, bool portZero = false);

// Ctrl-C and SIGTERM (a console's close on Windows) stop the loop given to
// watch(), and stay asked for: a signal before the loop runs stops it at its
// start. One loop a process at a time.
namespace stopSignal {
void install();
void watch(EventLoop* loop);
bool requested();
}  // namespace stopSignal

}  // namespace ostrak
