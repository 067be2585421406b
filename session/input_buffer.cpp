#include "input_buffer.h"

namespace ostrak {

void InputBuffer::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  {
    std::lock_guard lock(mutex_);
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  }
  arrived_.notify_all();
}

void InputBuffer::clear() {
  std::lock_guard lock(mutex_);
  bytes_.clear();
}

bool InputBuffer::empty() const {
  std::lock_guard lock(mutex_);
  return bytes_.empty();
}

std::size_t InputBuffer::size() const {
  std::lock_guard lock(mutex_);
  return bytes_.size();
}

void InputBuffer::takeAll(std::vector<std::uint8_t>& out) {
  out.clear();
  std::lock_guard lock(mutex_);
  bytes_.swap(out);
}

bool InputBuffer::waitTakeAll(std::vector<std::uint8_t>& out, std::stop_token stop) {
  out.clear();
  std::unique_lock lock(mutex_);
  // The stop is looked at under the lock, and wake() takes the lock after
  // the stop was requested: no wake-up is lost between the two.
  arrived_.wait(lock, [&] { return !bytes_.empty() || stop.stop_requested(); });
  if (bytes_.empty()) return false;
  bytes_.swap(out);
  return true;
}

void InputBuffer::wake() {
  std::lock_guard lock(mutex_);
  arrived_.notify_all();
}

}  // namespace ostrak
