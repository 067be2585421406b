// One non-blocking TCP connection to a device, driven by an EventLoop:
// resolving -> connecting -> open -> closing -> closed, each step with its
// deadline. Many of them share one loop thread; none blocks it.
//
// What it promises:
//  - the connect limit covers the name lookup (through a LookupPool) and
//    the connect; a dotted-decimal address needs no lookup;
//  - a record is queued whole or refused, never half of it: send() takes
//    all of its bytes into the send queue or none, and the queue has a
//    limit;
//  - a device that stops reading is closed with an error once the write
//    limit passes without progress; only its own connection is affected;
//  - every close is clean: what waits is sent first (within the write
//    limit), then the sending side is shut down, bytes that arrived are read
//    and discarded, and the socket closed, so the device sees end of stream
//    after the last request rather than a reset;
//  - end of stream, a half-close and a reset from the device are noticed
//    and end the connection.
// Received bytes go to onBytes as they arrive, on the loop thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client_error.h"
#include "event_loop.h"
#include "lookup_pool.h"
#include "net.h"

namespace ostrak {

class Connection {
 public:
  enum class State { Idle, Resolving, Connecting, Open, Closing, Closed };

  struct Limits {
    std::chrono::milliseconds connect{5000};  // lookup and connect together
    std::chrono::milliseconds write{5000};    // no progress on a waiting send queue; 0: none
    std::size_t sendQueue = 256 * 1024;       // bytes waiting for the socket
  };

  explicit Connection(EventLoop& loop, LookupPool& pool = LookupPool::shared());
  // An open connection is closed cleanly at once, with no hook.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Limits limits;
  LookupPool::Resolver lookup;  // empty: the system's resolver

  // On the loop thread, never inside a call of this class's own functions.
  std::function<void()> onOpen;
  std::function<void(std::span<const std::uint8_t>)> onBytes;
  // Once for every connection attempt that ends other than by close()
  // finishing at once: with the error (a failed lookup or connect, end of
  // stream from the device, a reset, the write limit), or with nullptr when
  // a close() that had to wait for the send queue has finished.
  std::function<void(const ClientError* error)> onClosed;

  // Starts a connection. Only from Idle or Closed.
  void open(const std::string& host, std::uint16_t port);
  // Queues the whole record and sends what the socket takes now. False,
  // with nothing queued, when the connection is not open or the queue has no
  // room for all of it.
  bool send(std::span<const std::uint8_t> bytes);
  // While held, send() only queues; the last release() sends everything
  // queued in one write, as far as the socket takes it (a tick's requests).
  void hold() { ++holds_; }
  void release();
  // A clean close. With nothing waiting to be sent it is done at once, with
  // no hook; otherwise the connection is Closing until the queue is out,
  // and onClosed tells the end. A lookup or connect in progress is dropped.
  void close();

  State state() const { return state_; }
  bool isOpen() const { return state_ == State::Open; }
  // Bytes queued and not yet taken by the socket.
  std::size_t queued() const { return queue_.size() - sent_; }
  // "HOST:PORT" as given to open().
  const std::string& target() const { return target_; }

 private:
  // For the window's blocking facade, which waits on the socket itself.
  friend class TcpClient;
  // Drops the queue; for a caller that knows no byte of it has left.
  void discardQueued();
  // Sends what the socket takes now, and tells at once of a failure that
  // would otherwise be told from the loop.
  void flushQueued();
  bool failing() const { return pendingError_.has_value(); }
  void settle();
  net::Socket socket() const { return fd_; }

  void startConnect(in_addr address);
  void onConnectReady();
  void opened();
  void onReady(short revents);
  void receive();
  void flush();
  void fail(const ClientError& error);
  void failLater(const ClientError& error);
  void finishClose();
  void cleanup();
  void armWriteTimer();
  void updateEvents();

  EventLoop& loop_;
  int holds_ = 0;
  LookupPool& pool_;
  State state_ = State::Idle;
  std::string host_;
  std::uint16_t port_ = 0;
  std::string target_;
  net::Socket fd_ = net::kNoSocket;
  short watched_ = 0;  // the events the loop watches for, once open
  LookupPool::Ticket ticket_;
  // Checked by work posted from a lookup thread: this attempt still stands.
  std::shared_ptr<int> attempt_;
  EventLoop::TimerId connectTimer_ = 0;
  EventLoop::TimerId writeTimer_ = 0;
  EventLoop::TimerId failTimer_ = 0;
  std::optional<ClientError> pendingError_;  // told by failTimer_
  std::vector<std::uint8_t> queue_;
  std::size_t sent_ = 0;  // bytes at the front of queue_ already sent
};

}  // namespace ostrak
