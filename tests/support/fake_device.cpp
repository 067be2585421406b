/*
 * One background thread accepts clients and records what they send, while the test's thread
 * inspects, waits, sends and orders closes. Both sides meet in connections_ and closing_ under
 * mutex_, and changed_ wakes whoever waits on them. Sockets the test gives up are handed to the
 * background thread and closed between its polls, with a wake pair cutting a poll short.
 * Connections stay in the list after they end, so their bytes and indexes remain valid.
 */
#include "fake_device.h"

#include <array>
#include <stdexcept>

#include "loopback.h"

#ifdef __linux__
#include <linux/sockios.h>
#include <sys/ioctl.h>
#endif

namespace ostrak::test {

namespace {
// One byte makes the other end of the pair readable, which ends the device thread's poll before
// its 50 ms are up.
void wake(net::Socket s) {
  const std::uint8_t one = 1;
  (void)net::send(s, std::span(&one, 1));
}
}  // namespace

FakeDevice::FakeDevice(int backlog, bool accept, int receiveBuffer) : accept_(accept) {
  listen_fd_ = net::openListener(loopback(), backlog);
  if (listen_fd_ == net::kNoSocket) throw std::runtime_error("fake device: cannot listen");
  // Accepted connections take the listener's receive buffer.
  if (receiveBuffer > 0) net::setReceiveBuffer(listen_fd_, receiveBuffer);
  port_ = ntohs(net::localAddress(listen_fd_).sin_port);
  if (!net::wakePair(wake_)) throw std::runtime_error("fake device: no wake pair");
  // Started last, because run() uses the listener and the wake pair from its first round.
  thread_ = std::thread([this] { run(); });
}

FakeDevice::~FakeDevice() {
  stop_ = true;
  wake(wake_[0]);
  // After the join no other thread polls these sockets, so the closes below need no lock.
  thread_.join();
  for (const auto& [fd, reset] : closing_) reset ? net::closeWithReset(fd) : net::close(fd);
  for (auto& c : connections_)
    if (c.fd != net::kNoSocket) net::close(c.fd);
  net::close(listen_fd_);
  net::close(wake_[0]);
  net::close(wake_[1]);
}

void FakeDevice::run() {
  std::vector<std::uint8_t> chunk(65536);
  while (!stop_) {
    std::vector<net::PollEntry> fds{{wake_[1], POLLIN, 0}};
    if (accept_) fds.push_back({listen_fd_, POLLIN, 0});
    // index[k - first] is the connection behind fds[k]. With accept_ on and connection 0 ended,
    // index is {1, 2} and fds[3] belongs to index[1], connection 2.
    std::vector<std::size_t> index;
    {
      std::lock_guard lock(mutex_);
      // What the test closed, closed here: this thread is reading none of it now.
      for (const auto& [fd, reset] : closing_) reset ? net::closeWithReset(fd) : net::close(fd);
      if (!closing_.empty()) {
        closing_.clear();
        changed_.notify_all();
      }
      // An ended connection stays readable and would make poll return at once, over and over, so
      // it is left out.
      for (std::size_t i = 0; i < connections_.size() && reading_; ++i) {
        if (connections_[i].fd != net::kNoSocket && !connections_[i].eof) {
          fds.push_back({connections_[i].fd, POLLIN, 0});
          index.push_back(i);
        }
      }
    }
    // The lock is not held here, so the test's calls go on during the wait.
    if (net::poll(fds, 50) <= 0) continue;
    if (fds[0].revents) {
      std::uint8_t drained[64];
      (void)net::recv(wake_[1], drained);
    }
    std::size_t first = 1;
    if (accept_) {
      first = 2;
      if (fds[1].revents & POLLIN) {
        const net::Socket fd = net::accept(listen_fd_);
        if (fd != net::kNoSocket) {
          std::lock_guard lock(mutex_);
          // Growing the list may move its elements: pointers from find() and current() hold only
          // while the mutex does, but indexes last.
          connections_.push_back({fd, {}, false});
          changed_.notify_all();
        }
      }
    }
    for (std::size_t k = first; k < fds.size(); ++k) {
      if (!fds[k].revents) continue;
      // Read under the lock: the test's own reads and closes take it too.
      std::lock_guard lock(mutex_);
      Connection& c = connections_[index[k - first]];
      if (c.fd != fds[k].fd) continue;  // closed by the test meanwhile
      const std::ptrdiff_t n = net::recv(fds[k].fd, chunk);
      const int err = n < 0 ? net::lastError() : 0;
      if (n > 0) c.bytes.insert(c.bytes.end(), chunk.begin(), chunk.begin() + n);
      else if (n == 0 || (err != net::kWouldBlock && err != net::kInterrupted)) c.eof = true;
      if (err == net::kConnectionReset) c.wasReset = true;
      changed_.notify_all();
    }
  }
}

void FakeDevice::setReading(bool reading) {
  reading_ = reading;
  // The poll under way still has the old set of sockets; waking it has the set built anew.
  wake(wake_[0]);
}

int FakeDevice::connections() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(connections_.size());
}

// Call with mutex_ held. A closed connection is found too, so its bytes can still be asked for.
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

bool FakeDevice::waitEndOfStream(std::chrono::milliseconds timeout, int index) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    const Connection* c = find(index);
    return c && c->eof;
  });
}

bool FakeDevice::resetByClient(int index) const {
  std::lock_guard lock(mutex_);
  const Connection* found = find(index);
  if (!found) return false;
  const Connection& c = *found;
  if (c.wasReset) return true;
  // A reset that follows end of stream shows only as the socket's error.
  if (c.fd == net::kNoSocket) return false;
  // Once eof is set, run() no longer reads this socket and cannot set wasReset, so the socket
  // itself is asked.
  const int err = net::pendingError(c.fd);
  return err == net::kConnectionReset || err == net::kBrokenPipe;
}

bool FakeDevice::waitConnections(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return static_cast<int>(connections_.size()) >= n; });
}

// Counts from the start of the connection: after 12 bytes, waiting for 8 more takes n = 20.
bool FakeDevice::waitReceived(std::size_t n, std::chrono::milliseconds timeout, int index) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    const Connection* c = find(index);
    return c && c->bytes.size() >= n;
  });
}

// Null once the latest connection is closed; it never falls back to an older one.
FakeDevice::Connection* FakeDevice::current() {
  if (connections_.empty() || connections_.back().fd == net::kNoSocket) return nullptr;
  return &connections_.back();
}

void FakeDevice::send(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  Connection* c = current();
  if (!c) throw std::runtime_error("fake device: no connection to send on");
  // The socket does not block: wait for room while the client reads.
  while (!bytes.empty()) {
    const std::ptrdiff_t n = net::send(c->fd, bytes);
    if (n > 0) {
      // A send may take only part: if 60 of 100 bytes went, the loop goes on with the last 40.
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && net::lastError() == net::kWouldBlock && net::pollOne(c->fd, POLLOUT, 10000) > 0) continue;
    throw std::runtime_error("fake device: send failed");
  }
}

bool FakeDevice::waitSent(std::chrono::milliseconds timeout) const {
#ifdef __linux__
  // Linux tells how much of what was sent still waits in the send queue.
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Stays -1 without an open connection, so that case runs into the timeout instead of passing
    // for an empty queue.
    int unsent = -1;
    {
      std::lock_guard lock(mutex_);
      const Connection* c = find(-1);
      if (c && c->fd != net::kNoSocket) ::ioctl(c->fd, SIOCOUTQ, &unsent);
    }
    if (unsent == 0) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
#else
  // Elsewhere, give the loopback time to carry it over.
  std::this_thread::sleep_for(timeout < std::chrono::milliseconds(200) ? timeout : std::chrono::milliseconds(200));
  return true;
#endif
}

// The caller holds the lock and has already cleared the connection's fd. The wait releases the
// mutex, which run() needs to do the close.
void FakeDevice::closeOnThread(net::Socket fd, bool reset, std::unique_lock<std::mutex>& lock) {
  closing_.push_back({fd, reset});
  wake(wake_[0]);
  changed_.wait(lock, [this] { return closing_.empty(); });  // closed when this returns, as before
}

void FakeDevice::close() {
  std::unique_lock lock(mutex_);
  if (Connection* c = current()) {
    // End of stream first, then what the client sent is read: a socket
    // closed with bytes unread sends a reset instead of an orderly close,
    // and the client's requests of a tick may have just arrived.
    net::shutdownSend(c->fd);
    std::array<std::uint8_t, 4096> chunk{};
    // A timeout of 0 takes only what has already arrived, and it is recorded like run()'s own
    // reads.
    while (net::pollOne(c->fd, POLLIN, 0) > 0) {
      const std::ptrdiff_t n = net::recv(c->fd, chunk);
      if (n <= 0) break;
      c->bytes.insert(c->bytes.end(), chunk.begin(), chunk.begin() + n);
    }
    const net::Socket fd = c->fd;
    // Cleared before the lock is let go in closeOnThread(), or run() would add the socket to its
    // next poll.
    c->fd = net::kNoSocket;
    closeOnThread(fd, false, lock);
  }
}

void FakeDevice::halfClose() {
  std::lock_guard lock(mutex_);
  // The fd stays in place, so run() goes on recording what the client sends.
  if (Connection* c = current()) net::shutdownSend(c->fd);
}

void FakeDevice::reset() {
  std::unique_lock lock(mutex_);
  if (Connection* c = current()) {
    const net::Socket fd = c->fd;
    c->fd = net::kNoSocket;
    closeOnThread(fd, true, lock);
  }
}

}  // namespace ostrak::test
