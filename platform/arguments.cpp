#include "arguments.h"

#include <atomic>
#include <cctype>

#include "event_loop.h"
#include "net.h"

namespace ostrak {

std::optional<std::uint64_t> parseDecimal(std::string_view text, std::uint64_t lo, std::uint64_t hi) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

HostPort parseHostPort(std::string_view text, std::uint16_t defaultPort, bool portZero) {
  HostPort r;
  r.port = defaultPort;
  const auto first = text.find(':');
  if (text.find('[') != std::string_view::npos || (first != std::string_view::npos && first != text.rfind(':'))) {
    r.error = "cannot be an IPv6 address: devices are reached over IPv4";
    return r;
  }
  std::string_view host = text.substr(0, first);
  if (first != std::string_view::npos) {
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
    if (c == ' ' || c == '\t') {
      r.error = "must be one host name or IPv4 address, without spaces";
      return r;
    }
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
  g_requested = true;
  if (EventLoop* loop = g_loop.load()) loop->stop();
}
}  // namespace

void install() { console::onStopRequest(onSignal); }

void watch(EventLoop* loop) {
  g_loop = loop;
  if (loop && g_requested) loop->stop();
}

bool requested() { return g_requested; }

}  // namespace stopSignal

}  // namespace ostrak
