// What the receive worker does with received bytes, without any widget:
// frame them into records and fold the records into the latest value of
// each control they set. The window applies a ControlUpdate on its own
// thread; the worker hands it over through an UpdateMailbox, so however
// fast records arrive, at most one update waits in the window's queue.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>

#include "framer.h"

namespace ostrak {

// The latest value for each of the six controls the device's records set;
// an empty optional leaves its control alone. The window sets them in this
// order: the four check boxes, then the two counter edits.
struct ControlUpdate {
  enum Box : std::size_t { kInput0, kInput1, kOutput0, kOutput1 };
  std::array<std::optional<bool>, 4> boxes;              // indexed by Box
  std::array<std::optional<std::uint32_t>, 2> counters;  // counter 0, counter 1

  bool empty() const;
  // Later values win.
  void merge(const ControlUpdate& later);
  void apply(const ReceivedRecord& record);
  friend bool operator==(const ControlUpdate&, const ControlUpdate&) = default;
};

// Frames bytes and folds every complete record into an update.
class ReceiveDecoder {
 public:
  // `each`, when set, also sees every record, in stream order.
  ControlUpdate feed(std::span<const std::uint8_t> bytes,
                     const std::function<void(const ReceivedRecord&)>& each = nullptr);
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
