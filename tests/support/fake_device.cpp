#include "fake_device.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <linux/sockios.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace ostrak::test {

FakeDevice::FakeDevice(int backlog, bool accept, int receiveBuffer) : accept_(accept) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receiveBuffer > 0) ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, backlog) != 0)
    throw std::runtime_error("fake device: cannot listen");
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { run(); });
}

FakeDevice::~FakeDevice() {
  stop_ = true;
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  thread_.join();
  for (auto& c : connections_)
    if (c.fd >= 0) ::close(c.fd);
  ::close(listen_fd_);
  ::close(wake_fd_);
}

void FakeDevice::run() {
  std::vector<std::uint8_t> chunk(65536);
  while (!stop_) {
    std::vector<pollfd> fds{{wake_fd_, POLLIN, 0}};
    if (accept_) fds.push_back({listen_fd_, POLLIN, 0});
    std::vector<std::size_t> index;
    {
      std::lock_guard lock(mutex_);
      for (std::size_t i = 0; i < connections_.size() && reading_; ++i) {
        if (connections_[i].fd >= 0 && !connections_[i].eof) {
          fds.push_back({connections_[i].fd, POLLIN, 0});
          index.push_back(i);
        }
      }
    }
    if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
    if (fds[0].revents) {
      std::uint64_t v;
      (void)!::read(wake_fd_, &v, sizeof v);
    }
    std::size_t first = 1;
    if (accept_) {
      first = 2;
      if (fds[1].revents & POLLIN) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          std::lock_guard lock(mutex_);
          connections_.push_back({fd, {}, false});
          changed_.notify_all();
        }
      }
    }
    for (std::size_t k = first; k < fds.size(); ++k) {
      if (!fds[k].revents) continue;
      const ssize_t n = ::recv(fds[k].fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
      const int err = n < 0 ? errno : 0;
      std::lock_guard lock(mutex_);
      Connection& c = connections_[index[k - first]];
      if (c.fd != fds[k].fd) continue;  // closed by the test meanwhile
      if (n > 0) c.bytes.insert(c.bytes.end(), chunk.begin(), chunk.begin() + n);
      else if (n == 0 || (err != EAGAIN && err != EINTR)) c.eof = true;
      if (err == ECONNRESET) c.wasReset = true;
      changed_.notify_all();
    }
  }
}

void FakeDevice::setReading(bool reading) {
  reading_ = reading;
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

int FakeDevice::connections() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(connections_.size());
}

const FakeDevice::Connection* FakeDevice::find(int index) const {
  const std::size_t i = index >= 0 ? static_cast<std::size_t>(index) : connections_.size() - 1;
  return i < connections_.size() ? &connections_[i] : nullptr;  // an empty list wraps i around: none
}

std::vector<std::uint8_t> FakeDevice::received(int index) const {
  std::lock_guard lock(mutex_);
  const Connection* c = find(index);
  return c ? c->bytes : std::vector<std::uint8_t>{};
}

bool FakeDevice::endOfStream(int index) const {
  std::lock_guard lock(mutex_);
  const Connection* c = find(index);
  return c && c->eof;
}

bool FakeDevice::resetByClient(int index) const {
  std::lock_guard lock(mutex_);
  const Connection* found = find(index);
  if (!found) return false;
  const Connection& c = *found;
  if (c.wasReset) return true;
  // A reset that follows end of stream shows only as the socket's error.
  int err = 0;
  socklen_t len = sizeof err;
  return c.fd >= 0 && ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
         (err == ECONNRESET || err == EPIPE);
}

bool FakeDevice::waitConnections(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return static_cast<int>(connections_.size()) >= n; });
}

bool FakeDevice::waitReceived(std::size_t n, std::chrono::milliseconds timeout, int index) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    const Connection* c = find(index);
    return c && c->bytes.size() >= n;
  });
}

FakeDevice::Connection* FakeDevice::current() {
  if (connections_.empty() || connections_.back().fd < 0) return nullptr;
  return &connections_.back();
}

void FakeDevice::send(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  Connection* c = current();
  if (!c) throw std::runtime_error("fake device: no connection to send on");
  while (!bytes.empty()) {
    const ssize_t n = ::send(c->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("fake device: send failed");
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
}

bool FakeDevice::waitSent(std::chrono::milliseconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int unsent = -1;
    {
      std::lock_guard lock(mutex_);
      const Connection* c = find(-1);
      if (c && c->fd >= 0) ::ioctl(c->fd, SIOCOUTQ, &unsent);
    }
    if (unsent == 0) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void FakeDevice::close() {
  std::lock_guard lock(mutex_);
  if (Connection* c = current()) {
    ::close(c->fd);
    c->fd = -1;
  }
}

void FakeDevice::halfClose() {
  std::lock_guard lock(mutex_);
  if (Connection* c = current()) ::shutdown(c->fd, SHUT_WR);
}

void FakeDevice::reset() {
  std::lock_guard lock(mutex_);
  if (Connection* c = current()) {
    linger l{1, 0};
    ::setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(c->fd);
    c->fd = -1;
  }
}

}  // namespace ostrak::test
