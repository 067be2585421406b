// Runs a handler over and over on a thread of its own, started and stopped
// through setActive().
#pragma once

#include <atomic>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

namespace ostrak {

class ThreadComponent {
 public:
  ThreadComponent() = default;
  ~ThreadComponent();  // stops the thread and waits for it
  ThreadComponent(const ThreadComponent&) = delete;
  ThreadComponent& operator=(const ThreadComponent&) = delete;

  // One cycle. It receives the thread's stop token so that a cycle that
  // waits for work wakes up when it is told to stop. The thread looks at the
  // stop request before each cycle: a cycle in progress runs to its end.
  // An exception that leaves it ends the thread, silently.
  std::function<void(std::stop_token)> OnRun;
  // Runs on the new thread before its first cycle.
  std::function<void()> OnBeforeRun;
  // Runs on the thread that asks the running thread to stop, right after
  // asking: a cycle that sleeps until there is work must be woken here.
  std::function<void()> OnStopRequested;
  // The thread's name as tools show it (at most 15 characters are kept).
  std::string Name;

  // True starts a new thread unless one is running (an earlier thread that
  // is still finishing its last cycle is waited for first). False asks the
  // running thread to stop and returns at once.
  void setActive(bool active);
  // A thread runs and has not been asked to stop.
  bool active() const;
  // Asks the thread to stop and waits until it has ended.
  void stopAndWait();
  // Threads started so far.
  unsigned starts() const { return starts_; }

 private:
  void requestStop();
  std::jthread thread_;
  std::atomic<bool> finished_{true};
  unsigned starts_ = 0;
};

}  // namespace ostrak
