// One thread's event loop for any number of device connections: sockets
// watched for reading and writing, timers, and work posted from other
// threads. On Linux over epoll, so that a round costs what is ready, not
// what is open; elsewhere over the platform layer's poll (WSAPoll on
// Windows). A wake socket pair; no Qt, no thread of its own.
//
// Everything but post() and stop() belongs to the thread that runs the
// loop. Handlers may watch, unwatch, arm and cancel freely, including their
// own socket or timer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "net.h"

#ifdef __linux__
#include <sys/epoll.h>
#endif

namespace ostrak {

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using Handler = std::function<void(short revents)>;
  using TimerId = std::uint64_t;

  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Watches `s` for `events` (POLLIN, POLLOUT; errors and hang-ups are
  // always reported). A second watch of the same socket replaces the first.
  void watch(net::Socket s, short events, Handler handler);
  void setEvents(net::Socket s, short events);
  void unwatch(net::Socket s);
  std::size_t watched() const { return slots_.size(); }

  // The loop's time, for everything that runs on it: the steady clock, or
  // in virtual time a clock of the loop's own.
  Clock::time_point now() const { return virtual_ ? virtualNow_ : Clock::now(); }
  // The wall clock, for times that are shown (Unix time): in virtual time,
  // the wall clock when it began and as much later as the loop's clock.
  std::chrono::system_clock::time_point wallNow() const {
    if (!virtual_) return std::chrono::system_clock::now();
    return wallStart_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(virtualNow_ - virtualStart_);
  }
  // From now on, virtual time (for tests of timers and deadlines): the
  // clock stands still while anything runs, and when the loop would wait
  // for a timer it moves on to it at once instead. Sockets are still
  // watched (without waiting for them while a timer is armed).
  void useVirtualTime() {
    virtualStart_ = virtualNow_ = Clock::now();
    wallStart_ = std::chrono::system_clock::now();
    virtual_ = true;
  }

  // Runs `f` once, on the loop thread, when `when` has come.
  TimerId at(Clock::time_point when, std::function<void()> f);
  TimerId after(Clock::duration d, std::function<void()> f) { return at(now() + d, std::move(f)); }
  // Cancels a timer that has not run; an unknown or spent id is ignored.
  void cancel(TimerId id);

  // From any thread: runs `f` on the loop thread, in the order posted.
  void post(std::function<void()> f);
  // From any thread (or a signal handler's wake, see wakeFromSignal): run()
  // returns after the round in progress.
  void stop();
  bool stopped() const { return stop_.load(); }
  // On the loop thread: stop(), and nothing more of the round in progress
  // runs after the handler that calls it (the sockets ready, posted work
  // and timers due wait for a later round, if any). For what must be the
  // last thing the program does on its sockets.
  void halt();
  // Ends the wait under way (or the next one) at once; safe in a signal
  // handler (one lock-free exchange and one send on the loop's own socket),
  // for a flag the loop looks at in beforeRound().
  void wakeFromSignal() { wake(); }

  // One round: waits up to `wait` (negative: for as long as it takes) for a
  // socket, a timer or posted work, then runs whatever is ready.
  void runOnce(std::chrono::milliseconds wait);
  // Rounds until stop().
  void run();

  // When set, an exception that escapes a socket handler, a timer or posted
  // work is handed to `f` (on the loop thread) and the loop goes on with the
  // next one; unset, it leaves runOnce().
  void onHandlerError(std::function<void(const std::string& what)> f) { handlerError_ = std::move(f); }
  // Called each time the wait ends, before any handler, timer or posted
  // call of the round: a check that must come before anything acts (after
  // the process was stopped, for one).
  // Each call adds one, run in the order added; the id takes it away again.
  using HookId = std::uint64_t;
  HookId beforeRound(std::function<void()> f);
  void dropBeforeRound(HookId id);

 private:
  struct Watch {
    net::Socket socket;
    Handler handler;
    bool live;
    std::uint32_t generation = 0;  // tells a reused descriptor's new watch from the old
  };
  std::vector<std::pair<HookId, std::function<void()>>> beforeRound_;
  HookId lastHook_ = 0;
  void compact();
  void dispatch(std::size_t slot, short revents);
  void drainWake();
  void roundStarts();  // beforeRound_, guarded
  // The system's readiness set: event_loop_epoll.cpp on Linux,
  // event_loop_poll.cpp elsewhere. muxWait waits for one round and
  // dispatches what is ready.
  void muxOpen();
  void muxClose();
  void muxAdd(net::Socket s, std::uint32_t generation, short events);
  void muxChange(net::Socket s, std::uint32_t generation, short events);
  void muxRemove(net::Socket s);
  void muxWait(std::chrono::milliseconds wait);
  void wake();
  void runPosted();
  void runTimers();
  int pollTimeout(std::chrono::milliseconds wait) const;
  template <typename F>
  void guarded(F&& f);

  std::vector<Watch> watches_;           // parallel to fds_
  std::vector<net::PollEntry> fds_;      // [0] is the wake socket
  std::unordered_map<net::Socket, std::size_t> slots_;  // live watches by socket
  bool dirty_ = false;                   // dead watches to compact away

  // Timers: their functions in slots reused through a free list, and a
  // heap of (time, id) in front of them; a cancelled one empties its slot
  // and its heap entry is dropped when it comes up. No allocation a timer
  // once the loop has run a while (a tick of ten thousand devices arms ten
  // thousand of them).
  struct TimerSlot {
    std::function<void()> f;
    std::uint32_t generation = 1;  // of the id it holds now
    bool armed = false;
  };
  struct TimerEntry {
    Clock::time_point when;
    TimerId id;
  };
  static constexpr std::uint64_t kSlotBits = 32;  // an id: its slot's generation, then the slot
  static std::uint32_t slotOf(TimerId id) { return static_cast<std::uint32_t>(id & ((TimerId{1} << kSlotBits) - 1)); }
  bool armed(TimerId id) const;
  void dropStaleTimers();
  std::vector<TimerSlot> timerSlots_;
  std::vector<std::uint32_t> freeTimerSlots_;
  std::vector<TimerEntry> timerHeap_;  // earliest first (std::push_heap with a greater-than)
  std::size_t armedTimers_ = 0;

  net::Socket wake_[2] = {net::kNoSocket, net::kNoSocket};
  std::atomic<bool> wakePending_{false};
  std::mutex postMutex_;
  std::vector<std::function<void()>> posted_;
  std::atomic<bool> stop_{false};
  bool halted_ = false;  // this round's rest is skipped (halt())
  bool virtual_ = false;
  Clock::time_point virtualNow_{}, virtualStart_{};
  std::chrono::system_clock::time_point wallStart_{};
  std::function<void(const std::string&)> handlerError_;

  std::uint32_t generation_ = 0;  // the last watch's
#ifdef __linux__
  int epoll_ = -1;
  std::vector<epoll_event> ready_;  // room for one round's events
#endif
};

}  // namespace ostrak
