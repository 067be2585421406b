/*
 * Turns the plant's events into Sparkplug births, data and deaths on one broker connection, and
 * the broker's commands into plant commands. The constructor hooks into broker and plant;
 * onConnected() opens a session and birth() publishes the node, after which `live_` lets device
 * messages through. Device births, and data that finds no room, wait in `later_`, which pump()
 * empties when the broker calls onRoom; other changes go straight from changed() to deviceData().
 * Incoming messages pass onMessage(), which sorts them into host state, node commands and device
 * commands. `memory_` ties the paths together: it says whether a device is born, what hosts last
 * saw of it and which aliases it has.
 */
#include "sparkplug/face.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "text.h"

namespace ostrak::bridge {

using namespace sparkplug;
using std::chrono::milliseconds;

namespace {

constexpr std::string_view kNamespace = "spBv1.0";
// A command payload longer than this is refused unread.
constexpr std::size_t kMaxCommandPayload = 16 << 10;
// Rebirth requests are answered at most once a second (the rest are one
// rebirth at the end of that second).
constexpr milliseconds kRebirthEvery{1000};
// Node metrics' aliases (a device's are its number times 32 and up).
// Node Control/Rebirth and bdSeq have none: a host asks for a rebirth by
// name, knowing no alias (and some hosts refuse an alias on bdSeq).
constexpr std::uint64_t kAliasVersion = 2, kAliasDevices = 3;
constexpr std::string_view kNodeRebirth = "Node Control/Rebirth";

// The wall clock, since these times go out in payloads as Unix ms. The rebirth limits use
// loop_.now() instead, which a change of the system time does not move.
std::uint64_t nowMs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// When the device's values were last read (Unix ms), else `otherwise`.
std::uint64_t readMs(const PlantDevice& d, std::uint64_t otherwise) {
  const auto t = d.lastRead();
  return t ? static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(t->time_since_epoch()).count())
           : otherwise;
}

// Used for births, where a metric needs its name; data metrics are built without one. An empty
// Value stays empty here, and the caller sets isNull where that is meant.
Metric metric(std::string_view name, std::optional<std::uint64_t> alias, DataType type, Value v, std::uint64_t at) {
  Metric m;
  m.name = std::string(name);
  m.alias = alias;
  m.timestamp = at;
  m.datatype = static_cast<std::uint32_t>(type);
  m.value = std::move(v);
  return m;
}

// Indexed by Message in the order of the enum: metrics() walks every number below kCount, so a new
// message type needs its name here at the same place.
const char* const kMessageNames[] = {"NBIRTH", "NDEATH", "NDATA", "DBIRTH", "DDATA", "DDEATH"};
// Indexed by Result in the same way.
const char* const kResultNames[] = {"done", "failed", "offline", "refused", "retained"};

}  // namespace

// ---- the face -------------------------------------------------------------------------

SparkplugFace::SparkplugFace(EventLoop& loop, Plant& plant, Broker& broker, const SparkplugConfig& config,
                             BdSeqFile bdSeq, LogLimiter& log)
    : loop_(loop), plant_(plant), broker_(broker), config_(config), bdSeqFile_(std::move(bdSeq)), log_(log),
      later_(broker) {
  // A device metric's alias is the device's number times kAliasesADevice plus its row in
  // deviceMetrics(). Were there more rows than aliases, one device's last rows would share aliases
  // with the next device's first.
  static_assert(kAliasesADevice > 19);
  std::string note;
  // The number from the file is the one the first connection will use; onConnected() then stores
  // the one after it.
  nextBdSeq_ = bdSeqFile_.load(note);
  bdSeq_ = nextBdSeq_;
  if (!note.empty()) log_.say("Sparkplug: " + note);
  // MQTT carries the will in the CONNECT itself, so it must be in place before the broker starts.
  broker_.setWill({topic("NDEATH"), encode(ndeath(nextBdSeq_)), false, 1});
  broker_.onConnected = [this] { onConnected(); };
  broker_.onRoom = [this] { pump(); };
  broker_.onMessage = [this](std::string_view t, std::string_view p, bool r) { onMessage(t, p, r); };
  plant_.listen(*this);
  plant_.report(*this);
}

// The timers and the broker's callbacks hold `this`; one left behind would run on a destroyed
// object.
SparkplugFace::~SparkplugFace() {
  loop_.cancel(rebirthLater_);
  for (auto& [id, m] : memory_) loop_.cancel(m.rebirthLater);
  loop_.cancel(devicesLater_);
  broker_.onConnected = nullptr;
  broker_.onRoom = nullptr;
  broker_.onMessage = nullptr;
}

// With group "plant1", node "edge7" and type "NBIRTH" this gives spBv1.0/plant1/NBIRTH/edge7;
// deviceTopic() adds the device's id as one more level.
std::string SparkplugFace::topic(std::string_view type) const {
  return std::string(kNamespace) + "/" + config_.groupId + "/" + std::string(type) + "/" + config_.edgeNodeId;
}

std::string SparkplugFace::deviceTopic(std::string_view type, std::string_view id) const {
  return topic(type) + "/" + std::string(id);
}

// The bdSeq is what lets a host match a death to the NBIRTH of the same session, so the caller
// must pass that session's number. A node's death carries no seq. In a will the timestamp is when
// the will was made, not when the node died.
Payload SparkplugFace::ndeath(std::uint8_t bdSeq) const {
  Payload p;
  p.timestamp = nowMs();
  p.metrics.push_back(metric("bdSeq", std::nullopt, DataType::Int64, LongValue{bdSeq}, *p.timestamp));
  return p;
}

// Steps first, then returns: birth() sets seq_ to 0 for the NBIRTH, so the next message gets 1.
// After 255 the cast gives 0.
std::uint64_t SparkplugFace::nextSeq() { return seq_ = static_cast<std::uint8_t>(seq_ + 1); }

// Only a message the broker took is counted. On false, birth(), deviceBirth() and deviceData()
// return before they record it as published.
bool SparkplugFace::send(const std::string& t, const Payload& p, Message type, int qos) {
  if (!broker_.publish(t, encode(p), false, qos)) return false;
  ++messages_[static_cast<std::size_t>(type)];
  return true;
}

// ---- the session ----------------------------------------------------------------------

void SparkplugFace::continueFrom(std::uint8_t last) {
  // After 255 comes 0. The constructor has already made a will from the number in the file, so the
  // will must be made again here, and the file is brought into line for the next run.
  nextBdSeq_ = static_cast<std::uint8_t>(last + 1);
  bdSeq_ = nextBdSeq_;
  if (std::string error; !bdSeqFile_.save(nextBdSeq_, error)) log_.limited("sparkplug bdseq", "Sparkplug: " + error);
  broker_.setWill({topic("NDEATH"), encode(ndeath(nextBdSeq_)), false, 1});
}

void SparkplugFace::onConnected() {
  // This connection's will holds nextBdSeq_; the next one's one more.
  bdSeq_ = nextBdSeq_;
  // With 7 in the file, the first connection's will holds 7. Here bdSeq_ becomes 7 for the NBIRTH,
  // and 8 goes to the file and into the will. The new will touches only the next connection, as a
  // broker keeps the will it got at the connect.
  nextBdSeq_ = static_cast<std::uint8_t>(bdSeq_ + 1);
  // Saved before the birth, so that a run ending in mid-session does not use its bdSeq again. A
  // failed save is only logged; the session goes on with the number in memory.
  if (std::string error; !bdSeqFile_.save(nextBdSeq_, error)) log_.limited("sparkplug bdseq", "Sparkplug: " + error);
  broker_.setWill({topic("NDEATH"), encode(ndeath(nextBdSeq_)), false, 1});
  if (onSession) onSession(bdSeq_);
  live_ = false;
  hostOnline_.reset();
  // In a new session no device has been born yet, and held-back changes need no sending: each
  // birth carries the current values.
  for (auto& [id, m] : memory_) {
    m.born = false;
    m.pending = {};
  }
  later_.clear();
  // The subscriptions come before the birth, since a host may send a command as soon as it sees
  // the NBIRTH.
  broker_.subscribe(topic("NCMD"));
  broker_.subscribe(topic("DCMD") + "/+");
  // With a primary host the birth is left to onState(), which gets the host's STATE through this
  // subscription. Without one the node is born right away.
  if (config_.primaryHostId) {
    broker_.subscribe(std::string(kNamespace) + "/STATE/" + *config_.primaryHostId);
    log_.say("Sparkplug: connected with bdSeq " + std::to_string(bdSeq_) + "; waiting for the primary host " +
             *config_.primaryHostId + " to be online");
    return;
  }
  birth();
}

// Runs for a new session and for a rebirth alike. A rebirth keeps the bdSeq, because the MQTT
// session is the same, but starts the seq at 0 again.
void SparkplugFace::birth() {
  // This birth answers a rebirth still waiting on the timer. Any birth sets lastRebirth_, so a
  // request that comes right after the first birth of a session waits as well.
  loop_.cancel(rebirthLater_);
  rebirthLater_ = 0;
  lastRebirth_ = loop_.now();
  // An NBIRTH makes hosts start over with the whole node, so every device needs a new DBIRTH.
  // Until then changed() sends nothing for it.
  for (auto& [id, m] : memory_) {
    m.born = false;
    m.pending = {};
  }
  later_.clear();
  Payload p;
  p.timestamp = nowMs();
  const std::uint64_t at = *p.timestamp;
  p.metrics.push_back(metric("bdSeq", std::nullopt, DataType::Int64, LongValue{bdSeq_}, at));
  p.metrics.push_back(metric(kNodeRebirth, std::nullopt, DataType::Boolean, false, at));
  p.metrics.push_back(metric("Properties/Version", kAliasVersion, DataType::String, std::string(OSTRAK_VERSION), at));
  // Counts every device of the plant, offline ones too, so it can be more than the DBIRTHs that
  // follow.
  p.metrics.push_back(metric("Devices", kAliasDevices, DataType::UInt64, LongValue{plant_.devices().size()}, at));
  // Which a host may write (bdSeq is the session's, no tag: left bare).
  for (std::size_t i = 1; i < p.metrics.size(); ++i) p.metrics[i].readOnly = p.metrics[i].name != kNodeRebirth;
  seq_ = 0;
  p.seq = 0;
  if (!send(topic("NBIRTH"), p, Message::NBIRTH)) return;
  // Must be set before pump(), which hands live_ to the queue as its condition.
  live_ = true;
  log_.say("Sparkplug: born as " + topic("NBIRTH") + " with bdSeq " + std::to_string(bdSeq_));
  // Births are queued rather than sent in the loop, as the broker may not have room for them all.
  // What does not fit now goes when onRoom calls pump() again.
  for (const PlantDevice* d : plant_.devices())
    if (d->online()) later(*d, kLaterBirth);
  pump();
}

void SparkplugFace::rebirth() {
  if (!live_ || !broker_.connected()) return;
  const auto now = loop_.now();
  // With the last birth at 10.0 s, a request at 10.3 s sets the timer for 700 ms. Requests at 10.5
  // s and 10.9 s find it set and add nothing, and at 11.0 s one birth answers all three.
  if (now - lastRebirth_ < kRebirthEvery) {
    if (rebirthLater_ == 0)
      rebirthLater_ = loop_.after(std::chrono::duration_cast<milliseconds>(lastRebirth_ + kRebirthEvery - now),
                                  [this] {
                                    // Cleared first so that rebirth() can set the timer anew: the
                                    // wait was cut to whole milliseconds and may end a fraction
                                    // too early. The call also checks again that the node is still
                                    // live and connected.
                                    rebirthLater_ = 0;
                                    rebirth();
                                  });
    return;
  }
  birth();
}

void SparkplugFace::stop() {
  loop_.cancel(rebirthLater_);
  rebirthLater_ = 0;
  // A clean disconnect does not send the will: the death goes out itself.
  broker_.finish(topic("NDEATH"), encode(ndeath(bdSeq_)), milliseconds(2000), false);
  // This death does not pass through send(), so it is counted here, and only if the node had been
  // born. With live_ false, later plant events publish nothing more.
  if (live_) ++messages_[static_cast<std::size_t>(Message::NDEATH)];
  live_ = false;
}

// ---- devices --------------------------------------------------------------------------

void SparkplugFace::deviceBirth(const PlantDevice& d, Memory& m) {
  // Gives every metric its name, alias, type and current value; later data refers to the alias
  // alone, so a row left out here could not be understood afterwards. pump() calls this only for a
  // device that is online.
  Payload p;
  p.timestamp = nowMs();
  const std::uint64_t at = *p.timestamp;
  const std::uint64_t read = readMs(d, at);  // the device's values: when they were read
  const DeviceState& s = d.state();
  const auto& rows = deviceMetrics();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const DeviceMetric& r = rows[i];
    // With 32 aliases a device, row 5 of device number 3 has alias 3 * 32 + 5 = 101.
    // readDeviceWrite() gets the same number to find the row again.
    const std::uint64_t alias = m.number * kAliasesADevice + i;
    // Starts without a value and with the time of the birth. Rows read from the device get the
    // read time below; address, name and rebirth come from the bridge itself and keep this one.
    Metric x = metric(r.name, alias, r.type, {}, at);
    x.readOnly = !r.writable;
    switch (r.part) {
      case DeviceMetric::Part::Input:
        if (s.inputs[r.index]) x.value = *s.inputs[r.index];
        x.timestamp = read;
        break;
      case DeviceMetric::Part::Output:
        if (s.outputs[r.index]) x.value = *s.outputs[r.index];
        x.timestamp = read;
        break;
      case DeviceMetric::Part::Counter:
        if (s.counters[r.index]) x.value = LongValue{*s.counters[r.index]};
        x.timestamp = read;
        break;
      case DeviceMetric::Part::Address:
        x.value = d.config().host + ":" + std::to_string(d.config().port);
        break;
      case DeviceMetric::Part::Name:
        x.value = d.config().name;
        break;
      case DeviceMetric::Part::Rebirth:
        x.value = false;
        break;
    }
    // An input, output or counter that has not been read has no value. It is still declared, as
    // null, so that its alias is known when the first value comes.
    x.isNull = std::holds_alternative<std::monostate>(x.value);
    p.metrics.push_back(std::move(x));
  }
  p.seq = nextSeq();
  if (!send(deviceTopic("DBIRTH", d.id()), p, Message::DBIRTH)) return;
  // Only after the broker has taken the birth. From here on data is compared with the values just
  // sent.
  m.born = true;
  m.shown = s;
  m.pending = {};
  m.bitsRead = m.countersRead = 0;
  // Data still queued would only repeat what the birth has shown.
  later_.drop(d.id(), kLaterData);
}

void SparkplugFace::deviceData(const PlantDevice& d, Memory& m, const StateChange& change) {
  // `change` says only which parts to look at; what goes out is the difference between the state
  // now and `shown`. An input that went on and off again while waiting for room is therefore not
  // sent.
  const DeviceState& s = d.state();
  Payload p;
  p.timestamp = nowMs();
  // Each value with the time it was read, which may be before now when it
  // waited for room at the broker.
  const std::uint64_t bitsAt = m.bitsRead ? m.bitsRead : readMs(d, *p.timestamp);
  const std::uint64_t countersAt = m.countersRead ? m.countersRead : readMs(d, *p.timestamp);
  const auto& rows = deviceMetrics();
  const auto add = [&](std::size_t row, Value v) {
    // No name: the alias stands for it, as the DBIRTH declared both.
    Metric x;
    x.alias = m.number * kAliasesADevice + row;
    x.timestamp = rows[row].part == DeviceMetric::Part::Counter ? countersAt : bitsAt;
    x.datatype = static_cast<std::uint32_t>(rows[row].type);
    x.value = std::move(v);
    p.metrics.push_back(std::move(x));
  };
  const bool bits = change.bits || change.whole, counters = change.counters || change.whole;
  // A value the device does not have at the moment is passed over, not sent as null.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const DeviceMetric& r = rows[i];
    if (r.part == DeviceMetric::Part::Input && bits && s.inputs[r.index] && s.inputs[r.index] != m.shown.inputs[r.index])
      add(i, *s.inputs[r.index]);
    if (r.part == DeviceMetric::Part::Output && bits && s.outputs[r.index] &&
        s.outputs[r.index] != m.shown.outputs[r.index])
      add(i, *s.outputs[r.index]);
    if (r.part == DeviceMetric::Part::Counter && counters && s.counters[r.index] &&
        s.counters[r.index] != m.shown.counters[r.index])
      add(i, LongValue{*s.counters[r.index]});
  }
  // Returns before nextSeq(), since a number taken for a message that is not sent would look to
  // hosts like a lost message.
  if (p.metrics.empty()) return;
  p.seq = nextSeq();
  if (!send(deviceTopic("DDATA", d.id()), p, Message::DDATA)) return;
  // Only the parts looked at count as shown. If a counter went from 10 to 12 but the change named
  // bits alone, `shown` stays at 10 and the next counter change still finds the difference.
  if (bits) m.shown.inputs = s.inputs, m.shown.outputs = s.outputs, m.bitsRead = 0;
  if (counters) m.shown.counters = s.counters, m.countersRead = 0;
}

void SparkplugFace::deviceDeath(const PlantDevice& d, Memory& m) {
  // Queued work goes in any case, but a DDEATH is sent only for a device that had its DBIRTH in
  // this session. It has no metrics, yet takes a seq like any other message.
  later_.drop(d.id());
  m.pending = {};
  if (!m.born) return;
  m.born = false;
  Payload p;
  p.timestamp = nowMs();
  p.seq = nextSeq();
  send(deviceTopic("DDEATH", d.id()), p, Message::DDEATH);
}

void SparkplugFace::later(const PlantDevice& d, int what) { later_.add(d.id(), what); }

void SparkplugFace::pump() {
  // The queue holds ids, not pointers, so a device removed while it waited is noticed by the
  // lookup.
  later_.pump(
      [this](const std::string& id, int what) {
        const auto it = memory_.find(id);
        const PlantDevice* d = plant_.find(id);
        if (it == memory_.end() || !d || !d->online()) return;  // removed or gone since
        Memory& m = it->second;
        // Data for a device not yet born turns into a birth, because hosts learn the aliases from
        // it. One birth also settles any data queued with it.
        if ((what & kLaterBirth) || !m.born) {
          deviceBirth(*d, m);  // with every value as it is now
        } else if (what & kLaterData) {
          // Emptied as it is handed over, so a change that comes later starts a new set.
          deviceData(*d, m, std::exchange(m.pending, {}));
        }
      },
      [this] { return live_; });
}

void SparkplugFace::added(const PlantDevice& d) {
  // Numbers start at 1, which leaves the aliases below kAliasesADevice to the node's own metrics.
  // A device removed and added again gets a new number.
  memory_[d.id()].number = ++numbers_;
  devicesChanged();
}

void SparkplugFace::removing(const PlantDevice& d) {
  const auto it = memory_.find(d.id());
  if (it == memory_.end()) return;
  // The death needs the Memory entry, so it goes out before the erase. The timer is cancelled
  // while its id is still at hand.
  if (live_) deviceDeath(d, it->second);
  loop_.cancel(it->second.rebirthLater);
  memory_.erase(it);  // a queued id finds nothing and is passed over
  devicesChanged();
}

void SparkplugFace::devicesChanged() {
  // The node's device count, once the reload is through.
  if (!live_ || devicesLater_ != 0) return;
  // If five devices are added in one go, the first call sets this timer and the other four return.
  // The count is read when the timer runs, so one NDATA carries the final number.
  devicesLater_ = loop_.after(milliseconds(0), [this] {
    devicesLater_ = 0;
    if (!live_) return;
    Payload p;
    p.timestamp = nowMs();
    Metric x;
    x.alias = kAliasDevices;
    x.timestamp = p.timestamp;
    x.datatype = static_cast<std::uint32_t>(DataType::UInt64);
    x.value = LongValue{plant_.devices().size()};
    p.metrics.push_back(std::move(x));
    p.seq = nextSeq();
    send(topic("NDATA"), p, Message::NDATA);
  });
}

void SparkplugFace::availability(const PlantDevice& d, bool online) {
  // Nothing is lost here: birth() queues every device that is online by then.
  if (!live_) return;
  Memory& m = memory_[d.id()];
  if (online) {
    later(d, kLaterBirth);
    pump();
  } else {
    deviceDeath(d, m);
  }
}

void SparkplugFace::changed(const PlantDevice& d, const StateChange& change) {
  if (!live_) return;
  Memory& m = memory_[d.id()];
  if (!m.born) return;  // its birth, still to come, carries it
  const std::uint64_t read = readMs(d, 0);  // 0: not known yet, the time it goes out then (no clock read here)
  // Overwrites the time of an earlier change still waiting, which fits, because the values sent
  // will be the latest ones too.
  if (change.bits || change.whole) m.bitsRead = read;
  if (change.counters || change.whole) m.countersRead = read;
  // A device with queued work gets in line even if there is room now, so that data does not
  // overtake its birth. Three changes that wait together become one DDATA with the last values.
  if (broker_.full() || later_.waiting(d.id())) {
    m.pending |= change;
    later(d, kLaterData);
    return;
  }
  deviceData(d, m, change);
}

// ---- what the broker brings -----------------------------------------------------------

void SparkplugFace::refuse(std::string_view what, const std::string& why) {
  count(Result::Refused);
  log_.limited("sparkplug refused", "Sparkplug: " + escapeBytes(what, 200) + " refused: " + why);
}

void SparkplugFace::onMessage(std::string_view t, std::string_view payload, bool retained) {
  // The slash at the end of `dcmd` and the size check below mean that a device command has a
  // non-empty id: DCMD/edge7/pump1 gives "pump1".
  const std::string ncmd = topic("NCMD"), dcmd = topic("DCMD") + "/";
  // Checked before the retained flag, because a host's STATE is normally a retained message and
  // must be accepted as such.
  if (config_.primaryHostId && t == std::string(kNamespace) + "/STATE/" + *config_.primaryHostId) {
    onState(payload);
    return;
  }
  const bool node = t == ncmd, device = t.size() > dcmd.size() && t.substr(0, dcmd.size()) == dcmd;
  if (!node && !device) return;
  if (retained) {
    // A command left on the broker is never carried out.
    count(Result::Retained);
    log_.limited("sparkplug retained", "Sparkplug: a retained command on " + escapeBytes(t, 200) + " is ignored");
    return;
  }
  // Checked before anything is decoded: 16384 bytes pass, 16385 do not.
  if (payload.size() > kMaxCommandPayload) {
    refuse(t, "a payload of " + std::to_string(payload.size()) + " bytes (at most 16 KiB)");
    return;
  }
  if (node)
    onNodeCommand(payload);
  else
    onDeviceCommand(t.substr(dcmd.size()), payload);
}

void SparkplugFace::onState(std::string_view payload) {
  // {"online": bool, "timestamp": ms}; an older one than the last is stale.
  const auto doc = nlohmann::json::parse(payload, nullptr, false);
  // The order counts: the JSON value is const, and operator[] on a const object needs the key to
  // exist. A negative or fractional timestamp is not an unsigned number and is turned down.
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("online") || !doc["online"].is_boolean() ||
      !doc.contains("timestamp") || !doc["timestamp"].is_number_unsigned()) {
    log_.limited("sparkplug state", "Sparkplug: the primary host's STATE is not {\"online\": true|false, "
                                    "\"timestamp\": ms}: " + escapeBytes(payload, 200));
    return;
  }
  const bool online = doc["online"].get<bool>();
  const std::uint64_t at = doc["timestamp"].get<std::uint64_t>();
  // An equal timestamp passes. After a reconnect the broker delivers the same retained STATE
  // again, and the new session needs it to be born, while hostTimestamp_ is kept from the old one.
  if (at < hostTimestamp_) return;
  hostTimestamp_ = at;
  hostOnline_ = online;
  if (online) {
    if (!live_ && broker_.connected()) birth();
    return;
  }
  if (!live_) return;
  // The host went away: the node dies and waits for it in a new session.
  log_.say("Sparkplug: the primary host " + *config_.primaryHostId +
           " is offline; the node's death is published, and the node connects again to wait for it");
  // Carries the bdSeq of this session's NBIRTH. live_ goes false before the reconnect so that no
  // device message follows the death; onConnected() then takes the next bdSeq.
  send(topic("NDEATH"), ndeath(bdSeq_), Message::NDEATH, 1);
  live_ = false;
  broker_.reconnect();
}

void SparkplugFace::onNodeCommand(std::string_view payload) {
  std::string why;
  const auto p = decode(payload, &why);
  if (!p) return refuse("NCMD", "the payload does not decode: " + why);
  bool again = false;
  // All metrics are checked before anything happens. Several requests in one message give one
  // rebirth; false is valid and asks for nothing. The whole message counts as one command.
  for (const Metric& m : p->metrics) {
    // By its name: it has no alias.
    if (!m.name || *m.name != kNodeRebirth || m.alias)
      return refuse("NCMD", "only " + std::string(kNodeRebirth) + " can be written on the node (metric " +
                                escapeBytes(m.name.value_or(m.alias ? "alias " + std::to_string(*m.alias) : "without a name"), 100) + ")");
    if ((m.datatype && *m.datatype != static_cast<std::uint32_t>(DataType::Boolean)) || !std::holds_alternative<bool>(m.value) ||
        m.isNull)
      return refuse("NCMD", std::string(kNodeRebirth) + " takes a Boolean");
    again = again || std::get<bool>(m.value);
  }
  count(Result::Done);
  if (again) rebirth();
}

void SparkplugFace::onDeviceCommand(std::string_view id, std::string_view payload) {
  const std::string what = "DCMD for " + escapeBytes(id, 64);
  const PlantDevice* d = plant_.find(id);
  const auto mem = memory_.find(std::string(id));
  if (!d || mem == memory_.end()) return refuse(what, "no such device");
  std::string why;
  const auto p = decode(payload, &why);
  if (!p) return refuse(what, "the payload does not decode: " + why);
  // Every metric is checked before any is carried out: a message that is
  // not wholly valid writes nothing.
  auto read = readDeviceWrite(*p, mem->second.number);
  // readDeviceWrite() gives either the text of a problem or the commands to carry out.
  if (const auto* problem = std::get_if<std::string>(&read)) return refuse(what, *problem);
  const auto& [commands, again] = std::get<DeviceWrite>(read);
  // Only metrics this session declared can be written.
  if (!live_) return refuse(what, "the node is not born");
  if (!mem->second.born) return refuse(what, "the device is not born (it is offline, or its birth is still to come)");
  // A copy, as `id` is a view into the topic and the answer may come after this message is gone.
  const std::string key(id);
  for (const Command& c : commands) {
    // Each command is counted by itself: as done or failed when its answer comes, or as offline
    // below if the plant does not accept it.
    const auto accepted = plant_.command(key, c, {"sparkplug", ""}, [this, key, c](const Answer& a) {
      count(a.ok ? Result::Done : Result::Failed);
      if (!a.ok)
        log_.limited("sparkplug failed " + key, "Sparkplug: " + c.text() + " on " + key + " failed: " +
                                                    (a.timedOut ? "the device did not answer" : escapeBytes(a.error)));
    });
    if (accepted != Plant::Accepted::Yes) {
      count(Result::Offline);
      log_.limited("sparkplug offline " + key, "Sparkplug: " + c.text() + " on " + key + ": the device is offline");
    }
  }
  if (commands.empty() && !again) count(Result::Done);  // valid, and nothing asked
  if (again) {
    // The rebirth counts as a command of its own: two writes and a rebirth in one message make
    // three.
    count(Result::Done);
    deviceRebirth(key);
  }
}

void SparkplugFace::deviceRebirth(const std::string& id) {
  // Device and memory are looked up on every call, since the timer comes back with nothing but the
  // id.
  const auto mem = memory_.find(id);
  const PlantDevice* d = plant_.find(id);
  if (mem == memory_.end() || !d) return;
  Memory& m = mem->second;
  const auto now = loop_.now();
  if (now - m.lastRebirth < kRebirthEvery) {
    if (m.rebirthLater == 0)
      m.rebirthLater = loop_.after(std::chrono::duration_cast<milliseconds>(m.lastRebirth + kRebirthEvery - now), [this, id] {
        if (const auto it = memory_.find(id); it != memory_.end()) it->second.rebirthLater = 0;
        deviceRebirth(id);
      });
    return;
  }
  if (!live_ || !m.born) return;  // its birth comes with the next one anyway
  // Set only here, so unlike the node's limit this one counts answered requests, not ordinary
  // births.
  m.lastRebirth = now;
  m.born = false;  // its data waits for the birth, which carries it
  later(*d, kLaterBirth);
  pump();
}

// ---- what it tells of itself ----------------------------------------------------------

void SparkplugFace::metrics(std::vector<MetricFamily>& out) const {
  out.push_back({"ostrak_sparkplug_connected", "gauge",
                 "Whether the Sparkplug edge node's connection to the broker is up (1) or not (0).",
                 {{"", broker_.connected() ? "1" : "0"}}});
  // live_ stays true after a lost connection until the next onConnected(), so the connection is
  // asked for as well.
  out.push_back({"ostrak_sparkplug_born", "gauge",
                 "Whether the Sparkplug edge node is born (1), or dead or waiting for its primary host (0).",
                 {{"", live_ && broker_.connected() ? "1" : "0"}}});
  MetricFamily messages{"ostrak_sparkplug_messages_total", "counter", "Sparkplug messages published, by type.", {}};
  for (std::size_t i = 0; i < messages_.size(); ++i)
    messages.samples.push_back({labels({{"type", kMessageNames[i]}}), std::to_string(messages_[i])});
  out.push_back(std::move(messages));
  MetricFamily commands{"ostrak_sparkplug_commands_total", "counter",
                        "Sparkplug commands (NCMD, DCMD writes) by result.", {}};
  for (std::size_t i = 0; i < commands_.size(); ++i)
    commands.samples.push_back({labels({{"result", kResultNames[i]}}), std::to_string(commands_[i])});
  out.push_back(std::move(commands));
  out.push_back({"ostrak_sparkplug_bdseq", "gauge", "The bdSeq of the edge node's current (or last) MQTT session.",
                 {{"", std::to_string(bdSeq_)}}});
}

std::string SparkplugFace::notReady() const {
  // Waiting for the primary host is not a fault of the bridge's.
  return broker_.connected() ? std::string() : "Sparkplug: not connected to the broker";
}

std::string SparkplugFace::describe(const Config& c) {
  if (!c.sparkplug.enabled) return {};
  const SparkplugConfig& s = c.sparkplug;
  const std::string node = std::string(kNamespace) + "/" + s.groupId + "/";
  return "Sparkplug B edge node " + s.groupId + "/" + s.edgeNodeId + " as client " + c.mqtt.clientId +
         "-spb: births, data and deaths on " + node + "{NBIRTH,NDATA,NDEATH}/" + s.edgeNodeId + " and " + node +
         "{DBIRTH,DDATA,DDEATH}/" + s.edgeNodeId + "/<device>, commands on " + node + "NCMD/" + s.edgeNodeId + " and " +
         node + "DCMD/" + s.edgeNodeId + "/<device>" +
         (s.primaryHostId ? ", born once " + std::string(kNamespace) + "/STATE/" + *s.primaryHostId + " says online"
                          : "") +
         "\n";
}

std::string SparkplugFace::describeDevice(const Config& c, const DeviceConfig& d) {
  if (!c.sparkplug.enabled) return {};
  // This list is written out by hand and must be kept in step with deviceMetrics().
  return "  Sparkplug device " + std::string(kNamespace) + "/" + c.sparkplug.groupId + "/DBIRTH/" +
         c.sparkplug.edgeNodeId + "/" + d.id + ": Inputs/0-1, Outputs/0-1 (writable), Counters/0-11 (0 clears)\n";
}

}  // namespace ostrak::bridge
