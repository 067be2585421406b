#include "core/plant.h"

#include <algorithm>

#include "core/state_document.h"
#include "text.h"

namespace ostrak::bridge {

using std::chrono::milliseconds;

struct Plant::Dev final : PlantDevice {
  Dev(Poller::Member& m, const DeviceConfig& c) : PlantDevice(c), member(m) {}
  bool online() const override { return member.online(); }
  bool open() const override { return member.device().isOpen(); }
  const DeviceState& state() const override { return member.device().state(); }
  PollStats stats() const override { return member.stats(); }
  std::optional<std::chrono::system_clock::time_point> lastRead() const override { return member.lastAnswer(); }

  Poller::Member& member;
  // The state last told: its bits as they were told, its counters as they
  // were last told (they may lag behind, waiting for their turn).
  std::optional<DeviceState> told;
  Clock::time_point countersAt{};  // when counters were last told
  EventLoop::TimerId counterTimer = 0;
  bool wholeNext = false;  // the next complete state is told whole
  std::optional<Clock::time_point> offlineSince;  // went offline after being online
  std::array<std::uint64_t, kFailureReasonNames.size()> failuresSeen{};  // as counted at the last failure
  Dev(const Dev&) = delete;
  Dev& operator=(const Dev&) = delete;
};

namespace {

// "4 min 12 s", "12 s", "2 h 5 min".
std::string lasted(std::chrono::steady_clock::duration d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 60) return std::to_string(s) + " s";
  if (s < 3600) return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
  return std::to_string(s / 3600) + " h " + std::to_string(s % 3600 / 60) + " min";
}

}  // namespace

Plant::Plant(EventLoop& loop, const PollingConfig& polling, LogLimiter& log)
    : loop_(loop), polling_(polling), log_(log), poller_(loop) {
  apply(polling_);
  statuses_.push_back(&ledger_);
  poller_.onTick = [this](Poller::Member& m, const Poller::Tick& t) {
    if (t.complete()) consider(dev(m));
  };
  poller_.onAvailability = [this](Poller::Member& m, bool online) {
    Dev& d = dev(m);
    // Once when it goes (the line before it says why), once when it is back.
    if (!online) {
      d.offlineSince = loop_.now();
      d.offlineSince_ = loop_.wallNow();
      if (d.offlineReason_.empty()) d.offlineReason_ = "misses";
    } else {
      if (d.offlineSince) log_.say("device " + d.id() + ": back after " + lasted(loop_.now() - *d.offlineSince));
      d.offlineSince.reset();
      d.offlineSince_.reset();
      d.offlineReason_.clear();
    }
    tell([&](PlantListener& l) { l.availability(d, online); });
  };
  poller_.onSilent = [this](Poller::Member& m) {
    Dev& d = dev(m);
    d.offlineReason_ = "misses";
    // Connected but never answered: known to be offline from now, as a
    // device that cannot be reached at all is.
    if (!m.online() && !d.offlineSince_) d.offlineSince_ = loop_.wallNow();
    log_.say("device " + dev(m).id() + ": no answer " + std::to_string(polling_.offlineAfter) + " times in a row; offline");
  };
  poller_.onFailed = [this](Poller::Member& m, const ClientError& e, bool first) {
    Dev& d = dev(m);
    // Why, from the count the poller just made of it.
    const PollStats now = m.stats();
    const std::string before = d.offlineReason_;
    for (std::size_t r = 0; r < kFailureReasonNames.size(); ++r)
      if (now.connectFailures[r] != d.failuresSeen[r]) d.offlineReason_ = std::string(kFailureReasonNames[r]);
    d.failuresSeen = now.connectFailures;
    // Offline already, for another reason now: the views that show why.
    if (!m.online() && d.offlineSince_ && d.offlineReason_ != before)
      tell([&](PlantListener& l) { l.reasonChanged(d); });
    if (!m.online() && !d.offlineSince_) d.offlineSince_ = loop_.wallNow();  // never reached yet
    if (first) {
      log_.say("device " + dev(m).id() + " (" + m.device().name() + "): " + e.plain() + (m.online() ? "; offline" : ""));
      return;
    }
    // Each later try that fails, summarised over every device failing the
    // same way: one line, then "... and 812 more like it in the last 10 s".
    log_.limited("still failing: " + std::to_string(static_cast<int>(e.cause())),
                 "device " + dev(m).id() + " (" + m.device().name() + "): still " + e.plain());
  };
}

Plant::~Plant() {
  for (auto& [id, d] : devices_) loop_.cancel(d->counterTimer);
}

void Plant::apply(const PollingConfig& polling) {
  polling_ = polling;
  poller_.offlineAfter = polling_.offlineAfter;
  poller_.connectLimit = std::min(polling_.timeout * 5, milliseconds(5000));
}

void Plant::start(const std::vector<DeviceConfig>& devices) {
  for (const auto& c : devices) add(c);
}

void Plant::add(const DeviceConfig& c) {
  // Asked as soon as its connection opens, online with the first complete read.
  Poller::Member& m = poller_.add(c.host, c.port, c.interval, c.timeout);
  auto d = std::make_unique<Dev>(m, c);
  Dev* p = d.get();
  m.user = p;
  devices_[c.id] = std::move(d);
  order_.push_back(p);
  tell([&](PlantListener& l) { l.added(*p); });
}

void Plant::remove(const std::string& id) {
  const auto it = devices_.find(id);
  if (it == devices_.end()) return;
  Dev& d = *it->second;
  tell([&](PlantListener& l) { l.removing(d); });
  loop_.cancel(d.counterTimer);
  poller_.remove(d.member);
  order_.erase(std::remove(order_.begin(), order_.end(), &d), order_.end());
  devices_.erase(it);
}

void Plant::reload(const PollingConfig& polling, const std::vector<DeviceConfig>& devices) {
  std::map<std::string, const DeviceConfig*, std::less<>> wanted;
  for (const auto& c : devices) wanted[c.id] = &c;
  std::vector<std::string> gone;
  for (const PlantDevice* d : order_) {
    const auto w = wanted.find(d->id());
    if (w == wanted.end() || !(*w->second == d->config())) gone.push_back(d->id());
  }
  for (const auto& id : gone) {
    log_.say("device " + id + ": removed");
    remove(id);
  }
  apply(polling);
  for (const auto& c : devices)
    if (!devices_.count(c.id)) {
      log_.say("device " + c.id + ": added");
      add(c);
    }
  // As configured: the kept ones may have moved.
  order_.clear();
  for (const auto& c : devices) order_.push_back(devices_.find(c.id)->second.get());
  // A shorter counter interval shortens a wait under way.
  for (auto& [id, d] : devices_)
    if (d->counterTimer != 0) {
      loop_.cancel(d->counterTimer);
      d->counterTimer = 0;
      consider(*d);
    }
}

void Plant::stop() {
  for (auto& [id, d] : devices_) {
    loop_.cancel(d->counterTimer);
    d->counterTimer = 0;
  }
  poller_.closeAll();  // end of stream after the last request
}

std::size_t Plant::closing() const {
  std::size_t n = 0;
  for (const auto& [id, d] : devices_) n += d->member.device().connectionState() == Connection::State::Closing;
  return n;
}

const PlantDevice* Plant::find(std::string_view id) const {
  const auto it = devices_.find(id);
  return it == devices_.end() ? nullptr : it->second.get();
}

namespace {

bool sameBits(const DeviceState& a, const DeviceState& b) { return a.inputs == b.inputs && a.outputs == b.outputs; }

}  // namespace

void Plant::consider(Dev& d) {
  const DeviceState& now = d.state();
  if (!complete(now)) return;  // nothing complete yet
  const bool whole = std::exchange(d.wholeNext, false);
  if (!whole && d.told == now) return;  // most ticks of most devices
  StateChange change;
  change.whole = whole;
  change.bits = !d.told || !sameBits(*d.told, now);
  change.counters = !d.told || d.told->counters != now.counters;
  const auto at = loop_.now();
  if (change.counters && !whole && at < d.countersAt + polling_.counterInterval) {
    // Counting alone waits for its turn.
    change.counters = false;
    if (d.counterTimer == 0)
      d.counterTimer = loop_.at(d.countersAt + polling_.counterInterval, [this, &d] {
        d.counterTimer = 0;
        consider(d);
      });
  }
  if (!change.bits && !change.counters && !whole) return;
  if (!d.told) d.told = now;
  d.told->inputs = now.inputs;
  d.told->outputs = now.outputs;
  if (change.counters || whole) {
    d.told->counters = now.counters;
    d.countersAt = at;
    loop_.cancel(d.counterTimer);
    d.counterTimer = 0;
  }
  tell([&](PlantListener& l) { l.changed(d, change); });
}

Plant::Accepted Plant::command(std::string_view id, const Command& c, const CommandSource& from,
                               std::function<void(const Answer&)> done) {
  if (refusing && !refusing().empty()) {
    audit(from, id, c, "refused");
    return Accepted::Refused;
  }
  const auto it = devices_.find(id);
  if (it == devices_.end()) {
    audit(from, id, c, "unknown");
    return Accepted::Unknown;
  }
  Dev& d = *it->second;
  if (!d.online() || !d.open()) {
    audit(from, id, c, "offline");
    return Accepted::Offline;
  }
  // The device may be removed by a reload before the answer comes: then
  // its member is gone and the answer never comes (the poller drops it).
  poller_.request(d.member, c, [this, &d, from, c, done = std::move(done)](const Answer& a) {
    if (a.ok) consider(d);  // what the device says, never the value asked for
    if (a.ok)
      audit(from, d.id(), c, "done");
    else
      audit(from, d.id(), c, a.timedOut ? "no_answer" : "failed", a.timedOut ? "" : a.error);
    if (done) done(a);
  });
  return Accepted::Yes;
}

void Plant::refusedByFace(const CommandSource& from, std::string_view id, std::string_view words, const std::string& why) {
  ++ledger_.counts[{from.face, std::string(words), "refused"}];
  log_.limited("command " + from.face + " refused by the face",
               "command from " + from.face + (from.who.empty() ? "" : " (" + from.who + ")") + ": " + escapeBytes(id, 64) +
                   " " + std::string(words) + ": refused: " + escapeBytes(why, 200));
}

void Plant::audit(const CommandSource& from, std::string_view id, const Command& c, const char* result,
                  const std::string& detail) {
  ++ledger_.counts[{from.face, std::string(c.row().words), result}];
  std::string line = "command from " + from.face + (from.who.empty() ? "" : " (" + from.who + ")") + ": " +
                     escapeBytes(id, 64) + " " + c.text() + ": " + result;
  if (!detail.empty()) line += ": " + escapeBytes(detail, 200);
  // What reached a device is each a line; what was refused at once (an
  // unknown id, a device away) can come in floods, and is summarised.
  if (std::string_view(result) == "unknown" || std::string_view(result) == "offline")
    log_.limited("command " + from.face + " " + result, line);
  else
    log_.say(line);
}

void Plant::Ledger::metrics(std::vector<MetricFamily>& out) const {
  MetricFamily f{"ostrak_commands_total", "counter",
                 "Commands asked of devices by every face, by where they came from, what they were and what came "
                 "of them (done, failed, no_answer, offline, unknown, refused).",
                 {}};
  for (const auto& [key, n] : counts) {
    const auto& [source, command, result] = key;
    f.samples.push_back({labels({{"source", source}, {"command", command}, {"result", result}}), std::to_string(n)});
  }
  out.push_back(std::move(f));
}

Plant::Accepted Plant::readAgain(std::string_view id) {
  const auto it = devices_.find(id);
  if (refusing && !refusing().empty()) return Accepted::Refused;
  if (it == devices_.end()) return Accepted::Unknown;
  Dev& d = *it->second;
  if (!d.online() || !d.open()) return Accepted::Offline;
  d.wholeNext = true;
  poller_.tickNow(d.member);
  return Accepted::Yes;
}

DeviceView Plant::view(const PlantDevice& d) {
  DeviceView v;
  v.id = d.id();
  v.name = d.config().name;
  v.address = d.config().host + ":" + std::to_string(d.config().port);
  v.online = d.online();
  v.connected = d.open();
  if (!v.online) {
    v.offlineSince = d.offlineSince();
    v.offlineReason = d.offlineReason();
  }
  v.known = d.state();
  v.stats = d.stats();
  return v;
}

std::vector<DeviceView> Plant::view() const {
  std::vector<DeviceView> v;
  v.reserve(order_.size());
  for (const PlantDevice* d : order_) v.push_back(view(*d));
  return v;
}

std::optional<DeviceView> Plant::device(std::string_view id) const {
  const PlantDevice* d = find(id);
  if (!d) return std::nullopt;
  return view(*d);
}

std::string Plant::notReady() const {
  for (const FaceStatus* s : statuses_)
    if (std::string why = s->notReady(); !why.empty()) return why;
  return {};
}

}  // namespace ostrak::bridge
