/*
 * Folds a batch of received bytes into one device update, and keeps pending updates merged under a
 * lock until another thread takes them.
 */
#include "receive_core.h"

namespace ostrak {

DeviceState ReceiveDecoder::feed(std::span<const std::uint8_t> bytes,
                                   const std::function<void(const ReceivedRecord&)>& each) {
  DeviceState update;
  framer_.feed(bytes, [&](const ReceivedRecord& r) {
    if (each) each(r);
    update.apply(r);
  });
  return update;
}

bool UpdateMailbox::put(const DeviceState& update) {
  std::lock_guard lock(mutex_);
  pending_.merge(update);
  // Read before posted_ is set: of several puts between two takes, the first alone returns true.
  const bool first = !posted_;
  posted_ = true;
  return first;
}

DeviceState UpdateMailbox::take() {
  std::lock_guard lock(mutex_);
  DeviceState out = pending_;
  pending_ = {};
  posted_ = false;
  return out;
}

}  // namespace ostrak
