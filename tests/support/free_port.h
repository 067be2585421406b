// A loopback port that was free a moment ago: nothing listens there now
// (a refused connect), or a listener may take it.
#pragma once

#include <cstdint>

#include "loopback.h"
#include "net.h"

namespace ostrak::test {

inline std::uint16_t freePort() {
  const net::Socket s = net::openListener(loopback(), 1);
  const std::uint16_t port = ntohs(net::localAddress(s).sin_port);
  net::close(s);
  return port;
}

}  // namespace ostrak::test
