// The blocking TCP client a front end that works in its own thread talks to
// a device through.
//
// Blocking connect (with a time limit) in the caller's thread, synchronous
// events, a zero-wait is-connected query that doubles as the receive pump,
// and unbuffered whole-array writes. Under it is the same non-blocking
// Connection that the event loop drives for many devices, on a loop of its
// own that only this client's calls turn: one code path for bytes on the
// wire.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "client_error.h"
#include "connection.h"
#include "event_loop.h"
#include "input_buffer.h"
#include "net.h"

namespace ostrak {

class TcpClient {
 public:
  enum class State { NoHandler, Open, Closed, ClosedByPeer };

  TcpClient();
  ~TcpClient();  // closes an open connection without any event
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  std::string Host;
  std::uint16_t Port = 0;
  // A connect attempt, name lookup included, that has not completed by then
  // fails with the socket error ETIMEDOUT. A send that cannot go on for this
  // long fails the same way.
  std::chrono::milliseconds ConnectTimeout{5000};
  std::chrono::milliseconds WriteTimeout{5000};
  // Looks a host name up (empty: the system's resolver, IPv4 only). It runs
  // on the shared lookup pool, and Connect stops waiting for it at the
  // limit; returns 0 with the address, or a getaddrinfo error code.
  std::function<int(const std::string& host, in_addr& address)> Lookup;

  // Fired inside Connect, after the socket is connected and the input buffer
  // emptied. If it throws, the connection is closed and the error passed on.
  std::function<void()> OnConnected;
  // Fired inside Disconnect when it closed an open connection.
  std::function<void()> OnDisconnected;
  // Fired when the client closes an open connection for any other reason:
  // the device closed or reset it (seen by the pump or a write), or the
  // connected handler failed. Never at destruction.
  std::function<void()> OnConnectionLost;

  // Sets Port from an integer, keeping its low 16 bits.
  void setPort(std::int32_t port) { Port = static_cast<std::uint16_t>(port); }

  void Connect();
  void Disconnect();
  // The receive pump: never waits. On an open connection moves what one
  // receive returns into the input buffer; notices a closed or reset
  // connection and closes it. True exactly while the connection is open.
  bool Connected();
  // Waits up to `wait` for bytes (or the end of the stream) on an open
  // connection, without taking them in; the next Connected() does. For
  // front ends that may wait.
  void waitForData(std::chrono::milliseconds wait);
  // Sends every byte, in order, before returning. If it fails after some of
  // the bytes have left, the connection is closed (OnConnectionLost): the
  // device never sees part of a record followed by another record.
  void Write(std::span<const std::uint8_t> bytes);

  InputBuffer& inputBuffer() { return input_; }
  State state() const { return state_; }

 private:
  void pump();
  void takeEnd();        // the connection ended under us: closed by the device
  void loseConnection();  // close now, then fire OnConnectionLost

  State state_ = State::NoHandler;
  InputBuffer input_;
  EventLoop loop_;
  Connection conn_{loop_};  // after loop_: closed before it goes
  bool opened_ = false;
  std::optional<ClientError> ended_;  // how the connection ended, when it did
  bool endedCleanly_ = false;
};

}  // namespace ostrak
