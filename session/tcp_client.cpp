#include "tcp_client.h"

#include <limits>

namespace ostrak {

TcpClient::TcpClient() {
  conn_.onOpen = [this] { opened_ = true; };
  conn_.onBytes = [this](std::span<const std::uint8_t> bytes) { input_.append(bytes); };
  conn_.onClosed = [this](const ClientError* e) {
    if (e)
      ended_ = *e;
    else
      endedCleanly_ = true;
  };
}

// The connection, if open, closes cleanly with it: end of stream, no event.
TcpClient::~TcpClient() = default;

void TcpClient::Connect() {
  if (Connected()) throw ClientError(ClientError::Role::AlreadyConnected, "Already connected.");
  if (Host.empty()) throw ClientError(ClientError::Role::HostRequired, "A host is required.");
  if (Port == 0) throw ClientError(ClientError::Role::PortRequired, "A port is required.");

  input_.clear();
  state_ = State::NoHandler;
  opened_ = false;
  ended_.reset();
  endedCleanly_ = false;
  // One limit for the name lookup and the connect together; writes wait
  // here, in Write, with their own limit.
  conn_.limits.connect = ConnectTimeout;
  conn_.limits.write = std::chrono::milliseconds(0);
  conn_.limits.sendQueue = std::numeric_limits<std::size_t>::max() / 2;
  conn_.lookup = Lookup;
  conn_.open(Host, Port);
  // The connection's own deadline ends this.
  while (!opened_ && !ended_) loop_.runOnce(std::chrono::milliseconds(100));
  if (ended_) {
    const ClientError error = *ended_;
    ended_.reset();
    throw error;
  }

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
  conn_.discardQueued();
  conn_.close();  // clean, and at once: nothing waits to be sent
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
  net::pollOne(conn_.socket(), POLLIN, static_cast<int>(wait.count() > 0 ? wait.count() : 0));
}

void TcpClient::pump() {
  // One round of the connection's loop, without waiting: at most one receive.
  loop_.runOnce(std::chrono::milliseconds(0));
  takeEnd();
}

void TcpClient::takeEnd() {
  if (state_ != State::Open || (!ended_ && !endedCleanly_)) return;
  ended_.reset();
  endedCleanly_ = false;
  state_ = State::ClosedByPeer;
  if (OnConnectionLost) OnConnectionLost();
}

void TcpClient::loseConnection() {
  conn_.discardQueued();
  conn_.close();
  state_ = State::ClosedByPeer;
  if (OnConnectionLost) OnConnectionLost();
}

void TcpClient::Write(std::span<const std::uint8_t> bytes) {
  if (state_ != State::Open) throw ClientError(ClientError::Role::ConnectionClosed, "The connection is closed.");
  const auto deadline = std::chrono::steady_clock::now() + WriteTimeout;
  const std::size_t size = bytes.size();
  // A send that fails ends the connection: told here, at once, with the
  // connection lost first.
  const auto failed = [this] {
    conn_.settle();
    const ClientError error = ended_.value_or(ClientError::socket(net::kConnectionReset, "cannot send"));
    ended_.reset();
    state_ = State::ClosedByPeer;
    if (OnConnectionLost) OnConnectionLost();
    throw error;
  };
  if (!conn_.send(bytes)) failed();
  while (conn_.queued() > 0) {
    if (conn_.failing()) failed();
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // The device is not reading. If nothing of this record has left, the
      // connection stays as it was; half a record on the wire would make
      // the device misread every record after it, so then it closes.
      const bool partlySent = conn_.queued() < size;
      if (partlySent)
        loseConnection();
      else
        conn_.discardQueued();
      throw ClientError::socket(net::kTimedOut, "cannot send: the device takes no data");
    }
    // Waits for room on the socket itself: a write never takes in received bytes.
    const short ready = net::pollOne(conn_.socket(), POLLOUT, static_cast<int>(left.count()));
    if (ready < 0 && net::lastError() != net::kInterrupted) {
      const int err = net::lastError();
      if (conn_.queued() < size) loseConnection();
      throw ClientError::socket(err, "cannot send");
    }
    conn_.flushQueued();
  }
  if (conn_.failing()) failed();
}

}  // namespace ostrak
