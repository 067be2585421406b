// The event loop's readiness set elsewhere (Windows): poll or WSAPoll over
// the whole list of watched sockets, which the loop keeps anyway.
#include "event_loop.h"

#include <stdexcept>
#include <string>

namespace ostrak {

void EventLoop::muxOpen() {}
void EventLoop::muxClose() {}
void EventLoop::muxAdd(net::Socket, std::uint32_t, short) {}
void EventLoop::muxChange(net::Socket, std::uint32_t, short) {}
void EventLoop::muxRemove(net::Socket) {}

void EventLoop::muxWait(std::chrono::milliseconds wait) {
  const int ready = net::poll(fds_, pollTimeout(wait));
  if (ready < 0 && net::lastError() != net::kInterrupted)
    throw std::runtime_error("the event loop cannot wait: " + net::errorText(net::lastError()));
  roundStarts();
  if (ready <= 0) return;
  if (fds_[0].revents != 0) drainWake();
  // Sockets watched during this round wait for the next one.
  const std::size_t n = fds_.size();
  for (std::size_t i = 1; i < n; ++i) {
    const short revents = fds_[i].revents;
    if (revents == 0 || !watches_[i].live) continue;
    fds_[i].revents = 0;
    dispatch(i, revents);
  }
}

}  // namespace ostrak
