// The event loop's readiness set on Linux: epoll, so that a round costs
// what is ready and not every watched socket (ten thousand devices).
#include "event_loop.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace ostrak {

namespace {

std::uint32_t toEpoll(short events) {
  return (events & POLLIN ? EPOLLIN : 0u) | (events & POLLOUT ? EPOLLOUT : 0u);
}

short fromEpoll(std::uint32_t e) {
  short r = 0;
  if (e & EPOLLIN) r |= POLLIN;
  if (e & EPOLLOUT) r |= POLLOUT;
  if (e & EPOLLERR) r |= POLLERR;
  if (e & EPOLLHUP) r |= POLLHUP;
  return r;
}

void control(int epoll, int op, net::Socket s, std::uint32_t generation, short events) {
  epoll_event e{};
  e.events = toEpoll(events);
  e.data.u64 = (static_cast<std::uint64_t>(generation) << 32) | static_cast<std::uint32_t>(s);
  // A descriptor closed while watched left the set with its close: a new
  // socket on the same number is added. One closed already needs no removal.
  if (::epoll_ctl(epoll, op, s, &e) != 0 && op == EPOLL_CTL_MOD && errno == ENOENT)
    (void)::epoll_ctl(epoll, EPOLL_CTL_ADD, s, &e);
}

}  // namespace

void EventLoop::muxOpen() {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) throw std::runtime_error("cannot make the event loop's epoll set: " + net::errorText(net::lastError()));
  control(epoll_, EPOLL_CTL_ADD, wake_[1], 0, POLLIN);
}

void EventLoop::muxClose() { ::close(epoll_); }

void EventLoop::muxAdd(net::Socket s, std::uint32_t generation, short events) {
  control(epoll_, EPOLL_CTL_ADD, s, generation, events);
}

void EventLoop::muxChange(net::Socket s, std::uint32_t generation, short events) {
  control(epoll_, EPOLL_CTL_MOD, s, generation, events);
}

void EventLoop::muxRemove(net::Socket s) { control(epoll_, EPOLL_CTL_DEL, s, 0, 0); }

void EventLoop::muxWait(std::chrono::milliseconds wait) {
  // What is ready, and only that: the cost of a round is its events.
  std::vector<epoll_event> batch;
  batch.swap(ready_);  // a handler that runs a round of its own gets a list of its own
  if (batch.empty()) batch.resize(64);
  const int ready = ::epoll_wait(epoll_, batch.data(), static_cast<int>(batch.size()), pollTimeout(wait));
  if (ready < 0 && net::lastError() != net::kInterrupted)
    throw std::runtime_error("the event loop cannot wait: " + net::errorText(net::lastError()));
  roundStarts();
  const std::size_t n = ready > 0 ? static_cast<std::size_t>(ready) : 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto s = static_cast<net::Socket>(batch[i].data.u64 & 0xffffffffu);
    const auto generation = static_cast<std::uint32_t>(batch[i].data.u64 >> 32);
    if (s == wake_[1] && generation == 0) {
      drainWake();
      continue;
    }
    // Unwatched by an earlier handler of this round, or watched anew on
    // a reused descriptor: not this event's.
    const auto it = slots_.find(s);
    if (it == slots_.end() || watches_[it->second].generation != generation) continue;
    dispatch(it->second, fromEpoll(batch[i].events));
  }
  if (n == batch.size() && n < 65536) batch.resize(n * 2);  // a full list: room for more next time
  ready_.swap(batch);
}

}  // namespace ostrak
