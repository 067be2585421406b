// Fills a listener's accept queue on loopback with connections that are
// never accepted (the listener must not accept, with a small backlog), so
// that the system drops further connection requests: a connect to it then
// waits for as long as the system lets it, as with a silent device.
#pragma once

#include <cstdint>
#include <vector>

#include "loopback.h"
#include "net.h"

namespace ostrak::test {

class FilledAcceptQueue {
 public:
  explicit FilledAcceptQueue(std::uint16_t port, int attempts = 4) {
    const sockaddr_in a = loopback(port);
    for (int i = 0; i < attempts; ++i) {
      const net::Socket s = net::openStream();
      if (s == net::kNoSocket) continue;
      if (net::connect(s, a) != 0) net::waitConnected(s, 200);
      sockets_.push_back(s);
    }
  }
  ~FilledAcceptQueue() {
    for (const net::Socket s : sockets_) net::close(s);
  }
  FilledAcceptQueue(const FilledAcceptQueue&) = delete;
  FilledAcceptQueue& operator=(const FilledAcceptQueue&) = delete;

 private:
  std::vector<net::Socket> sockets_;
};

}  // namespace ostrak::test
