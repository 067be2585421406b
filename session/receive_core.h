// What the receive worker does with received bytes: frame them into
// records and fold the records into what they tell of the device (the one
// fold, DeviceState::apply). The front end takes the update on its own
// thread; the worker hands it over through an UpdateMailbox, so however
// fast records arrive, at most one update waits in the front end's queue.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>

#include "device_state.h"
#include "framer.h"

namespace ostrak {

// Frames bytes and folds every complete record into an update: what this
// batch told, the rest unknown.
class ReceiveDecoder {
 public:
  // `each`, when set, also sees every record, in stream order.
  DeviceState feed(std::span<const std::uint8_t> bytes,
                     const std::function<void(const ReceivedRecord&)>& each = nullptr);
  void reset() { framer_.reset(); }
  const StreamFramer& framer() const { return framer_; }

 private:
  StreamFramer framer_;
};

// One pending update, shared by the worker and the front end's thread.
class UpdateMailbox {
 public:
  // Merges `update` into the pending one. Returns true when nothing was
  // pending before, that is when the caller must ask the front end to take it.
  bool put(const DeviceState& update);
  // Takes the pending update (empty if none) and clears it.
  DeviceState take();

 private:
  std::mutex mutex_;
  DeviceState pending_;
  bool posted_ = false;
};

}  // namespace ostrak
