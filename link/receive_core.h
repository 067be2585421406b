// What the receive worker does with received bytes, without any widget:
// frame them into records and fold the records into the latest value of
// each control they set. The window applies a ControlUpdate on its own
// thread; the worker hands it over through an UpdateMailbox, so however
// fast records arrive, at most one update waits in the window's queue.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>

#include "framer.h"

namespace ostrak {

// The latest value for each of the six controls the device's records set;
// an empty optional leaves its control alone.
struct ControlUpdate {
  std::optional<bool> input0, input1, output0, output1;
  std::optional<std::uint32_t> counter0, counter1;

  bool empty() const { return !input0 && !input1 && !output0 && !output1 && !counter0 && !counter1; }
  // Later values win.
  void merge(const ControlUpdate& later);
  void apply(const ReceivedRecord& record);
  friend bool operator==(const ControlUpdate&, const ControlUpdate&) = default;
};

// Frames bytes and folds every complete record into an update.
class ReceiveDecoder {
 public:
  ControlUpdate feed(std::span<const std::uint8_t> bytes);
  void reset() { framer_.reset(); }
  const StreamFramer& framer() const { return framer_; }

 private:
  StreamFramer framer_;
};

// One pending update, shared by the worker and the window thread.
class UpdateMailbox {
 public:
  // Merges `update` into the pending one. Returns true when nothing was
  // pending before, that is when the caller must ask the window to take it.
  bool put(const ControlUpdate& update);
  // Takes the pending update (empty if none) and clears it.
  ControlUpdate take();

 private:
  std::mutex mutex_;
  ControlUpdate pending_;
  bool posted_ = false;
};

}  // namespace ostrak
