// One device on an EventLoop: its connection, the framer and decoder for
// what it sends, the state its records tell, and commands that wait for
// their answer. The options record is the first record on every
// connection. Many devices share one loop thread; nothing here blocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "commands.h"
#include "connection.h"
#include "device_state.h"
#include "framer.h"

namespace ostrak {

struct Answer {
  bool ok = false;
  bool sent = false;      // the command's records went to the connection
  bool timedOut = false;  // sent, and no answer came within the limit
  bool endedByDevice = false;  // the device closed or reset the connection first
  std::string error;      // why not ok
  std::optional<ReceivedRecord> record;  // the answering record
  DeviceState state;      // what the device had told right after it
  std::chrono::steady_clock::duration roundTrip{};  // from sending to the answer (ok only)
};

class Device {
 public:
  using Clock = std::chrono::steady_clock;

  Device(EventLoop& loop, std::string host, std::uint16_t port, LookupPool& pool = LookupPool::shared());
  // Closes cleanly at once; waiting commands are dropped without an answer.
  // Tests' own devices may stand in for it at the poller's seam: what a
  // poller calls is virtual.
  virtual ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  Connection::Limits& limits() { return connection_.limits; }
  void setLookup(LookupPool::Resolver lookup) { connection_.lookup = std::move(lookup); }

  // On the loop thread:
  std::function<void()> onOpen;
  // The connection failed or ended with an error (lookup, connect, reset,
  // end of stream, write limit); every waiting command has been answered
  // with the error first.
  std::function<void(const ClientError&)> onFailed;
  std::function<void(const ReceivedRecord&)> onRecord;        // every record, in stream order
  std::function<void(std::span<const std::uint8_t>)> onSend;  // every record's bytes, before they leave
  std::function<void(const FramerStats& passedOver)> onPassedOver;  // bytes the framer could not use

  // "HOST:PORT" as given.
  const std::string& name() const { return name_; }
  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }

  // Starts a connection (from idle or after a failure or close).
  virtual void connect();
  // A clean close; waiting commands are answered with an error.
  virtual void close();
  Connection::State connectionState() const { return connection_.state(); }
  virtual bool isOpen() const { return connection_.isOpen(); }
  // Requests made between hold() and release() leave in one write.
  virtual void hold() {
    connection_.hold();
    held_ = true;
    heldAt_ = loop_.now();
  }
  virtual void release() {
    held_ = false;
    connection_.release();
  }
  const DeviceState& state() const { return state_; }
  const FramerStats& framerStats() const { return framer_.stats(); }
  // Bytes received from the device and handed to the connection, since it
  // was made (every connection counted).
  std::uint64_t bytesIn() const { return bytesIn_; }
  std::uint64_t bytesOut() const { return bytesOut_; }
  // Bytes the framer passed over (hunting for a header, or in records of a
  // type this side does not take), every connection counted.
  std::uint64_t bytesPassedOver() const { return passedOver_ + framer_.stats().dropped + framer_.stats().skippedBytes; }

  // Sends the command (once the connection is open, if it is still being
  // made) and calls `done` once: with the first answering record, when
  // `timeout` passes after sending, or when the connection ends. Several
  // commands may wait at once; a record answers the oldest one it fits.
  // `done` never runs inside this call.
  virtual void request(const Command& command, std::chrono::milliseconds timeout,
                       std::function<void(const Answer&)> done);
  std::size_t waiting() const { return pending_.size(); }
  // Bytes waiting in the send queue.
  std::size_t queued() const { return connection_.queued(); }

 private:
  struct Pending {
    std::uint64_t id;
    Command command;
    std::chrono::milliseconds timeout;
    std::function<void(const Answer&)> done;
    bool sent = false;
    Clock::time_point sentAt{};
    Clock::time_point deadline{};  // once sent
    EventLoop::TimerId timer = 0;  // an error told from the loop, before sending
  };
  void opened();
  void closed(const ClientError* error);
  void received(std::span<const std::uint8_t> bytes);
  void sendPending(Pending& p);
  void finish(std::uint64_t id, Answer answer);
  void armDeadline(Clock::time_point at);
  void deadlinePassed();
  void failAll(const std::string& error, bool endedByDevice = false);

  EventLoop& loop_;
  std::string host_;
  std::uint16_t port_;
  std::string name_;
  Connection connection_;
  StreamFramer framer_;
  DeviceState state_;
  // In the order asked, each where it was made (a command sent from onSend
  // or a done joins the list while one is being sent); a deque, since
  // answers take them from the front whatever their number (a device that
  // reads nothing may hold a great many).
  std::deque<std::unique_ptr<Pending>> pending_;
  // Answered ones kept for the next commands (up to kSpares).
  static constexpr std::size_t kSpares = 8;
  std::vector<std::unique_ptr<Pending>> spare_;
  std::vector<std::uint8_t> sendBuffer_;  // sendPending's, kept for its room
  // One timer for the earliest deadline of the requests sent, not one a
  // request: an answer leaves it be, and when it runs out it times out
  // what is due and sets itself for what is left.
  EventLoop::TimerId deadlineTimer_ = 0;
  bool held_ = false;
  Clock::time_point heldAt_{};
  Clock::time_point deadlineAt_{};
  std::uint64_t nextId_ = 1;
  std::uint64_t bytesIn_ = 0, bytesOut_ = 0, passedOver_ = 0;
};

}  // namespace ostrak
