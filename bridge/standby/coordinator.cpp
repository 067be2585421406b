#include "standby/coordinator.h"

#include <charconv>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

#include "core/command_words.h"
#include "text.h"

namespace ostrak::bridge {

using std::chrono::milliseconds;

namespace {

// Members kept at most: names that come in floods (forged beats) do not
// grow the table past this.
constexpr std::size_t kMaxMembers = 64;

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

std::string seconds(std::chrono::steady_clock::duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(d).count());
  return text;
}

std::string shown(std::string_view name) { return escapeBytes(name, kMaxQuoted); }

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
         (c.standby.pageUrl.empty() ? "" : ", page " + c.standby.pageUrl) +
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
      complain("standby error", "ignored a message on " + shown(topic) + ": " + e.what());
    }
  };
}

StandbyCoordinator::~StandbyCoordinator() { loop_.cancel(beatTimer_); }

void StandbyCoordinator::start() {
  broker_.setWill({prefix_ + "/member/" + config_.instance, "", true, 1});
  startedAt_ = loop_.now();
  beat();
}

void StandbyCoordinator::say(const std::string& line) const {
  if (log) log("standby: " + line);
}

void StandbyCoordinator::complain(const std::string& kind, const std::string& line) const {
  if (logLimited)
    logLimited(kind, "standby: " + line);
  else
    say(line);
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
  nlohmann::json j = {{"priority", config_.priority}, {"preempt", config_.preempt}, {"role", roleName(role_)},
                      {"session", session_}, {"epoch", epoch_}};
  if (!config_.pageUrl.empty()) j["page"] = config_.pageUrl;
  // The page's address is the configuration's (checked ASCII); replace is the belt.
  broker_.publish(prefix_ + "/member/" + config_.instance, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                  true, 1);
}

void StandbyCoordinator::beat() {
  beatTimer_ = loop_.after(times_.beat, [this] { beat(); });
  broker_.publish(prefix_ + "/beat/" + config_.instance, std::to_string(session_) + " " + std::to_string(msOf(loop_.now())),
                  false, 0);
  check();
  decide();
}

// THE RULE: active, the lease fresh, and the last record heard names this
// instance (its name, its session, its epoch).
bool StandbyCoordinator::acting() const {
  return role_ == Role::Active && !lost_ && ours_ && echo_ && loop_.now() - *echo_ < times_.lease;
}

void StandbyCoordinator::check() {
  if (lost_) return;
  const bool fresh = echo_ && loop_.now() - *echo_ < times_.lease;
  if (role_ == Role::Active && !fresh)
    lose("no word from the broker for " + std::to_string(times_.lease.count()) + " ms: the standby may be active by now");
  else if (role_ == Role::Claiming && !fresh) {
    role_ = Role::Standby;  // a claim only while the broker hears us
    say(config_.instance + ": standing by in group " + config_.group + ": the broker did not hear its claim");
  }
}

bool StandbyCoordinator::alive(const std::string& instance, Clock::time_point now, milliseconds within) const {
  const auto it = members_.find(instance);
  return it != members_.end() && it->second.lastBeat && now - *it->second.lastBeat < within;
}

std::string StandbyCoordinator::silence(const std::string& instance, Clock::time_point now) const {
  const auto it = members_.find(instance);
  if (it == members_.end() || !it->second.lastBeat) return shown(instance) + " never beat";
  return shown(instance) + "'s beats stopped " + seconds(now - *it->second.lastBeat) + " ago";
}

bool StandbyCoordinator::names(const Record& r) const {
  return r.instance == config_.instance && r.session == session_ && r.epoch == epoch_;
}

StandbyCoordinator::Clock::time_point StandbyCoordinator::holderHeard() const {
  Clock::time_point t = recordAt_;
  if (!record_) return t;
  const auto it = members_.find(record_->instance);
  if (it != members_.end() && it->second.beatSession == record_->session && it->second.lastBeat && *it->second.lastBeat > t)
    t = *it->second.lastBeat;
  return t;
}

bool StandbyCoordinator::letGo(const Record& before, Clock::time_point now, std::string& how) const {
  if (before.instance.empty() || (before.instance == config_.instance && before.session == session_)) {
    how = "no other instance held the role";
    return true;
  }
  const auto it = members_.find(before.instance);
  if (it != members_.end() && it->second.presenceSession != before.session) {
    how = shown(before.instance) + (it->second.role.empty() ? " left" : " started again");
    return true;
  }
  if (it != members_.end() && it->second.lastBeat && it->second.beatSession != before.session) {
    how = shown(before.instance) + " started again";
    return true;
  }
  const Clock::time_point last =
      it != members_.end() && it->second.lastBeat && *it->second.lastBeat > recordAt_ ? *it->second.lastBeat : recordAt_;
  if (now - last >= times_.takeover) {
    how = silence(before.instance, now);
    return true;
  }
  return false;
}

bool StandbyCoordinator::sane(std::uint64_t epoch, const std::string& what) {
  if (epoch <= highest_ || epoch - highest_ <= kEpochMargin) return true;
  ++refused_;
  complain("standby epoch", "ignored " + what + " with epoch " + std::to_string(epoch) + ": more than 2^32 above the highest seen (" +
                                std::to_string(highest_) + ")");
  return false;
}

void StandbyCoordinator::onMessage(std::string_view topic, std::string_view payload) {
  if (topic.substr(0, prefix_.size() + 1) != prefix_ + "/") return;
  topic.remove_prefix(prefix_.size() + 1);
  if (payload.size() > kMaxMessage) {
    ++refused_;
    complain("standby size", "refused a message of " + std::to_string(payload.size()) + " bytes on " + prefix_ + "/" +
                                 shown(topic) + " (at most " + std::to_string(kMaxMessage) + ")");
    if (topic == "active") notARecord();
    return;
  }
  const auto now = loop_.now();
  const bool isBeat = topic.rfind("beat/", 0) == 0, isMember = topic.rfind("member/", 0) == 0;
  if (isBeat || isMember) {
    const std::string_view who = topic.substr(isBeat ? 5 : 7);
    if (who == config_.instance && isMember) return;
    if (who != config_.instance && !members_.count(who) && members_.size() >= kMaxMembers) {
      // Room for a new name: those gone and silent go first.
      for (auto it = members_.begin(); it != members_.end();)
        it = it->second.role.empty() && !alive(it->first, now, times_.takeover) ? members_.erase(it) : std::next(it);
      if (members_.size() >= kMaxMembers) {
        ++refused_;
        complain("standby members", "ignored instance " + shown(who) + ": " + std::to_string(kMaxMembers) +
                                        " instances of the group are known already");
        return;
      }
    }
  }
  if (isBeat) {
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
    m.beatSession = session;
    offerBack();
    return;
  }
  if (isMember) {
    const std::string who(topic.substr(7));
    if (payload.empty()) {
      // Gone: its will, or it left. Its last beat is kept: a takeover waits
      // the takeover time from that beat whatever says the instance is
      // gone, since its will comes when the broker lost it, while its
      // lease may still run (cut off, it acts until the lease ends).
      if (const auto it = members_.find(who); it != members_.end()) {
        it->second.role.clear();
        it->second.presenceSession = 0;
      }
      decide();
      return;
    }
    const auto j = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
    if (!j.is_object()) return;
    Member& m = members_[who];
    if (const auto it = j.find("priority"); it != j.end() && it->is_number_integer()) m.priority = it->get<int>();
    if (const auto it = j.find("preempt"); it != j.end() && it->is_boolean()) m.preempt = it->get<bool>();
    m.role.clear();
    if (const auto it = j.find("role"); it != j.end() && it->is_string()) m.role = it->get<std::string>();
    if (m.role.empty()) m.role = "unknown";
    m.presenceSession = whole(j, "session").value_or(0);
    m.pageUrl.clear();
    if (const auto it = j.find("page"); it != j.end() && it->is_string() && isPageUrl(it->get<std::string>()))
      m.pageUrl = it->get<std::string>();
    if (const auto e = whole(j, "epoch"); e && *e > highest_ && sane(*e, "the presence of " + shown(who))) highest_ = *e;
    decide();
    offerBack();
    return;
  }
  if (topic == "active") onRecord(payload, now);
}

// What stands on P/active is no record (deleted, unreadable, refused): an
// active instance does not act until its own is back, and writes it again.
// For a standby, the last record's holder is still the one whose silence a
// takeover waits for.
void StandbyCoordinator::notARecord() {
  ours_ = false;
  if (role_ != Role::Active || lost_) return;
  complain("standby record", config_.instance + ": the active record was deleted or replaced by no record; written again");
  publishRecord({config_.instance, session_, epoch_, config_.priority, false, shared_});
}

// THE RULE's other half: what a record does to an active instance.
void StandbyCoordinator::onRecord(std::string_view payload, Clock::time_point now) {
  if (payload.empty()) {
    // Deleted: not an invitation.
    if (record_ && !recordGone_) {
      recordGone_ = true;
      handoverFrom_.reset();
    }
    notARecord();
    decide();
    return;
  }
  const auto j = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
  Record r;
  const auto inst = j.is_object() ? j.find("instance") : j.end();
  const auto session = whole(j, "session"), epoch = whole(j, "epoch");
  if (!j.is_object() || inst == j.end() || !inst->is_string() || !session || !epoch) {
    notARecord();
    return;
  }
  r.instance = inst->get<std::string>();
  r.session = *session;
  r.epoch = *epoch;
  if (const auto it = j.find("priority"); it != j.end() && it->is_number_integer()) r.priority = it->get<int>();
  if (const auto it = j.find("handover"); it != j.end() && it->is_boolean()) r.handover = it->get<bool>();
  r.shared = whole(j, "shared");
  if (!sane(r.epoch, "a record of " + shown(r.instance))) {
    notARecord();
    return;
  }
  const std::uint64_t highestBefore = highest_;
  const bool named = r.instance == config_.instance && r.session == session_;
  // The other's value, for when this one takes over (a handover that
  // names this one carries it too).
  if (r.shared && (!named || r.handover)) shared_ = r.shared;
  if (r.epoch > highest_) highest_ = r.epoch;
  const std::optional<Record> before = record_;
  if (!record_ || recordGone_ || record_->session != r.session || record_->epoch != r.epoch || record_->instance != r.instance)
    recordAt_ = now;
  record_ = r;
  recordGone_ = false;
  ours_ = names(r);
  if (lost_ || role_ == Role::Leaving) return;
  // A claim of another that beats ours: a newer epoch, or at ours a better instance.
  const bool beaten = !named && (r.epoch > epoch_ || (r.epoch == epoch_ && better(r.priority, r.instance, config_.priority,
                                                                                  config_.instance)));
  switch (role_) {
    case Role::Active:
      if (ours_) {
        ownHeard_ = true;
        return;
      }
      // Heard before our own record came back, and not better than ours:
      // stored before it, and ours replaces it.
      if (!ownHeard_ && !beaten) return;
      lose(named ? "a record of this instance's session at epoch " + std::to_string(r.epoch) + ", not its own"
                 : shown(r.instance) + "'s record at epoch " + std::to_string(r.epoch) + (r.handover ? " (a handover)" : "") +
                       " names another instance");
      return;
    case Role::Claiming:
      if (beaten) {
        role_ = Role::Standby;
        publishMember();
        say(config_.instance + ": standing by in group " + config_.group + ": " + shown(r.instance) + " claimed epoch " +
            std::to_string(r.epoch) + " first");
      }
      return;
    case Role::Starting:
    case Role::Standby:
      handoverFrom_.reset();
      // A handover naming this instance, at an epoch above any seen: taken
      // once the instance that held the role has let go (decide()).
      if (named && r.handover && r.epoch > highestBefore) handoverFrom_ = before.value_or(Record{});
      decide();
      return;
    case Role::Leaving:
      return;
  }
}

void StandbyCoordinator::decide() {
  if (lost_ || role_ == Role::Leaving) return;
  const auto now = loop_.now();
  switch (role_) {
    case Role::Active:
      // Another's record ends it (onRecord); a preferred instance that takes
      // the role back is handed over to as at a planned stop, by the caller.
      return;
    case Role::Claiming:
      if (now - claimedAt_ >= times_.settle) becomeActive("no better claim in " + seconds(times_.settle));
      return;
    case Role::Starting:
      if (now - startedAt_ < times_.startup) return;
      role_ = Role::Standby;
      publishMember();
      if (const auto peer = activePeer())
        say(config_.instance + ": standing by in group " + config_.group + ": " + shown(peer->instance) +
            " is active at epoch " + std::to_string(record_->epoch));
      [[fallthrough]];
    case Role::Standby:
      break;
    case Role::Leaving:
      return;
  }
  const bool heard = echo_ && now - *echo_ < times_.lease;
  if (!heard) return;  // nothing is claimed or taken while the broker does not hear us
  if (handoverFrom_) {
    std::string how;
    if (!letGo(*handoverFrom_, now, how)) return;
    const std::string from = handoverFrom_->instance.empty() ? "no instance" : shown(handoverFrom_->instance);
    handoverFrom_.reset();
    epoch_ = record_->epoch;
    becomeActive("handed over by " + from + " (" + how + ")");
    return;
  }
  std::string why = "no active record";
  if (record_) {
    // The last record's holder (also when the record was deleted) gets the
    // takeover time from the last word of it.
    if (now - holderHeard() < times_.takeover) return;
    why = silence(record_->instance, now);
    if (recordGone_) why += ", its record deleted";
  }
  // An instance that says it is active and beats is not claimed over, even
  // with no record of it.
  for (const auto& [name, m] : members_)
    if (m.role == "active" && alive(name, now, times_.takeover)) return;
  // No active: the best instance that beats claims; or this one, when the
  // record names it (the others wait for it as its holder).
  const bool named = record_ && record_->instance == config_.instance && record_->session == session_;
  if (!named)
    for (const auto& [name, m] : members_)
      if (alive(name, now, times_.takeover) && (m.role == "standby" || m.role == "starting" || m.role == "claiming") &&
          better(m.priority, name, config_.priority, config_.instance))
        return;
  claim(why);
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

void StandbyCoordinator::claim(const std::string& why) {
  const std::uint64_t top = std::max(highest_, record_ ? record_->epoch : 0);
  if (top == std::numeric_limits<std::uint64_t>::max()) {
    complain("standby epoch", "cannot claim: the epochs are used up");
    return;
  }
  epoch_ = top + 1;
  highest_ = epoch_;
  role_ = Role::Claiming;
  claimedAt_ = loop_.now();
  publishRecord({config_.instance, session_, epoch_, config_.priority, false, shared_});
  publishMember();
  say(config_.instance + ": claiming epoch " + std::to_string(epoch_) + " in group " + config_.group + ": " + why);
}

void StandbyCoordinator::becomeActive(const std::string& why) {
  role_ = Role::Active;
  ++takeovers_;
  // Acting while the last record heard is ours; what comes before our
  // record comes back was stored before it.
  ours_ = record_ && !recordGone_ && names(*record_);
  ownHeard_ = false;
  // Ours in the retained record too, whatever claim reached the broker last.
  publishRecord({config_.instance, session_, epoch_, config_.priority, false, shared_});
  publishMember();
  say(config_.instance + ": active in group " + config_.group + " at epoch " + std::to_string(epoch_) + ", " + why);
  if (onActive) onActive(epoch_);
  offerBack();
}

void StandbyCoordinator::lose(const std::string& why) {
  lost_ = true;
  const std::string line = config_.instance + ": no longer the active instance of group " + config_.group + " (epoch " +
                           std::to_string(epoch_) + "): " + why;
  if (onLost)
    onLost(line);  // its one line is the caller's
  else
    say(line);
}

bool StandbyCoordinator::handOver(const std::function<void()>& stopActing) {
  if (role_ != Role::Active || lost_) return false;
  const auto now = loop_.now();
  // The best standby that beats now (within a few beats) and is not leaving.
  const std::pair<const std::string, Member>* next = nullptr;
  for (const auto& entry : members_) {
    const auto& [name, m] = entry;
    if (m.role != "standby" || m.presenceSession == 0 || m.beatSession != m.presenceSession || !alive(name, now, times_.beat * 4))
      continue;
    if (!next || better(m.priority, name, next->second.priority, next->first)) next = &entry;
  }
  const std::uint64_t top = std::max(highest_, epoch_);
  if (!next || top == std::numeric_limits<std::uint64_t>::max()) return false;
  role_ = Role::Leaving;
  stopActing();  // no device connection of ours is left when the successor starts
  publishRecord({next->first, next->second.presenceSession, top + 1, next->second.priority, true, shared_});
  say(config_.instance + ": handed over to " + shown(next->first) + " in group " + config_.group + " at epoch " +
      std::to_string(top + 1));
  return true;
}

void StandbyCoordinator::offerBack() {
  if (!onPreferred) return;
  if (const auto name = preferred()) onPreferred(*name);
}

std::optional<std::string> StandbyCoordinator::preferred() const {
  if (role_ != Role::Active || lost_) return std::nullopt;
  const auto now = loop_.now();
  for (const auto& [name, m] : members_)
    if (m.preempt && m.role == "standby" && alive(name, now, times_.beat * 4) &&
        better(m.priority, name, config_.priority, config_.instance))
      return name;
  return std::nullopt;
}

void StandbyCoordinator::leave(std::chrono::milliseconds limit, bool clearRecord) {
  role_ = Role::Leaving;  // what comes back meanwhile (our own deletion) changes nothing
  if (clearRecord) broker_.publish(prefix_ + "/active", "", true, 1);
  broker_.finish(prefix_ + "/member/" + config_.instance, "", limit);
}

std::uint64_t StandbyCoordinator::epochInForce() const {
  if (role_ == Role::Active && !lost_) return epoch_;
  return record_ ? record_->epoch : 0;
}

std::optional<StandbyCoordinator::Peer> StandbyCoordinator::activePeer() const {
  if (!record_ || record_->instance == config_.instance || loop_.now() - holderHeard() >= times_.takeover) return std::nullopt;
  Peer p{record_->instance, ""};
  if (const auto it = members_.find(record_->instance); it != members_.end() && it->second.presenceSession == record_->session)
    p.pageUrl = it->second.pageUrl;
  return p;
}

void StandbyCoordinator::metrics(std::vector<MetricFamily>& out) const {
  out.push_back({"ostrak_standby_active", "gauge", "1 while this instance is the active one of its group, else 0.",
                 {{"", role_ == Role::Active && !lost_ ? "1" : "0"}}});
  out.push_back({"ostrak_standby_epoch", "gauge",
                 "The epoch in force: this instance's while it is active, else that of the active record it heard (0: none).",
                 {{"", std::to_string(epochInForce())}}});
  out.push_back({"ostrak_standby_takeovers_total", "counter", "Times this instance became the active one.",
                 {{"", std::to_string(takeovers_)}}});
  out.push_back({"ostrak_standby_refused_messages_total", "counter",
                 "Messages on the group's topics refused unread or ignored: too large, an epoch far beyond the "
                 "highest seen, or one instance too many.",
                 {{"", std::to_string(refused_)}}});
}

std::string StandbyCoordinator::notReady() const {
  if (role_ == Role::Active && !lost_) return "";
  std::string out = "standby";
  if (const auto peer = activePeer()) {
    out += "\nactive: " + shown(peer->instance);
    if (!peer->pageUrl.empty()) out += "\npage: " + peer->pageUrl;
  }
  return out;
}

}  // namespace ostrak::bridge
