// What the bridge makes of untrusted bytes, without a broker: the escaping
// of quoted bytes, the routing of a broker message to a command or an error,
// the error document, the log's summaries, the Home Assistant node ids, and
// an HTTP request's bytes read whole or refused.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "event_loop.h"
#include "core/log_limiter.h"
#include "http/request.h"
#include "mqtt/discovery.h"
#include "mqtt/routing.h"
#include "mqtt/topics.h"
#include "text.h"

using namespace ostrak;
using namespace ostrak::bridge;
using namespace std::string_literals;
using namespace std::chrono_literals;

namespace {

Topics topicsOf(const std::string& base, bool discovery) {
  MqttConfig mqtt;
  mqtt.baseTopic = base;
  HomeAssistantConfig homeassistant;
  homeassistant.discovery = discovery;
  return Topics(mqtt, homeassistant);
}

}  // namespace

TEST(Escape, QuotesOnlyPrintableValidUtf8AndStopsAtItsLimit) {
  const struct {
    std::string in;
    std::size_t limit;
    std::string out;
  } cases[] = {
      {"ON", 32, "ON"},
      {"\xff", 32, "\\xff"},
      {"a\0b"s, 32, "a\\x00b"},
      {"\x1b[2J\x07", 32, "\\x1b[2J\\x07"},
      {"\x7f", 32, "\\x7f"},
      {"\xc2\x9b" "31m", 32, "\\xc2\\x9b31m"},        // C1 control, valid UTF-8
      {"gr\xc3\xbc\xc3\x9f", 32, "gr\xc3\xbc\xc3\x9f"},  // valid UTF-8 stays
      {"\xe2\x82\xac", 32, "\xe2\x82\xac"},
      {"\xf0\x9f\x98\x80", 32, "\xf0\x9f\x98\x80"},
      {"\xc3", 32, "\\xc3"},                          // cut short
      {"\xc0\xaf", 32, "\\xc0\\xaf"},                 // overlong
      {"\xed\xa0\x80", 32, "\\xed\\xa0\\x80"},        // a surrogate
      {"\xf4\x90\x80\x80", 32, "\\xf4\\x90\\x80\\x80"},  // above U+10FFFF
      {"back\\slash", 32, "back\\slash"},
      {"abcdef", 3, "abc..."},
      {"ab\xe2\x82\xac", 3, "ab..."},                 // never half a character
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    const std::string e = escapeBytes(c.in, c.limit);
    EXPECT_EQ(e, c.out);
    EXPECT_EQ(escapeBytes(e), e) << "escaping twice changes nothing";
  }
  EXPECT_EQ(groupedThousands(0), "0");
  EXPECT_EQ(groupedThousands(999), "999");
  EXPECT_EQ(groupedThousands(9999), "9,999");
  EXPECT_EQ(groupedThousands(1234567), "1,234,567");
}

TEST(Route, CommandsErrorsAndSilenceForEveryShapeOfMessage) {
  const auto known = [](std::string_view id) { return id == "dev0"; };
  const Topics topics = topicsOf("plant/a", true);
  using K = Routed::Kind;
  const struct {
    std::string topic, payload;
    bool retained;
    K kind;
    std::string detail;  // the command's text, or a part of the error
  } cases[] = {
      {"plant/a/dev0/output/0/set", "ON", false, K::Command, "set output 0 on"},
      {"plant/a/dev0/output/1/set", "off", false, K::Command, "set output 1 off"},
      {"plant/a/dev0/output/1/set", "TRUE", false, K::Command, "set output 1 on"},
      {"plant/a/dev0/output/0/set", "0", false, K::Command, "set output 0 off"},
      {"plant/a/dev0/counter/11/clear", "PRESS", false, K::Command, "clear counter 11"},
      {"plant/a/dev0/counter/0/clear", "x", false, K::Command, "clear counter 0"},
      {"plant/a/dev0/counters/clear", "\xff", false, K::Command, "clear counters"},
      {"plant/a/dev0/get", "", false, K::Get, ""},
      {"homeassistant/status", "online", false, K::HomeAssistantUp, ""},
      {"homeassistant/status", "Online", true, K::HomeAssistantUp, ""},
      {"homeassistant/status", "offline", false, K::Ignore, ""},
      // Indexes are plain decimals.
      {"plant/a/dev0/output/00/set", "ON", false, K::Error, "no output '00'"},
      {"plant/a/dev0/output/2/set", "ON", false, K::Error, "no output '2'"},
      {"plant/a/dev0/output/-1/set", "ON", false, K::Error, "no output '-1'"},
      {"plant/a/dev0/output/ 1/set", "ON", false, K::Error, "no output ' 1'"},
      {"plant/a/dev0/counter/007/clear", "x", false, K::Error, "no counter '007'"},
      {"plant/a/dev0/counter/12/clear", "x", false, K::Error, "no counter '12'"},
      {"plant/a/dev0/counter/1x/clear", "x", false, K::Error, "no counter '1x'"},
      // Payloads.
      {"plant/a/dev0/output/0/set", "maybe", false, K::Error, "not 'maybe'"},
      {"plant/a/dev0/output/0/set", "\xff\xfe", false, K::Error, "not '\\xff\\xfe'"},
      {"plant/a/dev0/output/0/set", "O\0N"s, false, K::Error, "not 'O\\x00N'"},
      {"plant/a/dev0/output/0/set", "ON ", false, K::Error, "not 'ON '"},
      {"plant/a/dev0/output/0/set", std::string(64, 'x'), false, K::Error, "not '" + std::string(32, 'x') + "...'"},
      {"plant/a/dev0/output/0/set", "ON" + std::string(63, ' '), false, K::Error, "65 bytes long; a command takes at most 64"},
      {"plant/a/dev0/counters/clear", std::string(1 << 20, 'x'), false, K::Error, "1048576 bytes long"},
      // An empty switch or clear may be a retained command being deleted.
      {"plant/a/dev0/output/0/set", "", false, K::Ignore, ""},
      {"plant/a/dev0/output/0/set", "", true, K::Ignore, ""},
      {"plant/a/dev0/counters/clear", "", true, K::Ignore, ""},
      {"plant/a/dev0/get", "", true, K::Ignore, ""},
      {"plant/a/dev0/output/0/set", "ON", true, K::Retained, ""},
      {"plant/a/nosuch/output/0/set", "ON", true, K::Retained, ""},
      // Devices and topics that are not ours.
      {"plant/a/nosuch/output/0/set", "ON", false, K::Error, "no device with the id 'nosuch'"},
      {"plant/a/\xc3\xa9\x1b/get", "", false, K::Error, "no device with the id '\xc3\xa9\\x1b'"},
      {"plant/a//output/0/set", "ON", false, K::Ignore, ""},
      {"plant/a/dev0/output/0/set/more", "ON", false, K::Ignore, ""},
      {"plant/a/dev0/output/0", "ON", false, K::Ignore, ""},
      {"plant/ab/dev0/output/0/set", "ON", false, K::Ignore, ""},
      {"plant/a", "ON", false, K::Ignore, ""},
      {"plant/a/", "ON", false, K::Ignore, ""},
      {"", "", false, K::Ignore, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(escapeBytes(c.topic) + " '" + escapeBytes(c.payload, 40) + "'" + (c.retained ? " retained" : ""));
    const Routed r = route(topics, c.topic, c.payload, c.retained, known);
    EXPECT_EQ(r.kind, c.kind) << r.error;
    if (c.kind == K::Command) {
      EXPECT_EQ(r.command.text(), c.detail);
    }
    if (c.kind == K::Error) {
      EXPECT_NE(r.error.find(c.detail), std::string::npos) << r.error;
      EXPECT_FALSE(r.reason.empty());
      // The document is valid UTF-8 JSON and quotes at most 32 payload bytes.
      const auto doc = nlohmann::json::parse(errorDocument(c.topic, r.error));
      EXPECT_EQ(doc["error"], r.error);
      EXPECT_LE(r.error.size(), 160u) << r.error;
    }
  }
  // With discovery off, Home Assistant's birth message is not ours.
  EXPECT_EQ(route(topicsOf("plant/a", false), "homeassistant/status", "online", false, known).kind, K::Ignore);
}

TEST(Route, EveryErrorDocumentIsValidJsonWhateverTheBytes) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  for (std::size_t at = 0; at < all.size(); at += 7) {
    const std::string payload = all.substr(at, 9);
    const Routed r = route(topicsOf("ostrak", false), "ostrak/d/output/0/set", payload, false, [](auto) { return true; });
    ASSERT_EQ(r.kind, Routed::Kind::Error);
    const auto doc = nlohmann::json::parse(errorDocument("ostrak/d/output/0/set\xff", r.error), nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << escapeBytes(payload);
  }
}

TEST(LogLimiter, OneLineAKindAndASummaryOfTheRepeatsAtTheWindowsEnd) {
  EventLoop loop;
  std::vector<std::string> lines;
  LogLimiter log(loop, [&](const std::string& l) { lines.push_back(l); }, 200ms);
  for (int i = 0; i < 10000; ++i) log.limited("dev0 bad payload", "bad payload " + std::to_string(i) + "\x1b");
  log.limited("dev1 bad payload", "dev1");
  log.say("always\xff");
  log.say("always\xff");
  ASSERT_EQ(lines, (std::vector<std::string>{"bad payload 0\\x1b", "dev1", "always\\xff", "always\\xff"}));
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (lines.size() < 5 && std::chrono::steady_clock::now() < end) loop.runOnce(50ms);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[4], "bad payload 9999\\x1b ... and 9,998 more like it in the last 200 ms");
  // The window is over: the next one is written again.
  log.limited("dev0 bad payload", "again");
  EXPECT_EQ(lines.back(), "again");
  log.limited("dev0 bad payload", "held");
  log.flush();
  EXPECT_EQ(lines.back(), "held");
}

TEST(EventLoop, AnExceptionFromAHandlerIsReportedAndTheLoopGoesOn) {
  EventLoop loop;
  std::vector<std::string> errors;
  loop.onHandlerError([&](const std::string& what) { errors.push_back(what); });
  int ran = 0;
  loop.after(0ms, [] { throw std::runtime_error("from a timer"); });
  loop.after(0ms, [&] { ++ran; });
  loop.post([] { throw 42; });
  loop.post([&] { ++ran; });
  loop.runOnce(0ms);
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(errors, (std::vector<std::string>{"an exception of unknown type", "from a timer"}));
}

TEST(Discovery, NodeIdsCarryTheWholeBaseTopic) {
  EXPECT_EQ(Topics::nodeId("ostrak", "press01"), "ostrak_press01");
  const std::string a = Topics::nodeId("siteA/hall1", "press01"), b = Topics::nodeId("siteB/hall1", "press01");
  EXPECT_EQ(a.rfind("ostrak_siteA_hall1_", 0), 0u) << a;
  EXPECT_EQ(b.rfind("ostrak_siteB_hall1_", 0), 0u) << b;
  // A base topic that starts with "ostrak" does not say it twice.
  const std::string own = Topics::nodeId("ostrak/hall1", "press01");
  EXPECT_EQ(own.rfind("ostrak_hall1_", 0), 0u) << own;
  EXPECT_NE(own, Topics::nodeId("hall1", "press01"));
  EXPECT_NE(own, Topics::nodeId("ostrak_hall1", "press01"));
  std::set<std::string> ids;
  for (const char* base : {"siteA/hall1", "siteB/hall1", "hall1", "a/b_c", "a_b/c", "a b/c", "a/b c", "ostrak/x", "ostrak_x",
                           "x", "ostrak/ostrak"})
    for (const char* id : {"press01", "b_c", "c"}) {
      const std::string n = Topics::nodeId(base, id);
      EXPECT_TRUE(ids.insert(n).second) << n;
      for (const char c : n) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') << n;
    }
}

// Every entity of a device is available in Home Assistant while the device
// is and, without a standby, the bridge too; one of a standby pair leaves
// the bridge's state out (it goes offline for the seconds of a failover,
// a device only when an instance has read it).
TEST(Discovery, AnEntitysAvailabilityIsTheDevicesAndTheBridgesOnlyWithoutAStandby) {
  for (const bool pair : {false, true}) {
    SCOPED_TRACE(pair ? "one of a pair" : "alone");
    MqttConfig mqtt;
    mqtt.baseTopic = "ostrak";
    const Topics topics(mqtt, HomeAssistantConfig{}, pair);
    DeviceConfig d;
    d.id = d.name = "press01";
    std::size_t entities = 0;
    forEachEntity(topics, d, false, [&](const std::string& topic, const std::string& config) {
      ++entities;
      const auto j = nlohmann::json::parse(config);
      std::vector<std::string> seen;
      for (const auto& a : j["availability"]) seen.push_back(a["topic"]);
      const std::vector<std::string> want =
          pair ? std::vector<std::string>{"ostrak/press01/availability"}
               : std::vector<std::string>{"ostrak/bridge/state", "ostrak/press01/availability"};
      EXPECT_EQ(seen, want) << topic;
      EXPECT_EQ(j["availability_mode"], "all") << topic;
    });
    EXPECT_GT(entities, 10u);
  }
}

// Every row of the command table: its records encode as the row says, an
// answer of its type frames, decodes and answers it, and the bridge takes
// it on its topic when it has one. A new row cannot miss one of them.
TEST(CommandTable, EveryRowEncodesIsAnsweredAndIsTakenOnItsTopic) {
  const std::map<std::uint16_t, std::vector<std::uint8_t>> sampleAnswer = {
      {REC_INPUT_STATE, toBytes(makeInputState(2))},
      {REC_IO_STATE, toBytes(makeIoState(1, 2))},
      {REC_COUNTER, toBytes(makeCounter(7, 42))},
      {REC_ALL_COUNTERS, toBytes(makeAllCounters({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}))},
  };
  std::set<CommandKind> kinds;
  std::set<std::string> topics;
  for (const CommandRow& row : kCommandTable) {
    SCOPED_TRACE(std::string(row.words));
    EXPECT_TRUE(kinds.insert(row.kind).second) << "one row a kind";
    EXPECT_EQ(&commandRow(row.kind), &row);
    const Command c{row.kind, 7, true};
    // The request, then the read-back for a command that changes the device.
    const auto bytes = c.bytes();
    const TRecordHeader first = decodeHeader(std::span(bytes).first(kHeaderSize));
    EXPECT_EQ(first.record_type, row.request);
    EXPECT_EQ(c.request().size(), first.record_length);
    if (row.changesDevice()) {
      ASSERT_GT(bytes.size(), first.record_length);
      const TRecordHeader second = decodeHeader(std::span(bytes).subspan(first.record_length, kHeaderSize));
      EXPECT_EQ(second.record_type, row.readBack);
      EXPECT_EQ(bytes.size(), std::size_t{first.record_length} + second.record_length);
    } else {
      EXPECT_EQ(bytes.size(), first.record_length);
    }
    // The device's side frames every record we send.
    std::size_t requests = 0;
    RequestFramer device;
    device.feed(bytes, [&](const RequestRecord&) { ++requests; });
    EXPECT_EQ(requests, row.changesDevice() ? 2u : 1u);
    // Its answer frames, decodes and answers it; an answer of another type does not.
    ASSERT_TRUE(sampleAnswer.count(row.answer));
    StreamFramer framer;
    int answered = 0;
    framer.feed(sampleAnswer.at(row.answer), [&](const ReceivedRecord& r) { answered += c.answeredBy(r); });
    EXPECT_EQ(answered, 1);
    for (const auto& [type, other] : sampleAnswer) {
      if (type == row.answer) continue;
      StreamFramer f;
      f.feed(other, [&](const ReceivedRecord& r) { EXPECT_FALSE(c.answeredBy(r)) << type; });
    }
    EXPECT_FALSE(c.text().empty());
    EXPECT_EQ(c.text().rfind(std::string(row.words), 0), 0u);
    // On the broker: the command comes back from its own topic.
    if (row.topic.empty()) continue;
    std::string topic = "ostrak/press01/" + std::string(row.topic);
    if (const auto plus = topic.find('+'); plus != std::string::npos) topic.replace(plus, 1, "1");
    topics.insert(std::string(row.topic));
    const Routed r = route(topicsOf("ostrak", true), topic, "ON", false, [](std::string_view) { return true; });
    ASSERT_EQ(r.kind, Routed::Kind::Command) << topic << ": " << r.error;
    EXPECT_EQ(r.command.kind, row.kind);
    if (row.arg != CommandRow::Arg::None) {
      EXPECT_EQ(r.command.number, 1);
    }
  }
  EXPECT_EQ(kinds.size(), kCommandTable.size());
  // The bridge subscribes to every command topic, and to get.
  const auto subscribed = commandTopics();
  for (const auto& t : topics) EXPECT_NE(std::find(subscribed.begin(), subscribed.end(), t), subscribed.end()) << t;
  EXPECT_EQ(subscribed.size(), topics.size() + 1);
  EXPECT_EQ(subscribed.back(), "get");
}

// Each request, in one piece and a byte at a time: read whole (its method,
// path, body and what follows it), or refused with its status and why.
TEST(RequestReader, EachRequestIsReadWholeOrRefusedWithItsStatus) {
  struct Case {
    std::string bytes;
    int status;  // 0: whole
    std::string method = "", path = "", body = "", rest = "", why = "";
  };
  const std::string big(5000, 'x');
  const std::vector<Case> cases{
      {"GET /api/v1/devices?x=1 HTTP/1.1\r\nHost: a\r\n\r\n", 0, "GET", "/api/v1/devices"},
      {"POST /a%20b HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nonGET / HTTP/1.1\r\n", 0, "POST", "/a b", "on",
       "GET / HTTP/1.1\r\n"},
      {"GET / HTTP/1.0\r\n\r\n", 0, "GET", "/"},
      {"GET / HTTP/1.1\r\n\r\n", 400, "", "", "", "", "HTTP/1.1 needs a Host header"},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, "", "", "", "", "two Host headers"},
      {"GET /%00 HTTP/1.1\r\nHost: a\r\n\r\n", 400, "", "", "", "", "holds a NUL"},
      {"GET x HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost : a\r\n\r\n", 400, "", "", "", "", "whitespace in a header's name"},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: 1\r\n 2\r\n\r\n", 400, "", "", "", "", "obs-fold"},
      {"GET /" + std::string(2100, 'a') + " HTTP/1.1\r\n", 414},
      {"GET / HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n", 431},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5000\r\n\r\n", 413},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n1388\r\n" + big, 413},
      {"POST / HTTP/1.1\r\nHost: a\r\nExpect: 200-ok\r\n\r\n", 417},
      {"BREW / HTTP/1.1\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    for (const bool byteByByte : {false, true}) {
      SCOPED_TRACE(c.bytes.substr(0, 60) + (byteByByte ? " (a byte at a time)" : ""));
      RequestReader r({2048, 8192, 4096});
      RequestReader::Step step = RequestReader::Step::More;
      std::string rest;
      for (std::size_t at = 0; at < c.bytes.size() && step == RequestReader::Step::More;) {
        const std::size_t n = byteByByte ? 1 : c.bytes.size() - at;
        std::size_t used = 0;
        step = r.read(c.bytes.data() + at, n, used);
        at += used;
        if (step == RequestReader::Step::Whole) rest = c.bytes.substr(at);
      }
      int status = 0;
      std::string why = r.why();
      if (step == RequestReader::Step::Refused) status = r.status();
      if (step == RequestReader::Step::Whole)
        if (const auto problem = r.check()) std::tie(status, why) = *problem;
      ASSERT_NE(step, RequestReader::Step::More);
      EXPECT_EQ(status, c.status) << why;
      EXPECT_NE(why.find(c.why), std::string::npos) << why;
      if (c.status != 0) continue;
      EXPECT_EQ(r.method(), c.method);
      EXPECT_EQ(r.path(), c.path);
      EXPECT_EQ(r.body(), c.body);
      EXPECT_EQ(rest, c.rest);
    }
  }
}

// A reader goes on with the next request after reset(), and asks for
// "100 Continue" once, when the head is in and the body is awaited.
TEST(RequestReader, TheNextRequestAfterAResetAndOneContinueForAnExpectingHead) {
  RequestReader r({2048, 8192, 4096});
  const std::string head = "POST /x HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n";
  std::size_t used = 0;
  ASSERT_EQ(r.read(head.data(), head.size(), used), RequestReader::Step::More);
  EXPECT_TRUE(r.continueNow());
  EXPECT_FALSE(r.continueNow());
  ASSERT_EQ(r.read("ok", 2, used), RequestReader::Step::Whole);
  EXPECT_EQ(r.body(), "ok");
  EXPECT_EQ(r.header("expect"), std::string("100-continue"));
  r.reset();
  const std::string next = "GET /y HTTP/1.1\r\nHost: a\r\nAuthorization: Basic b3A6c2VjcmV0\r\n\r\n";
  ASSERT_EQ(r.read(next.data(), next.size(), used), RequestReader::Step::Whole);
  ASSERT_FALSE(r.check());
  EXPECT_EQ(r.path(), "/y");
  EXPECT_FALSE(r.continueNow());
  ASSERT_TRUE(r.login());
  EXPECT_EQ(r.login()->first, "op");
  EXPECT_EQ(r.login()->second, "secret");
}
