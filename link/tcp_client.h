// The TCP client the window talks to the device through.
//
// Blocking connect (with a time limit) in the caller's thread, synchronous
// events, a zero-wait is-connected query that doubles as the receive pump,
// and unbuffered whole-array writes. Its socket calls go through the
// platform layer (platform/net.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "client_error.h"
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
  // on a thread of its own that Connect stops waiting for at the limit;
  // returns 0 with the address, or a getaddrinfo error code.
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
  // front ends that may wait; the window never does.
  void waitForData(std::chrono::milliseconds wait);
  // Sends every byte, in order, before returning. If it fails after some of
  // the bytes have left, the connection is closed (OnConnectionLost): the
  // device never sees part of a record followed by another record.
  void Write(std::span<const std::uint8_t> bytes);

  InputBuffer& inputBuffer() { return input_; }
  State state() const { return state_; }

 private:
  void pump();
  in_addr lookUp(std::chrono::steady_clock::time_point deadline) const;
  void closeSocket();  // end of stream for the device, unread bytes discarded
  void loseConnection();  // close, then fire OnConnectionLost
  [[noreturn]] static void throwSocketError(int err, const std::string& what);

  net::Socket fd_ = net::kNoSocket;
  State state_ = State::NoHandler;
  InputBuffer input_;
  std::vector<std::uint8_t> receive_;  // one receive's worth, reused
};

}  // namespace ostrak
