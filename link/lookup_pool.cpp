#include "lookup_pool.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace ostrak {

struct LookupPool::Ticket::State {
  std::mutex mutex;  // held while `done` runs, so cancel() waits it out
  bool cancelled = false;
  std::string host;
  Resolver resolver;
  Done done;
};

struct LookupPool::Shared {
  std::mutex mutex;
  std::condition_variable work;
  std::condition_variable ended;  // a thread has ended
  std::deque<std::shared_ptr<Ticket::State>> queue;
  std::size_t cap = 4;
  std::size_t threads = 0;
  std::size_t resolving = 0;  // threads inside a resolver
  std::size_t idle = 0;
  std::size_t peak = 0;
  bool closing = false;
};

namespace {

// A thread with nothing to do for this long ends.
constexpr auto kIdleEnd = std::chrono::seconds(10);

}  // namespace

void LookupPool::Ticket::cancel() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->cancelled = true;
  state_->done = nullptr;
  state_->resolver = nullptr;
}

LookupPool::LookupPool(std::size_t cap) : shared_(std::make_shared<Shared>()) { shared_->cap = cap < 1 ? 1 : cap; }

LookupPool::~LookupPool() {
  std::unique_lock lock(shared_->mutex);
  shared_->closing = true;
  shared_->queue.clear();
  shared_->work.notify_all();
  // Every thread that is not inside a resolver ends before the pool is
  // gone (and with it what its callbacks use); one inside a resolver
  // cannot be stopped and ends when the resolver returns.
  shared_->ended.wait_for(lock, std::chrono::seconds(2), [&] { return shared_->threads == shared_->resolving; });
}

LookupPool& LookupPool::shared() {
  // Never destroyed: its threads may outlive main() inside the resolver.
  static LookupPool* pool = new LookupPool(4);
  return *pool;
}

LookupPool::Ticket LookupPool::resolve(const std::string& host, Resolver resolver, Done done) {
  Ticket t;
  t.state_ = std::make_shared<Ticket::State>();
  t.state_->host = host;
  t.state_->resolver = std::move(resolver);
  t.state_->done = std::move(done);
  std::lock_guard lock(shared_->mutex);
  shared_->queue.push_back(t.state_);
  if (shared_->idle > 0) {
    shared_->work.notify_one();
  } else if (shared_->threads < shared_->cap) {
    ++shared_->threads;
    if (shared_->threads > shared_->peak) shared_->peak = shared_->threads;
    std::thread(serve, shared_).detach();
  }
  return t;
}

std::size_t LookupPool::threads() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->threads;
}

std::size_t LookupPool::peakThreads() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->peak;
}

void LookupPool::serve(std::shared_ptr<Shared> s) {
  net::setThreadName("ostrak-lookup");
  std::unique_lock lock(s->mutex);
  for (;;) {
    if (s->queue.empty()) {
      ++s->idle;
      const bool woke = s->work.wait_for(lock, kIdleEnd, [&] { return !s->queue.empty() || s->closing; });
      --s->idle;
      if (!woke || s->closing) break;
    }
    auto job = std::move(s->queue.front());
    s->queue.pop_front();
    lock.unlock();
    Resolver resolver;
    std::string host;
    bool run = false;
    {
      std::lock_guard jl(job->mutex);
      if (!job->cancelled) {
        run = true;
        resolver = job->resolver;
        host = job->host;
      }
    }
    if (run) {
      in_addr address{};
      {
        std::lock_guard count(s->mutex);
        ++s->resolving;
      }
      const int rc = resolver ? resolver(host, address) : net::lookupIPv4(host, address);
      {
        std::lock_guard count(s->mutex);
        --s->resolving;
      }
      std::lock_guard jl(job->mutex);
      if (!job->cancelled && job->done) {
        Done done = std::move(job->done);
        job->done = nullptr;
        done(rc, address);
      }
    }
    lock.lock();
  }
  --s->threads;
  s->ended.notify_all();
}

}  // namespace ostrak
