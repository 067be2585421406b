// A loopback port that was free a moment ago: nothing listens there now
// (a refused connect), or a listener may take it.
#pragma once

#include <cstdint>

#include "net.h"

namespace ostrak::test {

inline std::uint16_t freePort() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const net::Socket s = net::openListener(a, 1);
  const std::uint16_t port = ntohs(net::localAddress(s).sin_port);
  net::close(s);
  return port;
}

}  // namespace ostrak::test
