#include "poller.h"

#include <algorithm>

namespace ostrak {

namespace {

FailureReason reasonOf(const ClientError& e, bool wasOpen) {
  switch (e.cause()) {
    case ClientError::Cause::Refused: return FailureReason::Refused;
    case ClientError::Cause::Timeout: return FailureReason::Timeout;
    case ClientError::Cause::Lookup: return FailureReason::Lookup;
    case ClientError::Cause::Reset: return FailureReason::Reset;
    case ClientError::Cause::Closed: return FailureReason::Closed;
    case ClientError::Cause::Other: break;
  }
  return wasOpen ? FailureReason::Reset : FailureReason::Refused;
}

}  // namespace

PollStats Poller::Member::stats() const {
  PollStats s = stats_;
  s.bytesIn = device_->bytesIn();
  s.bytesOut = device_->bytesOut();
  s.bytesPassedOver = device_->bytesPassedOver();
  return s;
}

Poller::Poller(EventLoop& loop, LookupPool& pool) : loop_(loop), pool_(pool), epoch_(loop_.now()) {}

Poller::Clock::time_point Poller::nextBeat(milliseconds interval, Clock::time_point after) const {
  const auto beats = (after - epoch_) / interval + 1;
  return epoch_ + beats * interval;
}

Poller::~Poller() {
  for (auto& [at, beat] : beats_) loop_.cancel(beat.timer);
  for (Member& m : members_) {
    m.removing_ = true;
    loop_.cancel(m.reconnect_);
  }
}

void Poller::schedule(Member& m, Clock::time_point beat) {
  m.scheduled_ = true;
  m.beat_ = beat;
  Beat& b = beats_[beat];
  if (b.timer == 0) b.timer = loop_.at(beat, [this, beat] { runBeat(beat); });
  b.members.push_back(&m);
}

void Poller::runBeat(Clock::time_point beat) {
  const auto it = beats_.find(beat);
  if (it == beats_.end()) return;
  running_.swap(it->second.members);
  beats_.erase(it);
  // By index: a hook may add members to later beats, or remove one (which
  // clears its place here).
  for (std::size_t i = 0; i < running_.size(); ++i) {
    Member* m = running_[i];
    if (m == nullptr || !m->scheduled_ || m->beat_ != beat) continue;
    m->scheduled_ = false;
    startTick(*m);
  }
  running_.clear();
}

Poller::Member& Poller::add(std::string host, std::uint16_t port, milliseconds interval, milliseconds timeout) {
  auto device = makeDevice ? makeDevice(loop_, pool_, host, port) : std::make_unique<Device>(loop_, host, port, pool_);
  Member& m = members_.emplace_back(std::move(device), interval, timeout);
  m.device_->limits().connect = connectLimit;
  if (lookup) m.device_->setLookup(lookup);
  m.device_->onOpen = [this, &m] { opened(m); };
  m.device_->onFailed = [this, &m](const ClientError& e) { failed(m, e); };
  // The first tick: when the connection opens, or on the next beat.
  schedule(m, nextBeat(interval, loop_.now()));
  m.device_->connect();
  return m;
}

void Poller::remove(Member& m) {
  m.removing_ = true;
  unschedule(m);
  // No beat keeps its address.
  for (auto& [at, beat] : beats_) std::erase(beat.members, &m);
  std::replace(running_.begin(), running_.end(), &m, static_cast<Member*>(nullptr));
  loop_.cancel(m.reconnect_);
  m.device_->close();
  members_.remove_if([&](const Member& x) { return &x == &m; });
}

void Poller::closeAll() {
  for (Member& m : members_) {
    m.removing_ = true;
    unschedule(m);
    loop_.cancel(m.reconnect_);
    m.reconnect_ = 0;
    m.device_->close();
  }
}

bool Poller::tickNow(Member& m) {
  if (m.inFlight_ > 0 || m.removing_) return false;
  startTick(m);
  return true;
}

void Poller::opened(Member& m) {
  ++m.stats_.connects;
  m.wasOpen_ = true;
  tickNow(m);
}

void Poller::failed(Member& m, const ClientError& e) {
  // The tick under way, if any, has ended already: its reads were answered
  // with the error first.
  if (m.removing_) return;
  ++m.stats_.connectFailures[static_cast<std::size_t>(reasonOf(e, m.wasOpen_))];
  m.wasOpen_ = false;
  const bool first = !m.reported_;
  m.reported_ = true;
  m.misses_ = 0;
  m.silent_ = false;
  if (onFailed) onFailed(m, e, first);
  if (m.online_) {
    m.online_ = false;
    m.stats_.onlineSince.reset();
    if (onAvailability) onAvailability(m, false);
  }
  loop_.cancel(m.reconnect_);
  m.reconnect_ = loop_.after(m.backOff_, [&m] {
    m.reconnect_ = 0;
    m.device_->connect();
  });
  m.backOff_ = std::min(m.backOff_ * 2, kLastBackOff);
}

void Poller::startTick(Member& m) {
  unschedule(m);
  m.tick_ = {};
  if (!m.device_->isOpen()) {  // away, or still being looked up or connected
    endTick(m);
    return;
  }
  m.tick_.asked = true;
  ++m.stats_.ticksAsked;
  m.inFlight_ = static_cast<int>(kTickReads.size());
  // The tick's requests in one write.
  struct Held {
    Device& d;
    ~Held() { d.release(); }
  } held{*m.device_};
  m.device_->hold();
  for (const CommandKind kind : kTickReads)
    m.device_->request(Command{kind}, m.timeout_, [this, &m](const Answer& a) {
      if (m.removing_) return;
      answered(m, a);
      if (a.ok && a.record) {
        m.tick_.seen.apply(*a.record);
        ++m.tick_.answered;
      }
      if (--m.inFlight_ == 0) endTick(m);
    });
}

void Poller::answered(Member& m, const Answer& a) {
  if (a.timedOut) ++m.stats_.requestsTimedOut;
  if (!a.ok) return;
  const double s = std::chrono::duration<double>(a.roundTrip).count();
  const auto bucket = std::lower_bound(PollStats::kBuckets.begin(), PollStats::kBuckets.end(), s);
  ++m.stats_.roundTrips[static_cast<std::size_t>(bucket - PollStats::kBuckets.begin())];
  m.stats_.roundTripSeconds += s;
  ++m.stats_.roundTripCount;
}

void Poller::request(Member& m, const Command& command, std::function<void(const Answer&)> done) {
  m.device_->request(command, m.timeout_, [this, &m, done = std::move(done)](const Answer& a) {
    if (!m.removing_) {
      answered(m, a);
      if (a.ok) m.stats_.lastAnswer = loop_.wallNow();
    }
    if (done) done(a);
  });
}

void Poller::endTick(Member& m) {
  const Tick t = m.tick_;  // a hook may start the next tick
  // The last answer's time once a tick, not once an answer (one clock
  // reading, not three).
  if (t.answered > 0) m.stats_.lastAnswer = loop_.wallNow();
  if (t.complete()) {
    ++m.stats_.ticksAnswered;
    m.misses_ = 0;
    m.silent_ = false;
    m.backOff_ = kFirstBackOff;
    m.reported_ = false;
    if (!m.online_) {
      m.online_ = true;
      m.stats_.onlineSince = loop_.wallNow();
      if (onAvailability) onAvailability(m, true);
    }
  } else if (t.asked && m.device_->isOpen()) {
    ++m.stats_.misses;
    // Once a stretch, also when offlineAfter was lowered during it.
    if (++m.misses_ >= offlineAfter && !m.silent_) {
      m.silent_ = true;
      if (onSilent) onSilent(m);
      if (m.online_) {
        m.online_ = false;
        m.stats_.onlineSince.reset();
        if (onAvailability) onAvailability(m, false);
      }
    }
  }
  ++m.ticks_;
  // The next beat of its interval after now: an interval after this tick
  // began when it began on a beat; after a slow tick, no catching up.
  schedule(m, nextBeat(m.interval_, loop_.now()));
  if (onTick) onTick(m, t);
}

}  // namespace ostrak
