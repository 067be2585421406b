// Name lookups for every connection of a process, on a few threads at most.
//
// The system's resolver blocks, and a silent name server makes it block for
// long. Lookups therefore run on a small pool of threads, started as needed
// up to a cap and ending when idle; a lookup beyond the cap waits its turn.
// Nothing waits for a lookup: the connection that asked gives up at its own
// deadline by cancelling its ticket, and a thread still stuck in the
// resolver then finishes later without touching the connection.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "net.h"

namespace ostrak {

class LookupPool {
 public:
  // Looks `host` up, IPv4 only: 0 with the address, or a resolver code
  // (net::lookupErrorText). Empty: the system's resolver.
  using Resolver = std::function<int(const std::string& host, in_addr& address)>;
  // Called once on a pool thread with the result, unless cancelled first.
  using Done = std::function<void(int rc, in_addr address)>;

  // After cancel() has returned, `done` is not running and never runs.
  class Ticket {
   public:
    void cancel();

   private:
    friend class LookupPool;
    struct State;
    std::shared_ptr<State> state_;
  };

  explicit LookupPool(std::size_t cap = 4);
  // Waits (at most 2 s) for its threads that are not inside a resolver to
  // end; those inside one finish on their own, detached.
  ~LookupPool();
  LookupPool(const LookupPool&) = delete;
  LookupPool& operator=(const LookupPool&) = delete;

  // The pool every connection uses unless given another; cap 4.
  static LookupPool& shared();

  Ticket resolve(const std::string& host, Resolver resolver, Done done);

  // Threads running now, and the most that ever ran at once.
  std::size_t threads() const;
  std::size_t peakThreads() const;

 private:
  struct Shared;
  static void serve(std::shared_ptr<Shared> s);
  std::shared_ptr<Shared> shared_;
};

}  // namespace ostrak
