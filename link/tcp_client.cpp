#include "tcp_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace ostrak {

namespace {

constexpr std::size_t kReceiveChunk = 64 * 1024;

bool isConnectionGone(int err) {
  return err == ECONNRESET || err == ECONNABORTED || err == ESHUTDOWN || err == EPIPE;
}

int remainingMs(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The system's resolver, IPv4 only: 0 with the first address, or a getaddrinfo code.
int systemLookup(const std::string& host, in_addr& out) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) return rc;
  if (found == nullptr) return EAI_NONAME;
  out = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  ::freeaddrinfo(found);
  return 0;
}

// One name lookup on a thread of its own. The caller waits for it until its
// deadline and may then give up; the thread finishes on its own later and
// touches nothing but this shared state.
struct PendingLookup {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  int rc = 0;
  int err = 0;  // errno for EAI_SYSTEM
  in_addr address{};
};

}  // namespace

TcpClient::TcpClient() = default;

TcpClient::~TcpClient() { closeSocket(); }

in_addr TcpClient::lookUp(std::chrono::steady_clock::time_point deadline) const {
  in_addr address{};
  if (::inet_pton(AF_INET, Host.c_str(), &address) == 1) return address;  // dotted-decimal: used unchanged

  auto pending = std::make_shared<PendingLookup>();
  std::thread([pending, host = Host, lookup = Lookup] {
    in_addr found{};
    const int rc = lookup ? lookup(host, found) : systemLookup(host, found);
    const int err = errno;
    std::lock_guard lock(pending->mutex);
    pending->rc = rc;
    pending->err = err;
    pending->address = found;
    pending->done = true;
    pending->done_cv.notify_all();
  }).detach();

  std::unique_lock lock(pending->mutex);
  if (!pending->done_cv.wait_until(lock, deadline, [&] { return pending->done; }))
    throwSocketError(ETIMEDOUT, "cannot resolve host '" + Host + "'");
  if (pending->rc != 0) {
    const int code = pending->rc == EAI_SYSTEM ? pending->err : pending->rc;
    throw ClientError(ClientError::Role::Socket,
                      "Socket error: cannot resolve host '" + Host + "': " + ::gai_strerror(pending->rc), code);
  }
  return pending->address;
}

void TcpClient::throwSocketError(int err, const std::string& what) {
  throw ClientError(ClientError::Role::Socket,
                    "Socket error " + std::to_string(err) + ": " + what + (what.empty() ? "" : ": ") + std::strerror(err),
                    err);
}

void TcpClient::closeSocket() {
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_WR);
  // Closing a socket with unread bytes makes the system reset the connection
  // and drop what still waits in our send queue. Read and discard what has
  // arrived (a bounded amount: a flooding device cannot keep us here), so
  // that the device gets every request written so far, then end of stream.
  std::uint8_t scrap[16 * 1024];
  for (int i = 0; i < 64; ++i) {
    const ssize_t n = ::recv(fd_, scrap, sizeof scrap, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fd_);
  fd_ = -1;
}

void TcpClient::loseConnection() {
  closeSocket();
  state_ = State::ClosedByPeer;
  if (OnConnectionLost) OnConnectionLost();
}

void TcpClient::Connect() {
  if (Connected()) throw ClientError(ClientError::Role::AlreadyConnected, "Already connected.");
  if (Host.empty()) throw ClientError(ClientError::Role::HostRequired, "A host is required.");
  if (Port == 0) throw ClientError(ClientError::Role::PortRequired, "A port is required.");

  input_.clear();
  state_ = State::NoHandler;

  // One limit for the name lookup and the connect together.
  const auto deadline = std::chrono::steady_clock::now() + ConnectTimeout;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr = lookUp(deadline);
  address.sin_port = htons(Port);

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throwSocketError(errno, "cannot create a socket");

  const auto fail = [fd, this](int err, const std::string& what) {
    ::close(fd);
    throwSocketError(err, what);
  };
  const std::string target = Host + ":" + std::to_string(Port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) fail(errno, "cannot connect to " + target);
    pollfd p{fd, POLLOUT, 0};
    for (;;) {
      const int ready = ::poll(&p, 1, remainingMs(deadline));
      if (ready > 0) break;
      if (ready == 0) fail(ETIMEDOUT, "cannot connect to " + target);
      if (errno != EINTR) fail(errno, "cannot connect to " + target);
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) fail(err, "cannot connect to " + target);
  }

  fd_ = fd;
  state_ = State::Open;
  if (OnConnected) {
    try {
      OnConnected();
    } catch (...) {
      if (state_ == State::Open) loseConnection();
      state_ = State::NoHandler;
      throw;
    }
  }
}

void TcpClient::Disconnect() {
  if (state_ != State::Open) return;
  try {
    pump();
  } catch (const ClientError&) {
    // A failing last look at the socket does not keep it open.
  }
  if (state_ != State::Open) return;  // the pump found it closed by the device
  closeSocket();
  state_ = State::Closed;
  if (OnDisconnected) OnDisconnected();
}

bool TcpClient::Connected() {
  if (state_ != State::Open) return false;
  pump();
  return state_ == State::Open;
}

void TcpClient::waitForData(std::chrono::milliseconds wait) {
  if (state_ != State::Open) return;
  pollfd p{fd_, POLLIN, 0};
  ::poll(&p, 1, static_cast<int>(wait.count() > 0 ? wait.count() : 0));
}

void TcpClient::pump() {
  pollfd p{fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, 0);
  if (ready < 0) {
    if (errno == EINTR) return;
    throwSocketError(errno, "cannot check the connection");
  }
  if (ready == 0) return;
  if (receive_.size() < kReceiveChunk) receive_.resize(kReceiveChunk);
  const ssize_t n = ::recv(fd_, receive_.data(), receive_.size(), MSG_DONTWAIT);
  if (n > 0) {
    input_.append(std::span<const std::uint8_t>(receive_.data(), static_cast<std::size_t>(n)));
  } else if (n == 0) {
    loseConnection();  // the device closed its side
  } else if (isConnectionGone(errno)) {
    loseConnection();
  } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    throwSocketError(errno, "cannot receive");
  }
}

void TcpClient::Write(std::span<const std::uint8_t> bytes) {
  if (state_ != State::Open) throw ClientError(ClientError::Role::ConnectionClosed, "The connection is closed.");
  const auto deadline = std::chrono::steady_clock::now() + WriteTimeout;
  bool partly_sent = false;
  // A failure after part of the bytes has left would leave half a record on
  // the wire, and the device would misread every record after it: close the
  // connection then. A failure before any byte left keeps it (unless the
  // connection itself is gone).
  const auto fail = [&](int err, const char* what) {
    if (partly_sent || isConnectionGone(err)) loseConnection();
    throwSocketError(err, what);
  };
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      partly_sent = true;
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) continue;
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // The device is not reading: wait for room, but not for ever.
      pollfd p{fd_, POLLOUT, 0};
      const int ready = ::poll(&p, 1, remainingMs(deadline));
      if (ready == 0) fail(ETIMEDOUT, "cannot send: the device takes no data");
      if (ready < 0 && errno != EINTR) fail(errno, "cannot send");
      continue;
    }
    fail(err, "cannot send");
  }
}

}  // namespace ostrak
