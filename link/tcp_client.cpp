#include "tcp_client.h"

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "net.h"

namespace ostrak {

namespace {

constexpr std::size_t kReceiveChunk = 64 * 1024;

bool isConnectionGone(int err) {
  return err == net::kConnectionReset || err == net::kConnectionAborted || err == net::kShutDown ||
         err == net::kBrokenPipe;
}

int remainingMs(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// One name lookup on a thread of its own. The caller waits for it until its
// deadline and may then give up; the thread finishes on its own later and
// touches nothing but this shared state.
struct PendingLookup {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  int rc = 0;
  in_addr address{};
};

}  // namespace

TcpClient::TcpClient() = default;

TcpClient::~TcpClient() { closeSocket(); }

in_addr TcpClient::lookUp(std::chrono::steady_clock::time_point deadline) const {
  in_addr address{};
  if (net::parseIPv4(Host, address)) return address;  // dotted-decimal: used unchanged

  auto pending = std::make_shared<PendingLookup>();
  std::thread([pending, host = Host, lookup = Lookup] {
    in_addr found{};
    const int rc = lookup ? lookup(host, found) : net::lookupIPv4(host, found);
    std::lock_guard lock(pending->mutex);
    pending->rc = rc;
    pending->address = found;
    pending->done = true;
    pending->done_cv.notify_all();
  }).detach();

  std::unique_lock lock(pending->mutex);
  if (!pending->done_cv.wait_until(lock, deadline, [&] { return pending->done; }))
    throwSocketError(net::kTimedOut, "cannot resolve host '" + Host + "'");
  if (pending->rc != 0)
    throw ClientError(ClientError::Role::Socket,
                      "Socket error: cannot resolve host '" + Host + "': " + net::lookupErrorText(pending->rc),
                      pending->rc);
  return pending->address;
}

void TcpClient::throwSocketError(int err, const std::string& what) {
  throw ClientError(ClientError::Role::Socket,
                    "Socket error " + std::to_string(err) + ": " + what + (what.empty() ? "" : ": ") + net::errorText(err),
                    err);
}

void TcpClient::closeSocket() {
  if (fd_ == net::kNoSocket) return;
  net::shutdownSend(fd_);
  // Closing a socket with unread bytes makes the system reset the connection
  // and drop what still waits in our send queue. Read and discard what has
  // arrived (a bounded amount: a flooding device cannot keep us here), so
  // that the device gets every request written so far, then end of stream.
  std::uint8_t scrap[16 * 1024];
  for (int i = 0; i < 64; ++i) {
    const std::ptrdiff_t n = net::recv(fd_, scrap);
    if (n > 0) continue;
    if (n < 0 && net::lastError() == net::kInterrupted) continue;
    break;
  }
  net::close(fd_);
  fd_ = net::kNoSocket;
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

  const net::Socket fd = net::openStream();
  if (fd == net::kNoSocket) throwSocketError(net::lastError(), "cannot create a socket");

  const auto fail = [fd](int err, const std::string& what) {
    net::close(fd);
    throwSocketError(err, what);
  };
  const std::string target = Host + ":" + std::to_string(Port);
  if (net::connect(fd, address) != 0) {
    const int err = net::lastError();
    if (err != net::kInProgress && err != net::kWouldBlock && err != net::kInterrupted)
      fail(err, "cannot connect to " + target);
    for (;;) {
      const int ready = net::waitConnected(fd, remainingMs(deadline));
      if (ready > 0) break;
      if (ready == 0) fail(net::kTimedOut, "cannot connect to " + target);
      if (net::lastError() != net::kInterrupted) fail(net::lastError(), "cannot connect to " + target);
    }
    if (const int pending = net::pendingError(fd); pending != 0) fail(pending, "cannot connect to " + target);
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
  net::pollOne(fd_, POLLIN, static_cast<int>(wait.count() > 0 ? wait.count() : 0));
}

void TcpClient::pump() {
  const short ready = net::pollOne(fd_, POLLIN, 0);
  if (ready < 0) {
    if (net::lastError() == net::kInterrupted) return;
    throwSocketError(net::lastError(), "cannot check the connection");
  }
  if (ready == 0) return;
  if (receive_.size() < kReceiveChunk) receive_.resize(kReceiveChunk);
  const std::ptrdiff_t n = net::recv(fd_, receive_);
  if (n > 0) {
    input_.append(std::span<const std::uint8_t>(receive_.data(), static_cast<std::size_t>(n)));
    return;
  }
  if (n == 0) {
    loseConnection();  // the device closed its side
    return;
  }
  const int err = net::lastError();
  if (isConnectionGone(err))
    loseConnection();
  else if (err != net::kWouldBlock && err != net::kInterrupted)
    throwSocketError(err, "cannot receive");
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
    const std::ptrdiff_t n = net::send(fd_, bytes);
    if (n > 0) {
      partly_sent = true;
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) continue;
    const int err = net::lastError();
    if (err == net::kInterrupted) continue;
    if (err == net::kWouldBlock) {
      // The device is not reading: wait for room, but not for ever.
      const short ready = net::pollOne(fd_, POLLOUT, remainingMs(deadline));
      if (ready == 0) fail(net::kTimedOut, "cannot send: the device takes no data");
      if (ready < 0 && net::lastError() != net::kInterrupted) fail(net::lastError(), "cannot send");
      continue;
    }
    fail(err, "cannot send");
  }
}

}  // namespace ostrak
