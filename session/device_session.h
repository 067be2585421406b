// One connection to one device, for a front end that works on a thread of
// its own and pumps on its own timer: the blocking TCP client, the receive
// worker on a thread of its own, the decoder, and the mailbox through which
// the worker hands over what the records told of the device. No Qt.
//
// Everything but the worker's hooks runs on the caller's thread: connect,
// disconnect, the receive pump, the commands and the polling tick. Errors
// are the TCP client's ClientError and the integer conversion's
// IntConversionError; nothing here catches them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "framer.h"
#include "receive_core.h"
#include "records.h"
#include "tcp_client.h"
#include "thread_component.h"

namespace ostrak {

class DeviceSession {
 public:
  DeviceSession();
  // Stops the worker and waits for it; an open connection is closed without
  // any hook (the device sees end of stream).
  ~DeviceSession();
  DeviceSession(const DeviceSession&) = delete;
  DeviceSession& operator=(const DeviceSession&) = delete;

  // Front-end hooks, on the caller's thread. OnConnected runs inside
  // connect(), after the worker has started and before the options record
  // is written. OnDisconnected runs once the worker has been told to stop,
  // whenever an open connection closes: by disconnect(), by the device
  // (seen by the pump or a write), by a write that failed after part of a
  // record had left, or by a failing OnConnected or options record.
  std::function<void()> OnConnected;
  std::function<void()> OnDisconnected;
  // On the worker thread: an update now waits in the mailbox where none
  // waited before; take it with takeUpdate(). Until it is taken, later
  // cycles merge into it and do not call again.
  std::function<void()> OnUpdate;
  // On the worker thread: every record received, in stream order.
  std::function<void(const ReceivedRecord&)> OnRecord;
  // On the caller's thread: the bytes of every record, just before they are written.
  std::function<void(std::span<const std::uint8_t>)> OnSend;

  // Takes `host` as given, converts `port` (its low 16 bits count) and
  // connects; the options record is the first record on the connection.
  void connect(const std::string& host, std::string_view port);
  void disconnect();
  // The receive pump: moves what waits on the socket into the input buffer,
  // never waiting. True exactly while the connection is open.
  bool connected();
  // Waits up to `wait` for bytes from the device, then pumps.
  bool pump(std::chrono::milliseconds wait);

  // The commands of the command table: each writes its request record alone.
  void send(const Command& command);
  void setOutput(int output, bool on);  // output 0 or 1
  void readOutputs();
  void readInputs();
  void readCounter(std::uint16_t counter_no);
  void clearCounter(std::uint16_t counter_no);
  void readAllCounters();
  void clearAllCounters();

  // One polling tick: three pumps, each followed by its read request when
  // that request is asked for and the connection is open. A failed write
  // ends the tick.
  struct Polling {
    bool outputs = false;
    bool inputs = false;
    bool counters = false;
  };
  void tick(const Polling& polling);

  // The update waiting in the mailbox (empty if none), which is cleared.
  DeviceState takeUpdate() { return mailbox_.take(); }
  // Stops the worker and waits until it has ended (before the front end
  // that its hooks call goes away).
  void stopWorker() { worker_.stopAndWait(); }

  TcpClient& client() { return client_; }
  const ThreadComponent& receiveWorker() const { return worker_; }

 private:
  template <class R> void write(const R& record);
  void writeBytes(const std::vector<std::uint8_t>& bytes);
  void onConnected();
  void onClosed();
  void receiveCycle(std::stop_token stop);

  TcpClient client_;
  // Worker-thread state: the batch of one cycle and the framer across cycles.
  std::vector<std::uint8_t> batch_;
  ReceiveDecoder decoder_;
  UpdateMailbox mailbox_;
  ThreadComponent worker_;  // last: stopped and joined before the rest goes
};

}  // namespace ostrak
