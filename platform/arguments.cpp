/*
 * Reads ranged decimals and host-with-port text, and passes a stop request on to an event loop.
 * The host parser tests for specific mistakes before general ones, so that the error fits the
 * input, and leaves the port digits to the decimal parser. The stop part shares two atomics
 * between the signal callback and the loop's owner: a request flag that is not cleared here, and
 * the loop to stop.
 */
#include "arguments.h"

#include <atomic>
#include <cctype>

#include "event_loop.h"
#include "net.h"

namespace ostrak {

std::optional<std::uint64_t> parseDecimal(std::string_view text, std::uint64_t lo, std::uint64_t hi) {
  // Nineteen nines still fit in 64 bits, so the sum below cannot overflow. Leading zeros count
  // towards the 19.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

namespace {

// Written as IPv6 is: hexadecimal groups between colons (at least two), at
// most one "::", perhaps an IPv4 tail; or any of that in brackets.
bool looksLikeIpv6(std::string_view t) {
  if (!t.empty() && t.front() == '[') {
    const auto close = t.find(']');
    if (close == std::string_view::npos) return false;
    t = t.substr(1, close - 1);
  }
  std::size_t colons = 0;
  for (const char c : t) {
    if (c == ':') ++colons;
    else if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '.') return false;
  }
  const auto doubled = t.find("::");
  // The second search starts one character on, so ":::" counts as two doubled colons. "fe80::1"
  // passes with two colons, while "ab:80" has one and is left to be read as host and port.
  return colons >= 2 && colons <= 7 && (doubled == std::string_view::npos || t.find("::", doubled + 1) == std::string_view::npos);
}

}  // namespace

HostPort parseHostPort(std::string_view text, std::uint16_t defaultPort, bool portZero) {
  HostPort r;
  r.port = defaultPort;
  if (text.find("://") != std::string_view::npos) {
    r.error = "a URL, not HOST[:PORT]";
    return r;
  }
  if (text.find_first_of(" \t") != std::string_view::npos) {
    r.error = "not HOST[:PORT]: contains a space";
    return r;
  }
  const auto first = text.find(':');
  // Must come before the check for extra colons, which would also reject "::1" but with a less
  // helpful message.
  if (looksLikeIpv6(text)) {
    r.error = "cannot be an IPv6 address: devices are reached over IPv4";
    return r;
  }
  if (text.find_first_of("[]") != std::string_view::npos || (first != std::string_view::npos && first != text.rfind(':'))) {
    r.error = std::string("not HOST[:PORT]: more than one ':' or a bracket");
    return r;
  }
  std::string_view host = text.substr(0, first);
  if (first != std::string_view::npos) {
    // An empty port, as in "host:", gives nothing here and is an error; it does not fall back to
    // the default.
    const auto p = parseDecimal(text.substr(first + 1), portZero ? 0 : 1, 65535);
    if (!p) {
      r.error = std::string("must be HOST or HOST:PORT with a port from ") + (portZero ? "0" : "1") + " to 65535";
      return r;
    }
    r.port = static_cast<std::uint16_t>(*p);
  }
  if (host.empty()) {
    r.error = "needs a host";
    return r;
  }
  if (host.size() > 253) {
    r.error = "has a host name longer than 253 characters";
    return r;
  }
  for (const char c : host) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') {
      r.error = "must be one host name or IPv4 address (letters, digits, '.', '-' and '_')";
      return r;
    }
  }
  r.host = std::string(host);
  return r;
}

namespace stopSignal {

namespace {
std::atomic<EventLoop*> g_loop{nullptr};
std::atomic<bool> g_requested{false};

void onSignal() {
  // The flag is set before the loop is read, while watch() stores the loop before it reads the
  // flag. However the two interleave, at least one of them sees the other's write and stops the
  // loop.
  g_requested = true;
  if (EventLoop* loop = g_loop.load()) loop->stop();
}
}  // namespace

void install() { console::onStopRequest(onSignal); }

// The pointer is not owned: pass null before the loop is destroyed, after which a signal only sets
// the flag.
void watch(EventLoop* loop) {
  g_loop = loop;
  if (loop && g_requested) loop->stop();
}

bool requested() { return g_requested; }

}  // namespace stopSignal

}  // namespace ostrak
