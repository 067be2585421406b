// The one address the tests use: 127.0.0.1, at `port` (0: any free one for
// a listener).
#pragma once

#include <cstdint>

#include "net.h"

namespace ostrak::test {

inline sockaddr_in loopback(std::uint16_t port = 0) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace ostrak::test
