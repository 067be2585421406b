/*
 * Moves one socket through the connection states, mostly from callbacks run by the event loop.
 * open() parses or resolves the address, startConnect() begins the connect, and opened() hands the
 * socket to onReady(), which receives and flushes. Outgoing bytes wait in queue_, with sent_
 * marking how many the socket has taken. Errors end in fail(), which releases everything before it
 * calls onClosed; those that can arise inside a caller's own call go through failLater() and
 * settle() first.
 */
#include "connection.h"

#include <algorithm>

namespace ostrak {

namespace {

constexpr std::size_t kReceiveChunk = 64 * 1024;

bool isConnectionGone(int err) {
  return err == net::kConnectionReset || err == net::kConnectionAborted || err == net::kShutDown ||
         err == net::kBrokenPipe;
}

}  // namespace

ClientError ClientError::socket(int err, const std::string& what) {
  return ClientError(Role::Socket,
                     "Socket error " + std::to_string(err) + ": " + what + (what.empty() ? "" : ": ") +
                         net::errorText(err),
                     err);
}

ClientError::Cause ClientError::cause() const {
  // A cause set with because() wins over the code: a lookup that runs out of time carries
  // kTimedOut but counts as Lookup.
  if (cause_ != Cause::Other) return cause_;
  if (role_ == Role::ConnectionClosed) return Cause::Closed;
  if (role_ == Role::Socket && code_ == net::kRefused) return Cause::Refused;
  if (role_ == Role::Socket && isConnectionGone(code_)) return Cause::Reset;
  if (role_ == Role::Socket && code_ == net::kTimedOut) return Cause::Timeout;
  return Cause::Other;
}

std::string ClientError::plain() const {
  switch (cause()) {
    case Cause::Refused: return "connection refused";
    case Cause::Reset: return "the connection was reset";
    case Cause::Closed: return "the device closed the connection";
    case Cause::Lookup:
    case Cause::Timeout:
    case Cause::Other: break;
  }
  // "Socket error N: cannot connect to H:P: text" without the number and
  // the address, which the front end names itself.
  std::string t = what();
  // Cutting after the first ": " also handles lookup errors, whose text starts "Socket error: "
  // with no number.
  if (t.rfind("Socket error", 0) == 0) t = t.substr(std::min(t.size(), t.find(": ") + 2));
  std::string lower;
  bool first = true;
  for (char c : t) {
    lower += first && c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    first = false;
  }
  return lower;
}

bool ClientError::endedByPeer() const {
  return role_ == Role::ConnectionClosed || (role_ == Role::Socket && isConnectionGone(code_));
}

Connection::Connection(EventLoop& loop, LookupPool& pool) : loop_(loop), pool_(pool) {}

Connection::~Connection() {
  if (state_ == State::Open || state_ == State::Closing) {
    finishClose();
  } else {
    cleanup();
  }
}

void Connection::open(const std::string& host, std::uint16_t port) {
  if (state_ != State::Idle && state_ != State::Closed) return;
  host_ = host;
  port_ = port;
  target_ = host + ":" + std::to_string(port);
  queue_.clear();
  sent_ = 0;
  // Each attempt gets its own token, and cleanup() drops it. A late lookup result from an earlier
  // attempt then finds its weak_ptr expired, even if a newer attempt is Resolving again.
  attempt_ = std::make_shared<int>(0);
  // One timer spans both steps: with the default 5000 ms, a lookup of 3000 ms leaves 2000 ms for
  // the connect. The state at expiry tells which step to blame.
  connectTimer_ = loop_.after(limits.connect, [this] {
    connectTimer_ = 0;
    if (state_ == State::Resolving)
      fail(ClientError::socket(net::kTimedOut, "cannot resolve host '" + host_ + "'").because(ClientError::Cause::Lookup));
    else
      fail(ClientError::socket(net::kTimedOut, "cannot connect to " + target_).because(ClientError::Cause::Timeout));
  });

  in_addr address{};
  if (net::parseIPv4(host, address)) {  // dotted-decimal: used unchanged
    startConnect(address);
    return;
  }
  state_ = State::Resolving;
  const std::weak_ptr<int> attempt = attempt_;
  // Captured as a pointer of its own, so that the lookup thread need not read loop_ through a
  // connection that may be gone.
  EventLoop* loop = &loop_;
  ticket_ = pool_.resolve(host, lookup, [this, attempt, loop](int rc, in_addr found) {
    // On a lookup thread: hand the result to the loop thread, where the
    // connection may have given up or gone meanwhile.
    loop->post([this, attempt, rc, found] {
      // The token is tested first: if the connection is gone, state_ must not be read.
      if (attempt.expired() || state_ != State::Resolving) return;
      if (rc != 0) {
        fail(ClientError(ClientError::Role::Socket,
                         "Socket error: cannot resolve host '" + host_ + "': " + net::lookupErrorText(rc), rc)
                 .because(ClientError::Cause::Lookup));
        return;
      }
      startConnect(found);
    });
  });
}

// Reached straight from open() for a dotted address, so its errors take failLater() to keep
// onClosed out of that call.
void Connection::startConnect(in_addr address) {
  state_ = State::Connecting;
  fd_ = net::openStream();
  if (fd_ == net::kNoSocket) {
    failLater(ClientError::socket(net::lastError(), "cannot create a socket"));
    return;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = address;
  to.sin_port = htons(port_);
  if (net::connect(fd_, to) == 0) {
    // Connected at once (loopback may): still reported from the loop.
    loop_.watch(fd_, POLLOUT, [this](short) { onConnectReady(); });
    return;
  }
  const int err = net::lastError();
  // These codes mean the connect is still under way, an interrupted one included; its outcome
  // comes with POLLOUT.
  if (err != net::kInProgress && err != net::kWouldBlock && err != net::kInterrupted) {
    failLater(ClientError::socket(err, "cannot connect to " + target_));
    return;
  }
  loop_.watch(fd_, POLLOUT, [this](short) { onConnectReady(); });
}

void Connection::onConnectReady() {
  // POLLOUT says only that the connect has ended; the socket's pending error says whether it
  // succeeded.
  if (const int err = net::pendingError(fd_); err != 0) {
    fail(ClientError::socket(err, "cannot connect to " + target_));
    return;
  }
  opened();
}

void Connection::opened() {
  loop_.cancel(connectTimer_);
  connectTimer_ = 0;
  state_ = State::Open;
  loop_.watch(fd_, POLLIN, [this](short revents) { onReady(revents); });
  // Must match the events just given to watch(), because updateEvents() skips the loop when they
  // seem unchanged.
  watched_ = POLLIN;
  if (onOpen) onOpen();
}

bool Connection::send(std::span<const std::uint8_t> bytes) {
  // After failLater() the state is still Open until the loop tells the error, so pendingError_ has
  // to refuse new bytes.
  if (state_ != State::Open || pendingError_) return false;
  // With the default limit of 262144 and 262000 bytes waiting, a record of 144 bytes fits and one
  // of 145 is refused.
  if (queued() + bytes.size() > limits.sendQueue) return false;
  if (sent_ > 0 && sent_ == queue_.size()) {
    queue_.clear();
    sent_ = 0;
  }
  const bool wasEmpty = queued() == 0;
  queue_.insert(queue_.end(), bytes.begin(), bytes.end());
  // If bytes were waiting already, POLLOUT or the last release() sends them, and the new ones
  // follow in order.
  if (wasEmpty && holds_ == 0) flush();  // most records leave here, with no round of the loop
  return true;
}

void Connection::release() {
  // A release() without a hold() is ignored, so the count cannot go below zero.
  if (holds_ == 0 || --holds_ > 0) return;
  if (state_ == State::Open && !pendingError_ && queued() > 0) flush();
}

void Connection::flush() {
  std::size_t progress = 0;
  while (queued() > 0) {
    const std::ptrdiff_t n = net::send(fd_, std::span(queue_).subspan(sent_));
    if (n > 0) {
      sent_ += static_cast<std::size_t>(n);
      progress += static_cast<std::size_t>(n);
      continue;
    }
    const int err = net::lastError();
    if (n < 0 && err == net::kInterrupted) continue;
    if (n < 0 && err != net::kWouldBlock) {
      failLater(ClientError::socket(err, "cannot send"));
      return;
    }
    break;  // the socket takes no more now
  }
  if (queued() == 0) {
    queue_.clear();
    sent_ = 0;
    loop_.cancel(writeTimer_);
    writeTimer_ = 0;
    if (state_ == State::Closing) {
      finishClose();
      // Set before the hook, so that onClosed may call open() again.
      state_ = State::Closed;
      if (onClosed) onClosed(nullptr);
      return;
    }
  } else if (progress > 0 || writeTimer_ == 0) {
    // Progress starts the write limit afresh. A flush that sends nothing leaves a running timer
    // alone, or repeated attempts would keep postponing the deadline.
    armWriteTimer();
  }
  updateEvents();
}

void Connection::armWriteTimer() {
  loop_.cancel(writeTimer_);
  writeTimer_ = 0;
  if (limits.write.count() <= 0) return;
  writeTimer_ = loop_.after(limits.write, [this] {
    writeTimer_ = 0;
    fail(ClientError::socket(net::kTimedOut, "cannot send: the device takes no data"));
  });
}

void Connection::updateEvents() {
  if (fd_ == net::kNoSocket || (state_ != State::Open && state_ != State::Closing)) return;
  // POLLOUT is asked for only while bytes wait; an idle socket is nearly always writable and would
  // wake the loop every round.
  const auto want = static_cast<short>(POLLIN | (queued() > 0 ? POLLOUT : 0));
  if (want == watched_) return;  // most calls: nothing to tell the loop
  watched_ = want;
  loop_.setEvents(fd_, want);
}

void Connection::onReady(short revents) {
  // Hang-ups and errors go to receive() too, where the result of recv tells which end it was.
  if (revents & (POLLIN | POLLHUP | POLLERR)) {
    receive();
    // receive() may have failed, or onBytes may have closed the connection, and then there is no
    // socket to flush.
    if (state_ != State::Open && state_ != State::Closing) return;
  }
  if ((revents & POLLOUT) && queued() > 0) flush();
}

void Connection::receive() {
  // One receive per round: a flooding device gets its turn like the others.
  // Into one buffer for every connection of this thread: onBytes takes
  // what it keeps before the next receive, so a device costs no buffer of
  // its own.
  thread_local const std::unique_ptr<std::uint8_t[]> buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kReceiveChunk);
  const std::ptrdiff_t n = net::recv(fd_, std::span(buffer.get(), kReceiveChunk));
  if (n > 0) {
    if (onBytes) onBytes(std::span<const std::uint8_t>(buffer.get(), static_cast<std::size_t>(n)));
    return;
  }
  if (n == 0) {
    fail(ClientError(ClientError::Role::ConnectionClosed, "the device closed the connection"));
    return;
  }
  const int err = net::lastError();
  if (err == net::kWouldBlock || err == net::kInterrupted) return;
  fail(ClientError::socket(err, isConnectionGone(err) ? "the connection was reset" : "cannot receive"));
}

void Connection::close() {
  switch (state_) {
    case State::Idle:
    case State::Closed:
    case State::Closing:
      return;
    case State::Resolving:
    case State::Connecting:
      cleanup();
      state_ = State::Closed;
      return;
    case State::Open:
      if (queued() == 0) {
        finishClose();
        state_ = State::Closed;
        return;
      }
      state_ = State::Closing;
      // A timer already running keeps its remaining time; close() does not extend it.
      if (writeTimer_ == 0) armWriteTimer();
      // Bytes queued under hold() have not asked for POLLOUT yet, and release() sends only while
      // Open, so this is what gets them out.
      updateEvents();
      return;
  }
}

void Connection::discardQueued() {
  queue_.clear();
  sent_ = 0;
  loop_.cancel(writeTimer_);
  writeTimer_ = 0;
  updateEvents();
}

void Connection::finishClose() {
  if (fd_ != net::kNoSocket) {
    // Unwatched before the close, since the system may give the same descriptor number to the next
    // socket.
    loop_.unwatch(fd_);
    net::shutdownSend(fd_);
    // Closing a socket with unread bytes makes the system reset the
    // connection and drop what still waits in our send queue. Read and
    // discard what has arrived (a bounded amount: a flooding device cannot
    // keep us here), so that the device gets every request, then end of
    // stream.
    std::uint8_t scrap[16 * 1024];
    // At most 64 reads of 16 KiB, 1 MiB in all; an interrupted read uses up a round too.
    for (int i = 0; i < 64; ++i) {
      const std::ptrdiff_t n = net::recv(fd_, scrap);
      if (n > 0) continue;
      if (n < 0 && net::lastError() == net::kInterrupted) continue;
      break;
    }
    net::close(fd_);
    fd_ = net::kNoSocket;
  }
  cleanup();
}

// Works from any state and may run after finishClose(), because every handle is zeroed once
// released. It leaves state_ to the caller.
void Connection::cleanup() {
  ticket_.cancel();
  ticket_ = {};
  attempt_.reset();
  loop_.cancel(connectTimer_);
  loop_.cancel(writeTimer_);
  loop_.cancel(failTimer_);
  connectTimer_ = writeTimer_ = failTimer_ = 0;
  pendingError_.reset();
  if (fd_ != net::kNoSocket) {
    loop_.unwatch(fd_);
    net::close(fd_);
    fd_ = net::kNoSocket;
  }
  queue_.clear();
  sent_ = 0;
}

void Connection::fail(const ClientError& error) {
  if (state_ == State::Open || state_ == State::Closing)
    finishClose();
  else
    cleanup();
  state_ = State::Closed;
  if (onClosed) onClosed(&error);
}

void Connection::failLater(const ClientError& error) {
  // Never a hook inside the caller's own call: the failure is told from
  // the loop, right away. Sending stops now.
  if (fd_ != net::kNoSocket) loop_.unwatch(fd_);
  queue_.clear();
  sent_ = 0;
  // The first failure is the one told; a later one neither replaces it nor starts a second timer.
  if (pendingError_) return;
  pendingError_ = error;
  failTimer_ = loop_.after(std::chrono::milliseconds(0), [this] { settle(); });
}

void Connection::settle() {
  if (!pendingError_) return;
  loop_.cancel(failTimer_);
  failTimer_ = 0;
  // Copied out, because fail() runs cleanup(), which resets pendingError_ while the error is still
  // needed for the hook.
  const ClientError error = *pendingError_;
  pendingError_.reset();
  fail(error);
}

void Connection::flushQueued() {
  // Unlike send() and release(), this pays no heed to holds_, so held bytes leave as well.
  if ((state_ == State::Open || state_ == State::Closing) && !pendingError_ && queued() > 0) flush();
}

}  // namespace ostrak
