#include "event_loop.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace ostrak {

EventLoop::EventLoop() {
  if (!net::wakePair(wake_))
    throw std::runtime_error("cannot make the event loop's wake sockets: " + net::errorText(net::lastError()));
  fds_.push_back({wake_[1], POLLIN, 0});
  watches_.push_back({wake_[1], nullptr, true});
  muxOpen();
}

EventLoop::~EventLoop() {
  muxClose();
  net::close(wake_[0]);
  net::close(wake_[1]);
}

void EventLoop::watch(net::Socket s, short events, Handler handler) {
  if (const auto it = slots_.find(s); it != slots_.end()) {
    Watch& w = watches_[it->second];
    w.handler = std::move(handler);
    muxChange(s, w.generation, events);
    fds_[it->second].events = events;
    return;
  }
  slots_[s] = watches_.size();
  watches_.push_back({s, std::move(handler), true});
  fds_.push_back({s, events, 0});
  if (++generation_ == 0) ++generation_;  // 0 is the wake socket's
  watches_.back().generation = generation_;
  muxAdd(s, generation_, events);
}

void EventLoop::setEvents(net::Socket s, short events) {
  if (const auto it = slots_.find(s); it != slots_.end()) {
    if (fds_[it->second].events != events) muxChange(s, watches_[it->second].generation, events);
    fds_[it->second].events = events;
  }
}

void EventLoop::unwatch(net::Socket s) {
  const auto it = slots_.find(s);
  if (it == slots_.end()) return;
  muxRemove(s);
  // Left in place while a round may be walking the list; compacted before
  // the next poll.
  watches_[it->second].live = false;
  watches_[it->second].handler = nullptr;
  fds_[it->second].events = 0;
  slots_.erase(it);
  dirty_ = true;
}

void EventLoop::compact() {
  if (!dirty_) return;
  std::size_t to = 1;
  for (std::size_t from = 1; from < watches_.size(); ++from) {
    if (!watches_[from].live) continue;
    if (to != from) {
      watches_[to] = std::move(watches_[from]);
      fds_[to] = fds_[from];
      slots_[watches_[to].socket] = to;
    }
    ++to;
  }
  watches_.resize(to);
  fds_.resize(to);
  dirty_ = false;
}

namespace {

// A min-heap on (time, id): a timer armed earlier runs first among those of
// one time.
struct Later {
  template <class E> bool operator()(const E& a, const E& b) const {
    return a.when != b.when ? a.when > b.when : a.id > b.id;
  }
};

}  // namespace

EventLoop::TimerId EventLoop::at(Clock::time_point when, std::function<void()> f) {
  std::uint32_t index;
  if (!freeTimerSlots_.empty()) {
    index = freeTimerSlots_.back();
    freeTimerSlots_.pop_back();
  } else {
    index = static_cast<std::uint32_t>(timerSlots_.size());
    timerSlots_.emplace_back();
  }
  TimerSlot& slot = timerSlots_[index];
  slot.f = std::move(f);
  slot.armed = true;
  ++armedTimers_;
  const TimerId id = (static_cast<TimerId>(slot.generation) << kSlotBits) | index;
  timerHeap_.push_back({when, id});
  std::push_heap(timerHeap_.begin(), timerHeap_.end(), Later{});
  return id;
}

bool EventLoop::armed(TimerId id) const {
  const std::size_t index = slotOf(id);
  return index < timerSlots_.size() && timerSlots_[index].armed &&
         timerSlots_[index].generation == static_cast<std::uint32_t>(id >> kSlotBits);
}

void EventLoop::cancel(TimerId id) {
  if (!armed(id)) return;  // 0, run already, or cancelled
  const std::uint32_t index = slotOf(id);
  TimerSlot& slot = timerSlots_[index];
  slot.f = nullptr;
  slot.armed = false;
  if (++slot.generation == 0) slot.generation = 1;  // an id is never 0
  freeTimerSlots_.push_back(index);
  --armedTimers_;
  // Cancelled entries wait in the heap until they come up; when they are
  // most of it, it is rebuilt without them.
  if (timerHeap_.size() > 1024 && timerHeap_.size() > 4 * armedTimers_) {
    std::erase_if(timerHeap_, [&](const TimerEntry& e) { return !armed(e.id); });
    std::make_heap(timerHeap_.begin(), timerHeap_.end(), Later{});
  }
}

void EventLoop::dropStaleTimers() {
  while (!timerHeap_.empty() && !armed(timerHeap_.front().id)) {
    std::pop_heap(timerHeap_.begin(), timerHeap_.end(), Later{});
    timerHeap_.pop_back();
  }
}
void EventLoop::post(std::function<void()> f) {
  {
    std::lock_guard lock(postMutex_);
    posted_.push_back(std::move(f));
  }
  wake();
}

void EventLoop::stop() {
  stop_ = true;
  wake();
}

void EventLoop::halt() {
  halted_ = true;
  stop();
}

void EventLoop::wake() {
  // One byte in flight is enough: the loop drains the socket and then looks
  // at everything posted.
  if (wakePending_.exchange(true)) return;
  const std::uint8_t byte = 1;
  (void)net::send(wake_[0], std::span(&byte, 1));
}

int EventLoop::pollTimeout(std::chrono::milliseconds wait) const {
  using std::chrono::milliseconds;
  long long ms = wait.count() < 0 ? -1 : wait.count();
  if (!timerHeap_.empty()) {  // a cancelled one at the front wakes the loop once, early
    const auto left = timerHeap_.front().when - now();
    // Rounded up: a timer never runs before its time.
    long long t = std::chrono::ceil<milliseconds>(left).count();
    if (t < 0) t = 0;
    if (ms < 0 || t < ms) ms = t;
  }
  if (ms > 24LL * 3600 * 1000) ms = 24LL * 3600 * 1000;
  return static_cast<int>(ms);
}

template <typename F>
void EventLoop::guarded(F&& f) {
  if (!handlerError_) {
    f();
    return;
  }
  try {
    f();
  } catch (const std::exception& e) {
    handlerError_(e.what());
  } catch (...) {
    handlerError_("an exception of unknown type");
  }
}

void EventLoop::dispatch(std::size_t slot, short revents) {
  if (halted_) return;  // level-triggered: still ready in a later round
  // A copy: the handler may replace or remove its own watch.
  const Handler handler = watches_[slot].handler;
  guarded([&] { handler(revents); });
}

void EventLoop::runOnce(std::chrono::milliseconds wait) {
  halted_ = false;
  compact();
  dropStaleTimers();
  bool posted = false;
  {
    std::lock_guard lock(postMutex_);
    posted = !posted_.empty();
  }
  if (posted) wait = std::chrono::milliseconds(0);
  if (virtual_ && !posted) {
    // Instead of waiting: on to the next timer, or by the wait asked for.
    auto to = Clock::time_point::max();
    if (wait.count() >= 0) to = virtualNow_ + wait;
    if (!timerHeap_.empty()) to = std::min(to, timerHeap_.front().when);
    if (to != Clock::time_point::max()) {
      virtualNow_ = std::max(virtualNow_, to);
      wait = std::chrono::milliseconds(0);
    }
  }
  muxWait(wait);
  if (halted_) return;
  runPosted();
  if (halted_) return;
  runTimers();
}

EventLoop::HookId EventLoop::beforeRound(std::function<void()> f) {
  beforeRound_.emplace_back(++lastHook_, std::move(f));
  return lastHook_;
}

void EventLoop::dropBeforeRound(HookId id) {
  std::erase_if(beforeRound_, [id](const auto& h) { return h.first == id; });
}

void EventLoop::roundStarts() {
  for (std::size_t i = 0; i < beforeRound_.size() && !halted_; ++i) {
    const auto f = beforeRound_[i].second;  // a copy: it may drop itself
    guarded(f);
  }
}

void EventLoop::drainWake() {
  wakePending_ = false;
  std::uint8_t scrap[256];
  while (net::recv(wake_[1], scrap) > 0) {
  }
}

void EventLoop::runPosted() {
  std::vector<std::function<void()>> work;
  {
    std::lock_guard lock(postMutex_);
    work.swap(posted_);
  }
  for (std::size_t i = 0; i < work.size(); ++i) {
    if (halted_) {  // the rest first, before anything posted since
      std::lock_guard lock(postMutex_);
      posted_.insert(posted_.begin(), std::make_move_iterator(work.begin() + static_cast<std::ptrdiff_t>(i)),
                     std::make_move_iterator(work.end()));
      return;
    }
    guarded(work[i]);
  }
}

void EventLoop::runTimers() {
  // Only timers due now and armed before this point: a timer that arms
  // another for "now" does not keep the round going.
  const auto now = this->now();
  std::vector<TimerEntry> due;
  while (!timerHeap_.empty() && timerHeap_.front().when <= now) {
    if (armed(timerHeap_.front().id)) due.push_back(timerHeap_.front());
    std::pop_heap(timerHeap_.begin(), timerHeap_.end(), Later{});
    timerHeap_.pop_back();
  }
  for (const TimerEntry& entry : due) {
    const TimerId id = entry.id;
    if (!armed(id)) continue;  // cancelled by an earlier one
    if (halted_) {  // due still, in a later round
      timerHeap_.push_back(entry);
      std::push_heap(timerHeap_.begin(), timerHeap_.end(), Later{});
      continue;
    }
    const std::uint32_t index = slotOf(id);
    std::function<void()> f = std::move(timerSlots_[index].f);
    cancel(id);  // the slot is free again before the function runs
    guarded(f);
  }
  dropStaleTimers();
}

void EventLoop::run() {
  while (!stop_) runOnce(std::chrono::milliseconds(-1));
}

}  // namespace ostrak
