// The TCP client's input buffer: a first-in first-out queue of received bytes.
//
// The front end's thread appends (the receive pump) and empties it (at connect);
// the receive worker takes everything buffered in one step. One lock guards
// it, and the worker sleeps on it until bytes arrive or it is told to stop
// (whoever asks it to stop calls wake()).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <stop_token>
#include <vector>

namespace ostrak {

class InputBuffer {
 public:
  void append(std::span<const std::uint8_t> bytes);
  void clear();
  bool empty() const;
  std::size_t size() const;

  // Moves every buffered byte into `out` (replacing its contents) without
  // waiting; `out`'s storage is reused, so a steady stream allocates nothing.
  void takeAll(std::vector<std::uint8_t>& out);

  // Waits until bytes are buffered or `stop` is requested, then takes them
  // all into `out`. Returns false, with `out` empty, when stopped first.
  bool waitTakeAll(std::vector<std::uint8_t>& out, std::stop_token stop);
  // Wakes a waitTakeAll to look at its stop token again: call it after
  // requesting the stop. (No stop callback: deregistering one that runs on
  // another thread waits on a semaphore that hung now and then with MinGW.)
  void wake();

 private:
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace ostrak
