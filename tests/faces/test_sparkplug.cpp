// The Sparkplug B edge node without a broker: the payload codec against
// literal wire bytes and broken input, and the face over the plant core and
// the simulator against a fake broker (births, data, deaths, seq, bdSeq,
// pacing, what a command may write).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <unistd.h>

#include "config/config.h"
#include "event_loop.h"
#include "fake_broker.h"
#include "plant_rig.h"
#include "core/log_limiter.h"
#include "core/plant.h"
#include "run_until.h"
#include "sim_process.h"
#include "sparkplug/face.h"
#include "sparkplug/payload.h"

using namespace ostrak;
using namespace ostrak::bridge;
using namespace ostrak::bridge::sparkplug;
using namespace std::chrono_literals;

namespace {

std::string hex(const std::string& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (const char ch : b) {
    const auto c = static_cast<unsigned char>(ch);
    out += {d[c >> 4], d[c & 15]};
  }
  return out;
}

std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

}  // namespace

TEST(SparkplugPayload, EncodesTheWireBytesOfTheStandard) {
  // Each payload against its bytes as protobuf lays them out: key (field
  // number << 3 | wire type), varints little end first, lengths before
  // texts and nested metrics.
  Payload birth;
  birth.timestamp = 1700000000000;
  Metric bd;
  bd.name = "bdSeq";
  bd.timestamp = 1;
  bd.datatype = 4;
  bd.value = LongValue{255};
  birth.metrics.push_back(bd);
  birth.seq = 0;
  Metric counter;
  counter.alias = 300;
  counter.datatype = 7;
  counter.value = IntValue{4294967295u};
  Metric flag;
  flag.alias = 35;
  flag.datatype = 11;
  flag.value = true;
  Metric unknown;
  unknown.name = "Inputs/0";
  unknown.datatype = 11;
  unknown.isNull = true;
  Payload data;
  data.metrics = {counter, flag, unknown};
  data.seq = 255;
  Metric writable;  // a birth's: may be written
  writable.alias = 2;
  writable.datatype = 11;
  writable.value = true;
  writable.readOnly = false;
  Payload born;
  born.metrics = {writable};
  const struct {
    Payload p;
    std::string bytes;
  } cases[] = {
      // timestamp 1700000000000, metric {name "bdSeq", timestamp 1, datatype 4, long_value 255}, seq 0
      {birth, "0880d095ffbc31" "120e" "0a056264536571" "1801" "2004" "58ff01" "1800"},
      // three metrics: {alias 300, datatype 7, int_value 2^32-1}, {alias 35, datatype 11, boolean true},
      // {name "Inputs/0", datatype 11, is_null}; seq 255
      {data, "120b" "10ac02" "2007" "50ffffffff0f" "1206" "1023" "200b" "7001" "120e" "0a08496e707574732f30" "200b"
             "3801" "18ff01"},
      // {alias 2, datatype 11, properties {keys ["readOnly"], values [{type 11, boolean_value false}]}, boolean true}
      {born, "1218" "1002" "200b" "4a10" "0a08726561644f6e6c79" "1204" "080b" "3800" "7001"},
      {Payload{}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(encode(c.p)), c.bytes);
    const auto back = decode(unhex(c.bytes));
    ASSERT_TRUE(back) << c.bytes;
    EXPECT_EQ(*back, c.p) << c.bytes;
  }
}

TEST(SparkplugPayload, ReadsWhatAHostSendsAndRefusesWhatBreaksTheFormat) {
  // A host's DCMD with fields the bridge does not use (uuid, is_transient,
  // metadata) and a value as a float: read, the rest passed over.
  // (The bytes as python3-protobuf wrote them.)
  const auto p = decode(unhex("1213" "0a094f7574707574732f30" "200b" "3001" "4200" "7001" "1205" "65cdcc4c3e" "2203616263"));
  ASSERT_TRUE(p);
  ASSERT_EQ(p->metrics.size(), 2u);
  EXPECT_EQ(p->metrics[0].name, "Outputs/0");
  EXPECT_EQ(p->metrics[0].value, Value(true));
  EXPECT_EQ(p->metrics[1].value, Value(OtherValue{12}));

  std::string many;
  for (int i = 0; i < 257; ++i) many += "1200";
  const struct {
    const char* what;
    std::string bytes;
  } broken[] = {
      {"a varint without its end", unhex("08ff")},
      {"a varint past 64 bits", unhex("08ffffffffffffffffff02")},
      {"a length past the end", unhex("1205" "0a01")},
      // Within the whole buffer (7 bytes) but past what is left after the
      // timestamp (3): a reader that compared with the whole would read on.
      {"a length past what is left, not past the whole", unhex("0801" "1205" "0a0141")},
      {"a metric's name past its metric", unhex("1203" "0a0541")},
      {"a group (wire type 3)", unhex("0b")},
      {"field number 0", unhex("0001")},
      {"a metric that is not length-delimited", unhex("1001")},
      {"a name that is a varint", unhex("1202" "0801")},
      {"a fixed64 cut short", unhex("1203" "690000")},
      {"more than 256 metrics", unhex(many)},
      {"a text over 1024 bytes", unhex("128a08" "0a8708") + std::string(1031, 'x')},
      // int_value is a uint32: 2^32 would be read as 0 (a counter's clear).
      {"an int_value of 2^32", unhex("1206" "508080808010")},
      // Properties: a value's length past its set, a key without a value.
      {"a property value past its set", unhex("1206" "4a04" "1205" "0801")},
      {"a property key without its value", unhex("120c" "4a0a" "0a08726561644f6e6c79")},
      {"properties that are a varint", unhex("1202" "4801")},
  };
  for (const auto& b : broken) {
    std::string why;
    EXPECT_FALSE(decode(b.bytes, &why)) << b.what;
    EXPECT_FALSE(why.empty()) << b.what;
  }
}

namespace {

using test::runFor;
using test::runUntil;

std::string stateDir() {
  const auto d = std::filesystem::temp_directory_path() / ("ostrak-spb-" + std::to_string(::getpid()) + "-" +
                                                            std::to_string(std::rand()));
  std::filesystem::create_directories(d);
  return d.string();
}

// A plant of the simulator's devices with the edge node over it.
struct Rig : PlantRig {
  std::string dir;
  SparkplugFace face;
  Rig(const std::vector<std::uint16_t>& ports, int counterMs = 60000, std::string directory = stateDir())
      : PlantRig(toml(counterMs), ports), dir(std::move(directory)),
        face(loop, plant, broker, config.sparkplug, BdSeqFile(dir), log) {}
  static std::string toml(int counterMs) {
    // A patient timeout and several misses before offline: on a busy
    // machine a slow answer must not take a device away mid-test (a
    // killed simulator still does at once: its connection ends).
    return "[polling]\ninterval_ms = 100\ntimeout_ms = 3000\noffline_after = 5\ncounter_interval_ms = " +
           std::to_string(counterMs) + "\n[sparkplug]\ngroup_id = \"g\"\nedge_node_id = \"e\"\n";
  }
  // The messages sent on topics that start with `prefix`, decoded.
  std::vector<std::pair<std::string, Payload>> sent(const std::string& prefix = "spBv1.0/") const {
    std::vector<std::pair<std::string, Payload>> out;
    for (const auto& m : broker.sent)
      if (m.topic.rfind(prefix, 0) == 0) {
        auto p = decode(m.payload);
        EXPECT_TRUE(p) << m.topic;
        out.emplace_back(m.topic, p.value_or(Payload{}));
      }
    return out;
  }
  bool sentOn(const std::string& topic) {
    return runUntil(loop, [&] { return !sent(topic).empty(); });
  }
  void command(const std::string& device, const std::vector<Metric>& metrics, bool retained = false) {
    Payload p;
    p.timestamp = 1;
    p.metrics = metrics;
    broker.deliver("spBv1.0/g/DCMD/e/" + device, encode(p), retained);
  }
};

std::optional<std::int64_t> bdSeqOf(const Payload& p) {
  for (const auto& m : p.metrics)
    if (m.name == "bdSeq")
      if (const auto* l = std::get_if<LongValue>(&m.value)) return static_cast<std::int64_t>(l->v);
  return std::nullopt;
}

Metric named(const std::string& name, std::uint32_t type, Value v) {
  Metric m;
  m.name = name;
  m.datatype = type;
  m.value = std::move(v);
  return m;
}

}  // namespace

TEST(SparkplugFace, ASessionIsABirthDataAndDeathsInSequenceWithItsBdSeqKept) {
  test::SimProcess sim;
  Rig r({sim.port()});
  { std::ofstream(r.dir + "/sparkplug-bdseq") << "255\n"; }
  // The first will is read from the state directory... (a Rig made before
  // the file existed read 0; a second face reads 255.)
  FakeBroker other;
  SparkplugFace second(r.loop, r.plant, other, r.config.sparkplug, BdSeqFile(r.dir), r.log);
  ASSERT_EQ(other.wills.size(), 1u);
  EXPECT_EQ(other.wills[0].topic, "spBv1.0/g/NDEATH/e");
  EXPECT_FALSE(other.wills[0].retain);
  EXPECT_EQ(other.wills[0].qos, 1);
  EXPECT_EQ(bdSeqOf(*decode(other.wills[0].payload)), 255);
  // ... and the connect that used it stores the next (255 + 1 wraps to 0).
  other.connect();
  std::ifstream in(r.dir + "/sparkplug-bdseq");
  int stored = -1;
  in >> stored;
  EXPECT_EQ(stored, 0);
  ASSERT_EQ(other.wills.size(), 2u);
  EXPECT_EQ(bdSeqOf(*decode(other.wills[1].payload)), 0);
  ASSERT_FALSE(other.sent.empty());
  EXPECT_EQ(other.sent[0].topic, "spBv1.0/g/NBIRTH/e");
  EXPECT_EQ(bdSeqOf(*decode(other.sent[0].payload)), 255);

  r.plant.start(r.config.devices);
  r.broker.connect();
  EXPECT_NE(std::find(r.broker.subscribed.begin(), r.broker.subscribed.end(), "spBv1.0/g/NCMD/e"), r.broker.subscribed.end());
  EXPECT_NE(std::find(r.broker.subscribed.begin(), r.broker.subscribed.end(), "spBv1.0/g/DCMD/e/+"), r.broker.subscribed.end());
  ASSERT_TRUE(r.sentOn("spBv1.0/g/DBIRTH/e/dev0"));
  auto s = r.sent();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].first, "spBv1.0/g/NBIRTH/e");
  EXPECT_EQ(s[0].second.seq, 0u);
  EXPECT_FALSE(r.broker.sent[0].retain);
  EXPECT_EQ(r.broker.sent[0].qos, 0);
  const Payload& birth = s[1].second;
  EXPECT_EQ(birth.seq, 1u);
  ASSERT_EQ(birth.metrics.size(), SparkplugFace::deviceMetrics().size());
  std::map<std::string, std::uint64_t> alias;
  for (const auto& m : birth.metrics) {
    ASSERT_TRUE(m.name && m.alias && m.timestamp && m.datatype) << m.name.value_or("?");
    alias[*m.name] = *m.alias;
  }
  EXPECT_EQ(birth.metrics[2].name, "Outputs/0");
  EXPECT_EQ(birth.metrics[2].value, Value(false));
  EXPECT_EQ(birth.metrics[4].value, Value(LongValue{0}));
  EXPECT_EQ(birth.metrics[4].datatype, 8u) << "a counter is a UInt64 in long_value";
  // The node's birth: Node Control/Rebirth and bdSeq without an alias, the
  // device count a UInt64 in long_value.
  for (const auto& m : s[0].second.metrics) {
    if (m.name == "Node Control/Rebirth" || m.name == "bdSeq") {
      EXPECT_FALSE(m.alias) << *m.name;
    }
    if (m.name == "Devices") {
      EXPECT_EQ(m.datatype, 8u);
      EXPECT_EQ(m.value, Value(LongValue{1}));
    }
  }
  EXPECT_EQ(birth.metrics[16].value, Value(std::string("127.0.0.1:") + std::to_string(sim.port())));

  // Ticks with nothing new send nothing; an input sends only that input (and
  // the counter it counted waits for the counters' turn), by alias.
  runFor(r.loop, 400ms);
  EXPECT_EQ(r.sent().size(), 2u);
  sim.command("set 1 1");
  ASSERT_TRUE(r.sentOn("spBv1.0/g/DDATA/e/dev0"));
  s = r.sent();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[2].second.seq, 2u);
  ASSERT_EQ(s[2].second.metrics.size(), 1u);
  const Metric& in1 = s[2].second.metrics[0];
  EXPECT_FALSE(in1.name);
  EXPECT_EQ(in1.alias, alias["Inputs/1"]);
  EXPECT_EQ(in1.value, Value(true));
  EXPECT_TRUE(in1.timestamp);

  // A rebirth: NBIRTH seq 0 with the same bdSeq, then the device again.
  // At most one a second: the first of a burst at once (the last birth is
  // more than a second old), the rest of it one more a second later.
  runFor(r.loop, 1100ms);
  Payload rebirth;
  rebirth.metrics.push_back(named("Node Control/Rebirth", 11, true));
  for (int i = 0; i < 3; ++i) r.broker.deliver("spBv1.0/g/NCMD/e", encode(rebirth), false);
  s = r.sent();
  ASSERT_EQ(s.size(), 5u);
  ASSERT_TRUE(runUntil(r.loop, [&] { return r.sent().size() >= 7; }));
  runFor(r.loop, 1200ms);
  s = r.sent();
  ASSERT_EQ(s.size(), 7u);
  for (const std::size_t at : {3u, 5u}) {
    EXPECT_EQ(s[at].first, "spBv1.0/g/NBIRTH/e");
    EXPECT_EQ(s[at].second.seq, 0u);
    EXPECT_EQ(bdSeqOf(s[at].second), bdSeqOf(s[0].second));
    EXPECT_EQ(s[at + 1].first, "spBv1.0/g/DBIRTH/e/dev0");
    EXPECT_EQ(s[at + 1].second.seq, 1u);
  }

  // The device goes away: its death, in sequence; a clean stop: the node's
  // death with the session's bdSeq, not retained.
  sim.kill();
  ASSERT_TRUE(r.sentOn("spBv1.0/g/DDEATH/e/dev0"));
  s = r.sent();
  EXPECT_EQ(s.back().second.seq, 2u);
  // A write to a device that is not born is refused; the three rebirth
  // requests were carried out (as one).
  r.command("dev0", {named("Outputs/0", 11, true)});
  std::vector<MetricFamily> m;
  r.face.metrics(m);
  for (const auto& f : m) {
    if (f.name != "ostrak_sparkplug_commands_total") continue;
    for (const auto& [labels, v] : f.samples)
      EXPECT_EQ(v, labels == "result=\"refused\"" ? "1" : labels == "result=\"done\"" ? "3" : "0") << labels;
  }
  r.face.stop();
  ASSERT_EQ(r.broker.sent.back().topic, "spBv1.0/g/NDEATH/e");
  EXPECT_FALSE(r.broker.sent.back().retain);
  EXPECT_EQ(bdSeqOf(*decode(r.broker.sent.back().payload)), bdSeqOf(s[0].second));
  EXPECT_FALSE(decode(r.broker.sent.back().payload)->seq);
  r.plant.stop();
}

TEST(SparkplugFace, BirthsWaitForRoomAtTheBroker) {
  test::SimProcess sim({"--listen", "127.0.0.1:0", "--devices", "3", "--quiet"});
  Rig r(sim.ports(3));
  r.plant.start(r.config.devices);
  ASSERT_TRUE(runUntil(r.loop, [&] {
    return std::all_of(r.plant.devices().begin(), r.plant.devices().end(), [](auto* d) { return d->online(); });
  }));
  r.broker.isFull = true;
  r.broker.connect();
  // The node is born; its devices wait for room, and then each comes once,
  // in sequence.
  runFor(r.loop, 300ms);
  ASSERT_EQ(r.sent().size(), 1u);
  r.broker.room();
  const auto s = r.sent();
  ASSERT_EQ(s.size(), 4u);
  std::set<std::string> born;
  for (std::size_t i = 1; i < s.size(); ++i) {
    EXPECT_EQ(s[i].second.seq, i);
    born.insert(s[i].first);
  }
  EXPECT_EQ(born.size(), 3u);

  // A reload removes dev2: its death, then the node's device count; added
  // again, it is born with aliases of its own.
  auto fewer = r.config.devices;
  fewer.pop_back();
  r.plant.reload(r.config.polling, fewer);
  runFor(r.loop, 100ms);
  auto after = r.sent();
  ASSERT_EQ(after.size(), 6u);
  EXPECT_EQ(after[4].first, "spBv1.0/g/DDEATH/e/dev2");
  EXPECT_EQ(after[4].second.seq, 4u);
  EXPECT_EQ(after[5].first, "spBv1.0/g/NDATA/e");
  EXPECT_EQ(after[5].second.seq, 5u);
  ASSERT_EQ(after[5].second.metrics.size(), 1u);
  EXPECT_EQ(after[5].second.metrics[0].value, Value(LongValue{2}));
  r.plant.reload(r.config.polling, r.config.devices);
  ASSERT_TRUE(runUntil(r.loop, [&] { return r.sent("spBv1.0/g/DBIRTH/e/dev2").size() == 2; }));
  std::set<std::uint64_t> aliases;
  for (const auto& [t, p] : r.sent("spBv1.0/g/DBIRTH/e/"))
    for (const auto& m : p.metrics) aliases.insert(*m.alias);
  EXPECT_EQ(aliases.size(), 4 * SparkplugFace::deviceMetrics().size());
  r.plant.stop();
}

// A value that waited for room at the broker goes out with the time the
// device was read, not the time it was published; the payload's own
// timestamp is the time it went.
TEST(SparkplugFace, AChangeThatWaitedForRoomCarriesTheTimeItWasRead) {
  test::SimProcess sim({"--listen", "127.0.0.1:0", "--quiet"});
  Rig r({sim.port()});
  r.plant.start(r.config.devices);
  r.broker.connect();
  ASSERT_TRUE(r.sentOn("spBv1.0/g/DBIRTH/e/dev0"));
  const auto ms = [] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  };
  r.broker.isFull = true;
  const std::uint64_t before = ms();
  sim.command("set 0 1");
  ASSERT_TRUE(runUntil(r.loop, [&] { return r.plant.devices()[0]->state().inputs[0] == true; }));
  const std::uint64_t seen = ms();
  runFor(r.loop, 600ms);  // read again and again since, unchanged
  EXPECT_TRUE(r.sent("spBv1.0/g/DDATA/").empty());
  const std::uint64_t sentFrom = ms();
  r.broker.room();
  const auto data = r.sent("spBv1.0/g/DDATA/e/dev0");
  ASSERT_EQ(data.size(), 1u);
  const Payload& p = data[0].second;
  ASSERT_EQ(p.metrics.size(), 1u);
  ASSERT_TRUE(p.metrics[0].timestamp && p.timestamp);
  EXPECT_GE(*p.metrics[0].timestamp, before);
  EXPECT_LE(*p.metrics[0].timestamp, seen) << "the time it was read, not a later reading's";
  EXPECT_GE(*p.timestamp, sentFrom) << "the message's own time is when it went";
  EXPECT_FALSE(p.metrics[0].readOnly) << "a birth's property, not data's";
  // The birth says which metrics a host may write.
  const auto birth = r.sent("spBv1.0/g/DBIRTH/e/dev0");
  ASSERT_FALSE(birth.empty());
  for (const Metric& m : birth[0].second.metrics) {
    const bool writable = m.name->starts_with("Outputs/") || m.name->starts_with("Counters/") || *m.name == "Device Control/Rebirth";
    EXPECT_EQ(m.readOnly, std::optional<bool>(!writable)) << *m.name;
  }
  r.plant.stop();
}

TEST(SparkplugFace, ACommandWritesOnlyWhenEveryMetricInItIsAWritableOneOfThatDevice) {
  test::SimProcess sim({"--listen", "127.0.0.1:0", "--devices", "2", "--quiet"});
  Rig r(sim.ports(2), 200);
  r.plant.start(r.config.devices);
  r.broker.connect();
  ASSERT_TRUE(r.sentOn("spBv1.0/g/DBIRTH/e/dev1"));
  ASSERT_TRUE(r.sentOn("spBv1.0/g/DBIRTH/e/dev0"));
  const auto aliasOf = [&](const std::string& device, const std::string& name) {
    for (const auto& [t, p] : r.sent("spBv1.0/g/DBIRTH/e/" + device))
      for (const auto& m : p.metrics)
        if (m.name == name) return *m.alias;
    return std::uint64_t{0};
  };
  const std::uint64_t out0 = aliasOf("dev0", "Outputs/0"), otherOut0 = aliasOf("dev1", "Outputs/0");
  ASSERT_NE(out0, otherOut0);
  Metric byAlias;
  byAlias.alias = otherOut0;
  byAlias.value = true;
  Metric both = named("Outputs/1", 11, true);
  both.alias = out0;
  Metric nameless;
  nameless.value = true;
  Metric nullOut = named("Outputs/0", 11, {});
  nullOut.isNull = true;
  const struct {
    const char* what;
    std::vector<Metric> metrics;
  } refused[] = {
      {"an input", {named("Inputs/0", 11, true)}},
      {"a property", {named("Properties/Name", 12, std::string("x"))}},
      {"no such metric", {named("Outputs/2", 11, true)}},
      {"the wrong datatype", {named("Outputs/0", 7, IntValue{1})}},
      {"a Boolean's value under another datatype", {named("Outputs/0", 7, true)}},
      {"a counter's value under another datatype", {named("Counters/0", 11, IntValue{0})}},
      {"a Boolean's value as a number", {named("Outputs/0", 11, IntValue{1})}},
      {"a counter set to 5", {named("Counters/0", 7, IntValue{5})}},
      {"a counter set to 2^32 in long_value", {named("Counters/0", 8, LongValue{1ULL << 32})}},
      {"another device's alias", {byAlias}},
      {"a name and an alias that differ", {both}},
      {"neither name nor alias", {nameless}},
      {"null", {nullOut}},
      {"a valid write beside an invalid one", {named("Outputs/0", 11, true), named("Inputs/1", 11, true)}},
      {"no metric", {}},
  };
  for (const auto& c : refused) r.command("dev0", c.metrics);
  r.command("dev0", {named("Outputs/0", 11, true)}, true);  // retained
  r.broker.deliver("spBv1.0/g/DCMD/e/dev0", "\x12\x05garbage", false);
  r.command("nope", {named("Outputs/0", 11, true)});
  runFor(r.loop, 500ms);
  EXPECT_TRUE(r.sent("spBv1.0/g/DDATA/").empty());
  EXPECT_EQ(r.plant.find("dev0")->state().outputs[0], false);
  std::vector<MetricFamily> m;
  r.face.metrics(m);
  const auto sample = [&](const std::string& family, const std::string& labels) {
    for (const auto& f : m)
      if (f.name == family)
        for (const auto& [l, v] : f.samples)
          if (l == labels) return v;
    return std::string("absent");
  };
  EXPECT_EQ(sample("ostrak_sparkplug_commands_total", "result=\"refused\""), std::to_string(std::size(refused) + 2));
  EXPECT_EQ(sample("ostrak_sparkplug_commands_total", "result=\"retained\""), "1");

  // Written by name and by alias (a counter cleared, as a UInt32 in either
  // value field): the device says so, and that is what is published.
  sim.command("@0 pulse 0 7");
  Metric out1;
  out1.alias = aliasOf("dev0", "Outputs/1");
  out1.datatype = 11;
  out1.value = true;
  r.command("dev0", {named("Outputs/0", 11, true), out1});
  ASSERT_TRUE(runUntil(r.loop, [&] {
    const auto& s = r.plant.find("dev0")->state();
    return s.outputs[0] == true && s.outputs[1] == true && s.counters[0] == 7u;
  }));
  r.command("dev0", {named("Counters/0", 8, LongValue{0})});
  ASSERT_TRUE(runUntil(r.loop, [&] { return r.plant.find("dev0")->state().counters[0] == 0u; }));
  // As a UInt32 in int_value, as some hosts send it, too.
  sim.command("@0 pulse 0 3");
  ASSERT_TRUE(runUntil(r.loop, [&] { return r.plant.find("dev0")->state().counters[0] == 3u; }));
  r.command("dev0", {named("Counters/0", 7, IntValue{0})});
  ASSERT_TRUE(runUntil(r.loop, [&] { return r.plant.find("dev0")->state().counters[0] == 0u; }));
  ASSERT_TRUE(runUntil(r.loop, [&] {
    bool out0On = false, cleared = false;
    for (const auto& [t, p] : r.sent("spBv1.0/g/DDATA/e/dev0"))
      for (const auto& x : p.metrics) {
        out0On = out0On || (x.alias == out0 && x.value == Value(true));
        cleared = cleared || (x.alias == aliasOf("dev0", "Counters/0") && x.value == Value(LongValue{0}));
      }
    return out0On && cleared;
  }));
  EXPECT_TRUE(r.sent("spBv1.0/g/DDATA/e/dev1").empty());
  EXPECT_EQ(r.plant.find("dev1")->state().outputs[0], false);
  r.plant.stop();
}

// A device's rebirth requests, as the node's: at most one birth a second,
// the rest of a burst one more a second later (a host that asks in a loop
// gets one birth a second, not one a request).
TEST(SparkplugFace, ADevicesRebirthsAreAnsweredAtMostOnceASecond) {
  test::SimProcess sim;
  Rig r({sim.port()});
  r.plant.start(r.config.devices);
  r.broker.connect();
  ASSERT_TRUE(r.sentOn("spBv1.0/g/DBIRTH/e/dev0"));
  runFor(r.loop, 1100ms);  // the first birth more than a second old
  const auto births = [&] { return r.sent("spBv1.0/g/DBIRTH/e/dev0").size(); };
  ASSERT_EQ(births(), 1u);
  for (int i = 0; i < 50; ++i) r.command("dev0", {named("Device Control/Rebirth", 11, true)});
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(runUntil(r.loop, [&] { return births() >= 2; }, 3s)) << "the first of the burst at once";
  ASSERT_TRUE(runUntil(r.loop, [&] { return births() >= 3; }, 3s));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 900ms) << "the second a second after the first";
  runFor(r.loop, 1500ms);
  EXPECT_EQ(births(), 3u) << "the rest of the burst as one more, a second later";
  r.plant.stop();
}
