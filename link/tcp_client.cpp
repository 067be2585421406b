#include "tcp_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

}  // namespace

TcpClient::TcpClient() = default;

TcpClient::~TcpClient() {
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_WR);
    ::close(fd_);
  }
}

void TcpClient::throwSocketError(int err, const std::string& what) {
  throw ClientError(ClientError::Role::Socket,
                    "Socket error " + std::to_string(err) + ": " + what + (what.empty() ? "" : ": ") + std::strerror(err),
                    err);
}

void TcpClient::closeSocket() {
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_WR);
    ::close(fd_);
    fd_ = -1;
  }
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

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(Host.c_str(), nullptr, &hints, &found); rc != 0 || found == nullptr) {
    const int code = rc == EAI_SYSTEM ? errno : rc;
    throw ClientError(ClientError::Role::Socket,
                      "Socket error: cannot resolve host '" + Host + "': " + ::gai_strerror(rc), code);
  }
  sockaddr_in address{};
  std::memcpy(&address, found->ai_addr, sizeof address);
  ::freeaddrinfo(found);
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
    const auto deadline = std::chrono::steady_clock::now() + ConnectTimeout;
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
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      continue;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // The device is not reading: wait for room, but not for ever.
      pollfd p{fd_, POLLOUT, 0};
      const int ready = ::poll(&p, 1, remainingMs(deadline));
      if (ready == 0) throwSocketError(ETIMEDOUT, "cannot send: the device takes no data");
      if (ready < 0 && errno != EINTR) throwSocketError(errno, "cannot send");
      continue;
    }
    if (isConnectionGone(err)) loseConnection();
    throwSocketError(err, "cannot send");
  }
}

}  // namespace ostrak
