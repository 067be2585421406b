#include "standby/coordinator.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <random>

#include "command_words.h"
#include "text.h"

namespace ostrak::bridge {

using std::chrono::milliseconds;

namespace {

std::uint64_t newSession() {
  std::random_device r;
  const std::uint64_t s = (static_cast<std::uint64_t>(r()) << 32) ^ r();
  return s == 0 ? 1 : s & ((std::uint64_t{1} << 53) - 1);  // exact in any JSON reader
}

long long msOf(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count();
}

template <class T>
bool number(std::string_view text, T& out) {
  const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// An unsigned whole number of a JSON object, or nothing.
std::optional<std::uint64_t> whole(const nlohmann::json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

}  // namespace

std::string StandbyCoordinator::prefix(const std::string& baseTopic, const StandbyConfig& c) {
  return baseTopic + "/bridge/standby/" + c.group;
}

std::string StandbyCoordinator::describe(const Config& c) {
  if (!c.standby.enabled) return "";
  const std::string p = prefix(c.mqtt.baseTopic, c.standby);
  return "standby: instance " + c.standby.instance + " of group " + c.standby.group + ", priority " +
         std::to_string(c.standby.priority) + ", preempt " + (c.standby.preempt ? "on" : "off") +
         (c.standby.warm ? ", warm (as the standby: device connections open, read only, nothing published)"
                         : ", cold (as the standby: no device connection)") +
         "; active only when the group agrees (" + p + "/{member,beat}/" + c.standby.instance + ", " + p +
         "/active); client ids " + c.mqtt.clientId + "-" + c.standby.instance + "[-standby,-spb]\n";
}

StandbyCoordinator::StandbyCoordinator(EventLoop& loop, Broker& broker, const StandbyConfig& config,
                                       const std::string& baseTopic, StandbyTimes times)
    : loop_(loop), broker_(broker), config_(config), times_(times), prefix_(prefix(baseTopic, config)), session_(newSession()) {
  broker_.onConnected = [this] {
    broker_.subscribe(prefix_ + "/#");
    publishMember();
  };
  broker_.onMessage = [this](std::string_view topic, std::string_view payload, bool) {
    try {
      onMessage(topic, payload);
    } catch (const std::exception& e) {  // a broker's bytes never end the bridge
      if (log) log("standby: ignored a message on " + escapeBytes(topic, kMaxQuoted) + ": " + e.what());
    }
  };
}

StandbyCoordinator::~StandbyCoordinator() { loop_.cancel(beatTimer_); }

void StandbyCoordinator::start() {
  broker_.setWill({prefix_ + "/member/" + config_.instance, "", true, 1});
  startedAt_ = Clock::now();
  beat();
}

bool StandbyCoordinator::better(int pa, const std::string& a, int pb, const std::string& b) {
  return pa != pb ? pa > pb : a < b;
}

std::string StandbyCoordinator::roleName(Role r) {
  switch (r) {
    case Role::Starting: return "starting";
    case Role::Standby: return "standby";
    case Role::Claiming: return "claiming";
    case Role::Active: return "active";
    case Role::Leaving: return "leaving";
  }
  return "standby";
}

void StandbyCoordinator::publishMember() {
  const nlohmann::json j = {{"priority", config_.priority}, {"preempt", config_.preempt}, {"role", roleName(role_)},
                            {"session", session_}, {"epoch", epoch_}};
  broker_.publish(prefix_ + "/member/" + config_.instance, j.dump(), true, 1);
}

void StandbyCoordinator::beat() {
  beatTimer_ = loop_.after(times_.beat, [this] { beat(); });
  broker_.publish(prefix_ + "/beat/" + config_.instance, std::to_string(session_) + " " + std::to_string(msOf(Clock::now())),
                  false, 0);
  check();
  decide();
}

bool StandbyCoordinator::acting() const {
  return role_ == Role::Active && !lost_ && echo_ && Clock::now() - *echo_ < times_.lease;
}

void StandbyCoordinator::check() {
  if (lost_) return;
  const bool fresh = echo_ && Clock::now() - *echo_ < times_.lease;
  if (role_ == Role::Active && !fresh)
    lose("no word from the broker for " + std::to_string(times_.lease.count()) + " ms: the standby may be active by now");
  else if (role_ == Role::Claiming && !fresh) {
    role_ = Role::Standby;  // a claim only while the broker hears us
  }
}

bool StandbyCoordinator::alive(const std::string& instance, Clock::time_point now, milliseconds within) const {
  const auto it = members_.find(instance);
  return it != members_.end() && it->second.lastBeat && now - *it->second.lastBeat < within;
}

void StandbyCoordinator::onMessage(std::string_view topic, std::string_view payload) {
  if (topic.substr(0, prefix_.size() + 1) != prefix_ + "/") return;
  topic.remove_prefix(prefix_.size() + 1);
  const auto now = Clock::now();
  if (topic.rfind("beat/", 0) == 0) {
    const std::string_view who = topic.substr(5);
    const auto space = payload.find(' ');
    std::uint64_t session = 0;
    long long sent = 0;
    if (space == std::string_view::npos || !number(payload.substr(0, space), session) || !number(payload.substr(space + 1), sent))
      return;
    if (who == config_.instance && session == session_) {
      // Our own beat back: the broker had us when we sent it.
      const Clock::time_point at{milliseconds(sent)};
      if (at <= now && (!echo_ || at > *echo_)) echo_ = at;
      return;
    }
    if (who == config_.instance) return;  // a process before this one, or a twin
    Member& m = members_[std::string(who)];
    m.lastBeat = now;
    if (m.session != session) m.session = session;
    return;
  }
  if (topic.rfind("member/", 0) == 0) {
    const std::string who(topic.substr(7));
    if (who == config_.instance) return;
    if (payload.empty()) {
      // Gone: its will, or it left. Its last beat is kept: a takeover waits
      // the takeover time from that beat whatever says the instance is
      // gone, since its will comes when the broker lost it, while its
      // lease may still run (cut off, it acts until the lease ends).
      if (const auto it = members_.find(who); it != members_.end()) it->second.role.clear();
      decide();
      return;
    }
    const auto j = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
    if (!j.is_object()) return;
    Member& m = members_[who];
    if (const auto it = j.find("priority"); it != j.end() && it->is_number_integer()) m.priority = it->get<int>();
    if (const auto it = j.find("preempt"); it != j.end() && it->is_boolean()) m.preempt = it->get<bool>();
    if (const auto it = j.find("role"); it != j.end() && it->is_string()) m.role = it->get<std::string>();
    if (const auto s = whole(j, "session")) m.session = *s;
    if (const auto e = whole(j, "epoch"); e && *e > highest_) highest_ = *e;
    decide();
    return;
  }
  if (topic == "active") {
    if (payload.empty()) {
      record_.reset();
      decide();
      return;
    }
    const auto j = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
    if (!j.is_object()) return;
    Record r;
    const auto inst = j.find("instance");
    const auto session = whole(j, "session"), epoch = whole(j, "epoch");
    if (inst == j.end() || !inst->is_string() || !session || !epoch) return;
    r.instance = inst->get<std::string>();
    r.session = *session;
    r.epoch = *epoch;
    if (const auto it = j.find("priority"); it != j.end() && it->is_number_integer()) r.priority = it->get<int>();
    if (const auto it = j.find("handover"); it != j.end() && it->is_boolean()) r.handover = it->get<bool>();
    r.shared = whole(j, "shared");
    // The other's value, for when this one takes over (a handover that
    // names this one carries it too).
    if (r.shared && (r.session != session_ || r.handover)) shared_ = r.shared;
    if (r.epoch > highest_) highest_ = r.epoch;
    if (!record_ || record_->session != r.session || record_->epoch != r.epoch) recordAt_ = now;
    record_ = r;
    decide();
  }
}

void StandbyCoordinator::decide() {
  if (lost_ || role_ == Role::Leaving) return;
  const auto now = Clock::now();
  const bool mine = record_ && record_->session == session_;
  // A claim of another that beats ours: a newer epoch, or at ours a better instance.
  const bool beaten = record_ && !mine &&
                      (record_->epoch > epoch_ ||
                       (record_->epoch == epoch_ && better(record_->priority, record_->instance, config_.priority, config_.instance)));
  switch (role_) {
    case Role::Active:
      if (beaten) {
        lose("instance '" + escapeBytes(record_->instance, kMaxQuoted) + "' holds epoch " + std::to_string(record_->epoch));
        return;
      }
      // A preferred instance that takes the role back: handed over as at a
      // planned stop, by the caller.
      return;
    case Role::Claiming:
      if (beaten) {
        role_ = Role::Standby;
        publishMember();
        if (log) log("standby: instance '" + escapeBytes(record_->instance, kMaxQuoted) + "' claimed epoch " +
                     std::to_string(record_->epoch) + " first; standing by");
        return;
      }
      if (now - claimedAt_ >= times_.settle) becomeActive();
      return;
    case Role::Starting:
      if (now - startedAt_ < times_.startup) return;
      role_ = Role::Standby;
      publishMember();
      [[fallthrough]];
    case Role::Standby:
      break;
    case Role::Leaving:
      return;
  }
  const bool heard = echo_ && now - *echo_ < times_.lease;
  if (!heard) return;  // nothing is claimed or taken while the broker does not hear us
  // Named by the active that stopped: at once (it no longer acts).
  if (mine && record_->handover && record_->epoch > epoch_) {
    epoch_ = record_->epoch;
    becomeActive();
    return;
  }
  if (record_ && !mine) {
    const auto m = members_.find(record_->instance);
    // The holder is there: its process beats, within the takeover time (or
    // its record is newer than that: a claim whose beats are on their way).
    if (now - recordAt_ < times_.takeover) return;
    if (m != members_.end() && m->second.session == record_->session && alive(record_->instance, now, times_.takeover)) return;
  }
  // No active: the best instance that beats claims.
  for (const auto& [name, m] : members_)
    if (alive(name, now, times_.takeover) && (m.role == "standby" || m.role == "starting" || m.role == "claiming") &&
        better(m.priority, name, config_.priority, config_.instance))
      return;
  claim();
}

void StandbyCoordinator::publishRecord(const Record& r) {
  nlohmann::json j = {{"instance", r.instance}, {"session", r.session}, {"epoch", r.epoch},
                      {"priority", r.priority}, {"handover", r.handover}};
  if (r.shared) j["shared"] = *r.shared;
  // A successor's name came from a topic: bytes, not necessarily UTF-8.
  broker_.publish(prefix_ + "/active", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), true, 1);
}

void StandbyCoordinator::share(std::uint64_t value) {
  shared_ = value;
  if (role_ == Role::Active && !lost_) publishRecord({config_.instance, session_, epoch_, config_.priority, false, shared_});
}

void StandbyCoordinator::claim() {
  epoch_ = std::max(highest_, record_ ? record_->epoch : 0) + 1;
  highest_ = epoch_;
  role_ = Role::Claiming;
  claimedAt_ = Clock::now();
  publishRecord({config_.instance, session_, epoch_, config_.priority, false, shared_});
  publishMember();
  if (log) log("standby: no active instance in group " + config_.group + "; claiming epoch " + std::to_string(epoch_));
}

void StandbyCoordinator::becomeActive() {
  role_ = Role::Active;
  ++takeovers_;
  // Ours in the retained record too, whatever claim reached the broker last.
  publishRecord({config_.instance, session_, epoch_, config_.priority, false, shared_});
  publishMember();
  if (log) log("standby: active in group " + config_.group + " at epoch " + std::to_string(epoch_));
  if (onActive) onActive(epoch_);
}

void StandbyCoordinator::lose(const std::string& why) {
  lost_ = true;
  if (log) log("standby: no longer active: " + why);
  if (onLost) onLost(why);
}

bool StandbyCoordinator::handOver(const std::function<void()>& stopActing) {
  if (role_ != Role::Active || lost_) return false;
  const auto now = Clock::now();
  // The best standby that beats now (within a few beats) and is not leaving.
  const std::pair<const std::string, Member>* next = nullptr;
  for (const auto& entry : members_) {
    const auto& [name, m] = entry;
    if (m.role != "standby" || m.session == 0 || !alive(name, now, times_.beat * 4)) continue;
    if (!next || better(m.priority, name, next->second.priority, next->first)) next = &entry;
  }
  if (!next) return false;
  role_ = Role::Leaving;
  stopActing();  // no device connection of ours is left when the successor starts
  publishRecord({next->first, next->second.session, epoch_ + 1, next->second.priority, true, shared_});
  if (log) log("standby: handed over to instance '" + escapeBytes(next->first, kMaxQuoted) + "' at epoch " +
               std::to_string(epoch_ + 1));
  return true;
}

std::optional<std::string> StandbyCoordinator::preferred() const {
  if (role_ != Role::Active || lost_) return std::nullopt;
  const auto now = Clock::now();
  for (const auto& [name, m] : members_)
    if (m.preempt && m.role == "standby" && alive(name, now, times_.beat * 4) &&
        better(m.priority, name, config_.priority, config_.instance))
      return name;
  return std::nullopt;
}

void StandbyCoordinator::leave(std::chrono::milliseconds limit) {
  broker_.finish(prefix_ + "/member/" + config_.instance, "", limit);
}

void StandbyCoordinator::metrics(std::vector<MetricFamily>& out) const {
  out.push_back({"ostrak_standby_active", "gauge", "1 while this instance is the active one of its group, else 0.",
                 {{"", role_ == Role::Active && !lost_ ? "1" : "0"}}});
  out.push_back({"ostrak_standby_epoch", "gauge", "The epoch this instance holds or last claimed (0: none).",
                 {{"", std::to_string(epoch_)}}});
  out.push_back({"ostrak_standby_takeovers_total", "counter", "Times this instance became the active one.",
                 {{"", std::to_string(takeovers_)}}});
}

std::string StandbyCoordinator::notReady() const { return role_ == Role::Active && !lost_ ? "" : "standby"; }

}  // namespace ostrak::bridge
