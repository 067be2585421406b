// A scriptable device on 127.0.0.1 for tests: listens on an ephemeral port,
// accepts clients, records every byte each connection sends, and sends,
// closes or resets on the test's command. Knows nothing of Qt.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "net.h"

namespace ostrak::test {

class FakeDevice {
 public:
  // backlog: the listener's accept queue; accept=false never accepts, so a
  // full queue makes the system drop further connection requests.
  // receiveBuffer: when not 0, the connections' socket receive buffer, so a
  // device that does not read (accept=false) soon takes no more data.
  explicit FakeDevice(int backlog = 16, bool accept = true, int receiveBuffer = 0);
  ~FakeDevice();
  FakeDevice(const FakeDevice&) = delete;
  FakeDevice& operator=(const FakeDevice&) = delete;

  std::uint16_t port() const { return port_; }

  // Connections accepted so far.
  int connections() const;
  // Bytes received on connection `index` (the latest by default).
  std::vector<std::uint8_t> received(int index = -1) const;
  // The connection ended on that connection: end of stream, or a reset.
  bool endOfStream(int index = -1) const;
  // It ended with a reset from the client rather than an orderly end of stream.
  bool resetByClient(int index = -1) const;

  // Waits (without an event loop) until the condition holds or `timeout` passes.
  bool waitConnections(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  bool waitReceived(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5), int index = -1) const;
  bool waitEndOfStream(std::chrono::milliseconds timeout = std::chrono::seconds(5), int index = -1) const;

  // Stops or resumes reading from every connection; while stopped, what a
  // client sends waits in the system's buffers.
  void setReading(bool reading);

  // On the latest connection:
  void send(std::span<const std::uint8_t> bytes);
  // Waits until everything sent has reached the client's socket (nothing
  // of it waits in the device's send queue any more).
  bool waitSent(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  void close();      // orderly close: the client reads end of stream
  void halfClose();  // shuts down the device's sending side only
  void reset();  // abortive close: the client sees a reset

 private:
  struct Connection {
    net::Socket fd = net::kNoSocket;
    std::vector<std::uint8_t> bytes;
    bool eof = false;
    bool wasReset = false;
  };
  void run();
  const Connection* find(int index) const;  // index -1: the latest
  Connection* current();

  net::Socket listen_fd_ = net::kNoSocket;
  net::Socket wake_[2] = {net::kNoSocket, net::kNoSocket};  // wakes the device's poll
  std::uint16_t port_ = 0;
  bool accept_ = true;
  std::atomic<bool> stop_{false};
  std::atomic<bool> reading_{true};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Connection> connections_;
  // Sockets the test closed (true: with a reset), closed by the device's
  // thread between its polls: never one it is reading at that moment.
  std::vector<std::pair<net::Socket, bool>> closing_;
  void closeOnThread(net::Socket fd, bool reset, std::unique_lock<std::mutex>& lock);
  std::thread thread_;
};

}  // namespace ostrak::test
