// The plant core and the bridge's faces in one process, without a broker:
// a fake broker sees every publish in order, the simulator is the device.
// What a tick, a device going offline, a birth message, the link and a
// reload publish; the HTTP routes table; the metrics' histogram.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <zlib.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include "http/server.h"

#include "config/config.h"
#include "event_loop.h"
#include "http/access.h"
#include "http/events.h"
#include "http/metrics.h"
#include "http/routes.h"
#include "core/log_limiter.h"
#include "fake_broker.h"
#include "plant_rig.h"
#include "mqtt/face.h"
#include "core/plant.h"
#include "run_until.h"
#include "sim_process.h"

using namespace ostrak;
using namespace ostrak::bridge;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

using test::runFor;
using test::runUntil;

// A plant of the simulator's devices with the broker face over it.
struct Rig : PlantRig {
  MqttFace mqtt;
  Rig(const std::string& toml, const std::vector<std::uint16_t>& ports)
      : PlantRig(toml, ports), mqtt(loop, plant, broker, config, log) {}
  // Connected, and the sweep of stale configs over.
  void connect() {
    broker.connect();
    const auto mark = broker.on(config.mqtt.baseTopic + "/bridge/sweep");
    ASSERT_EQ(mark.size(), 1u);
    broker.deliver(config.mqtt.baseTopic + "/bridge/sweep", mark[0], false);
  }
  bool published(const std::string& topic, const std::string& payload) {
    return runUntil(loop, [&] {
      const auto p = broker.on(topic);
      return std::find(p.begin(), p.end(), payload) != p.end();
    });
  }
};

// Every topic of a device with its state: availability, four bits, twelve
// counters, the state document.
std::set<std::string> deviceTopics(const std::string& d) {
  std::set<std::string> t{d + "/availability", d + "/state"};
  for (int i = 0; i < 2; ++i) {
    t.insert(d + "/input/" + std::to_string(i));
    t.insert(d + "/output/" + std::to_string(i));
  }
  for (int i = 0; i < 12; ++i) t.insert(d + "/counter/" + std::to_string(i));
  return t;
}

const char* const kPolling =
    "[polling]\ninterval_ms = 100\ntimeout_ms = 400\noffline_after = 2\ncounter_interval_ms = 60000\n";

}  // namespace

TEST(Publisher, ATickAnInputABirthMessageAndADeviceGoingOfflinePublishWhatChangedInOrder) {
  test::SimProcess sim;
  Rig r(kPolling, {sim.port()});
  r.plant.start(r.config.devices);
  r.broker.connect();
  // At the connect: the commands and Home Assistant's birth subscribed,
  // the sweep started, the bridge online; the configs wait for the sweep.
  for (const char* s : {"ostrak/+/output/+/set", "ostrak/+/counter/+/clear", "ostrak/+/counters/clear", "ostrak/+/get",
                        "homeassistant/status", "homeassistant/+/+/+/config", "ostrak/bridge/sweep"})
    EXPECT_NE(std::find(r.broker.subscribed.begin(), r.broker.subscribed.end(), s), r.broker.subscribed.end()) << s;
  EXPECT_EQ(r.broker.under("homeassistant/"), 0u);
  ASSERT_GE(r.broker.sent.size(), 2u);
  EXPECT_EQ(r.broker.sent[0].topic, "ostrak/bridge/sweep");
  EXPECT_FALSE(r.broker.sent[0].retain);
  EXPECT_EQ(r.broker.sent[1].topic, "ostrak/bridge/state");
  EXPECT_EQ(r.broker.sent[1].payload, "online");
  EXPECT_TRUE(r.broker.sent[1].retain);
  // The sweep's mark comes back: every entity's config, retained, valid.
  r.broker.deliver("ostrak/bridge/sweep", r.broker.on("ostrak/bridge/sweep")[0], false);
  std::set<std::string> configs;
  for (const auto& m : r.broker.sent)
    if (m.topic.rfind("homeassistant/", 0) == 0) {
      EXPECT_TRUE(m.retain);
      EXPECT_TRUE(configs.insert(m.topic).second) << m.topic;
      EXPECT_FALSE(Json::parse(m.payload, nullptr, false).is_discarded()) << m.topic;
    }
  EXPECT_EQ(configs.size(), 2u + 2u + 12u + 12u + 1u);
  EXPECT_TRUE(configs.count("homeassistant/switch/ostrak_dev0/output_1/config"));
  EXPECT_TRUE(configs.count("homeassistant/button/ostrak_dev0/clear_counters/config"));

  // Online: every topic once, the availability first.
  r.broker.sent.clear();
  ASSERT_TRUE(r.published("ostrak/dev0/state", R"({"input0":false,"input1":false,"output0":false,"output1":false,"counters":[0,0,0,0,0,0,0,0,0,0,0,0]})"));
  std::set<std::string> topics;
  for (const auto& m : r.broker.sent) EXPECT_TRUE(topics.insert(m.topic).second) << m.topic << " twice";
  EXPECT_EQ(topics, deviceTopics("ostrak/dev0"));
  EXPECT_EQ(r.broker.sent.front().topic, "ostrak/dev0/availability");
  EXPECT_EQ(r.broker.sent.front().payload, "online");
  // Ticks that bring the same state publish nothing.
  r.broker.sent.clear();
  runFor(r.loop, 500ms);
  EXPECT_TRUE(r.broker.sent.empty()) << r.broker.sent.front().topic;

  // An input goes on: its topic and the state document at once; its
  // counter counted the edge, and waits for the counters' turn (a minute).
  sim.command("set 0 1");
  ASSERT_TRUE(r.published("ostrak/dev0/input/0", "ON"));
  runFor(r.loop, 400ms);
  ASSERT_EQ(r.broker.sent.size(), 2u);
  EXPECT_EQ(r.broker.sent[0].topic, "ostrak/dev0/input/0");
  EXPECT_EQ(r.broker.sent[1].topic, "ostrak/dev0/state");
  EXPECT_EQ(Json::parse(r.broker.sent[1].payload)["counters"][0], 1);
  EXPECT_TRUE(r.broker.on("ostrak/dev0/counter/0").empty());

  // Home Assistant's birth message: everything again, counters included,
  // after a short delay.
  r.broker.sent.clear();
  r.broker.deliver("homeassistant/status", "online", false);
  EXPECT_TRUE(r.broker.sent.empty());
  ASSERT_TRUE(r.published("ostrak/dev0/counter/0", "1"));
  EXPECT_EQ(r.broker.on("ostrak/bridge/state"), std::vector<std::string>{"online"});
  EXPECT_EQ(r.broker.under("homeassistant/"), configs.size());
  topics.clear();
  for (const auto& m : r.broker.sent) {
    if (m.topic.rfind("ostrak/dev0/", 0) == 0) {
      EXPECT_TRUE(topics.insert(m.topic).second) << m.topic << " twice";
    }
  }
  EXPECT_EQ(topics, deviceTopics("ostrak/dev0"));

  // The device goes away: offline, and nothing else.
  r.broker.sent.clear();
  sim.kill();
  ASSERT_TRUE(r.published("ostrak/dev0/availability", "offline"));
  runFor(r.loop, 300ms);
  ASSERT_EQ(r.broker.sent.size(), 1u);
}

TEST(Publisher, TheLinksStoredValueAtAConnectPublishesNothingAgainAndItsReturnEverything) {
  Rig r("[mqtt]\nlink_topic = \"site/hall1/link\"\n[homeassistant]\ndiscovery = false\n", {});
  r.plant.start(r.config.devices);
  r.broker.connect();
  EXPECT_NE(std::find(r.broker.subscribed.begin(), r.broker.subscribed.end(), "site/hall1/link"), r.broker.subscribed.end());
  r.broker.sent.clear();
  // The broker hands over the stored "1" at the subscription: everything
  // was just published.
  r.broker.deliver("site/hall1/link", "1", true);
  runFor(r.loop, 2000ms);
  EXPECT_TRUE(r.broker.sent.empty()) << r.broker.sent.front().topic;
  std::vector<MetricFamily> m;
  r.mqtt.metrics(m);
  const auto linkUp = std::find_if(m.begin(), m.end(), [](const MetricFamily& f) { return f.name == "ostrak_mqtt_link_up"; });
  ASSERT_NE(linkUp, m.end());
  EXPECT_EQ(linkUp->samples[0].second, "1");
  // Down, then up again live: everything once more.
  r.broker.deliver("site/hall1/link", "0", false);
  r.broker.deliver("site/hall1/link", "garbage", false);
  r.broker.deliver("site/hall1/link", "1", false);
  ASSERT_TRUE(r.published("ostrak/bridge/state", "online"));
  EXPECT_EQ(r.broker.on("ostrak/bridge/state").size(), 1u);
}

TEST(Publisher, AReloadMovesDiscoveryToANewPrefixAndClearsTheOldAndRemovedDevices) {
  test::SimProcess sim({"--listen", "127.0.0.1:0", "--devices", "2"});
  const auto ports = sim.ports(2);
  Rig r(kPolling, ports);
  r.plant.start(r.config.devices);
  r.connect();
  const std::size_t perDevice = 2 + 2 + 12 + 12 + 1;
  ASSERT_EQ(r.broker.under("homeassistant/"), 2 * perDevice);
  r.broker.sent.clear();
  Config next = r.config;
  next.homeassistant.prefix = "ha2";
  r.mqtt.reload(next);
  // This bridge's configs under the old prefix are emptied, every one.
  std::set<std::string> cleared;
  for (const auto& m : r.broker.sent)
    if (m.topic.rfind("homeassistant/", 0) == 0) {
      EXPECT_EQ(m.payload, "");
      EXPECT_TRUE(m.retain);
      cleared.insert(m.topic);
    }
  EXPECT_EQ(cleared.size(), 2 * perDevice);
  EXPECT_NE(std::find(r.broker.unsubscribed.begin(), r.broker.unsubscribed.end(), "homeassistant/status"),
            r.broker.unsubscribed.end());
  EXPECT_NE(std::find(r.broker.subscribed.begin(), r.broker.subscribed.end(), "ha2/status"), r.broker.subscribed.end());
  // The new prefix is swept first, then every config goes there.
  EXPECT_EQ(r.broker.under("ha2/"), 0u);
  r.broker.deliver("ostrak/bridge/sweep", r.broker.on("ostrak/bridge/sweep").back(), false);
  EXPECT_EQ(r.broker.under("ha2/"), 2 * perDevice);
  const Json one = Json::parse(r.broker.on("ha2/switch/ostrak_dev1/output_0/config").at(0));
  EXPECT_EQ(one["command_topic"], "ostrak/dev1/output/0/set");
  // A device removed by a reload: offline, and its configs emptied.
  r.broker.sent.clear();
  next.devices.pop_back();
  r.plant.reload(next.polling, next.devices);
  EXPECT_EQ(r.broker.on("ostrak/dev1/availability"), std::vector<std::string>{"offline"});
  EXPECT_EQ(r.broker.under("ha2/"), perDevice);
  for (const auto& m : r.broker.sent) {
    if (m.topic.rfind("ha2/", 0) == 0) {
      EXPECT_EQ(m.payload, "") << m.topic;
    }
  }
  ASSERT_EQ(r.plant.devices().size(), 1u);
  // Discovery off: cleared, and nothing new.
  r.broker.sent.clear();
  next.homeassistant.discovery = false;
  r.mqtt.reload(next);
  EXPECT_EQ(r.broker.under("ha2/"), perDevice);
  r.broker.deliver("homeassistant/status", "online", false);
  runFor(r.loop, 1700ms);
  EXPECT_EQ(r.broker.under("ha2/"), perDevice);
}

// ---- HTTP ------------------------------------------------------------------------------

namespace {

struct Request {
  std::string method, path, body;
  std::map<std::string, std::string> headers;
  std::optional<std::pair<std::string, std::string>> login;
  HttpRequest http() const {
    HttpRequest r{method, path, body, "127.0.0.1"};
    r.header = [this](const char* name) -> const char* {
      const auto it = headers.find(name);
      return it == headers.end() ? nullptr : it->second.c_str();
    };
    r.login = [this] { return login; };
    return r;
  }
};

// The reply, with a later one waited for on the loop.
HttpReply answer(EventLoop& loop, const HttpContext& c, const Request& req) {
  HttpReply r = answerHttp(c, req.http());
  if (!r.later) return r;
  std::optional<HttpReply> late;
  r.later([&](HttpReply x) { late = std::move(x); });
  runUntil(loop, [&] { return late.has_value(); });
  return late ? *late : textReply(599, "no answer");
}

struct NotReady final : FaceStatus {
  std::string why;
  void metrics(std::vector<MetricFamily>& out) const override {
    out.push_back({"ostrak_test_face", "gauge", "A face's own metric.", {{"", "7"}}});
  }
  std::string notReady() const override { return why; }
};

}  // namespace

TEST(Plant, TheLogSaysOnceWhyADeviceWentSummarisesItsRetriesAndSaysWhenItIsBack) {
  auto sim = std::make_unique<test::SimProcess>();
  const std::uint16_t port = sim->port();
  Rig r(kPolling, {port});
  r.plant.start(r.config.devices);
  const auto online = [&] { return r.plant.devices()[0]->online(); };
  ASSERT_TRUE(runUntil(r.loop, online));
  const auto count = [&](const std::string& part) {
    return std::count_if(r.lines.begin(), r.lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  };
  sim.reset();  // killed: the connection ends, and every try after it is refused
  ASSERT_TRUE(runUntil(r.loop, [&] { return !online(); }));
  runFor(r.loop, 2500ms);  // tries at 0.5, 1 and 2 s
  EXPECT_EQ(count("device dev0 (127.0.0.1:" + std::to_string(port) + "): "), 2) << ::testing::PrintToString(r.lines);
  EXPECT_EQ(count("; offline"), 1) << ::testing::PrintToString(r.lines);
  EXPECT_EQ(count(": still "), 1) << "the retries, summarised: " << ::testing::PrintToString(r.lines);
  sim = std::make_unique<test::SimProcess>(std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(runUntil(r.loop, online));
  runFor(r.loop, 300ms);
  ASSERT_EQ(count("device dev0: back after "), 1) << ::testing::PrintToString(r.lines);
  const auto back = std::find_if(r.lines.begin(), r.lines.end(), [](const std::string& l) { return l.find("back after") != std::string::npos; });
  EXPECT_TRUE(back->ends_with(" s")) << *back;
  r.plant.stop();
}

// While a device is offline its reason may change (it closed, then
// nobody listens): the views that show why are told, so that the page
// says what the API says.
TEST(Plant, AnOfflineDevicesNewReasonIsToldToTheViews) {
  struct Views final : PlantListener {
    std::vector<std::string> reasons;
    void reasonChanged(const PlantDevice& d) override { reasons.push_back(d.offlineReason()); }
  } views;
  test::SimProcess sim;
  Rig r(kPolling, {sim.port()});
  r.plant.listen(views);
  r.plant.start(r.config.devices);
  ASSERT_TRUE(runUntil(r.loop, [&] { return r.plant.devices()[0]->online(); }));
  sim.kill();
  ASSERT_TRUE(runUntil(r.loop, [&] { return !views.reasons.empty() && views.reasons.back() == "refused"; }, 10s))
      << ::testing::PrintToString(views.reasons) << " " << r.plant.devices()[0]->offlineReason();
  EXPECT_FALSE(r.plant.devices()[0]->online());
  r.plant.stop();
}

TEST(Plant, EveryCommandIsOneLineInTheLogAndOneCountWhateverComesOfIt) {
  test::SimProcess sim;
  Rig r(kPolling, {sim.port()});
  r.plant.start(r.config.devices);
  r.connect();
  ASSERT_TRUE(runUntil(r.loop, [&] { return r.plant.devices()[0]->online(); }));
  // From the broker (the face names itself), and straight from a face with
  // a user: done; an unknown device; a device that is away.
  r.broker.deliver("ostrak/dev0/output/1/set", "ON", false);
  ASSERT_TRUE(r.published("ostrak/dev0/output/1", "ON"));
  bool answered = false;
  EXPECT_EQ(r.plant.command("dev0", Command{CommandKind::ClearCounter, 3, false}, {"http", "'op' at 127.0.0.5"},
                            [&](const Answer& a) { answered = a.ok; }),
            Plant::Accepted::Yes);
  ASSERT_TRUE(runUntil(r.loop, [&] { return answered; }));
  EXPECT_EQ(r.plant.command("nope", Command{CommandKind::ClearCounters}, {"sparkplug", ""}, nullptr),
            Plant::Accepted::Unknown);
  // The plant's gate (a standby): refused, audited, a re-read too.
  r.plant.refusing = [] { return std::string("this instance is the standby"); };
  EXPECT_EQ(r.plant.command("dev0", Command{CommandKind::ReadInputs}, {"mqtt", ""}, nullptr), Plant::Accepted::Refused);
  EXPECT_EQ(r.plant.readAgain("dev0"), Plant::Accepted::Refused);
  r.plant.refusing = nullptr;
  const auto has = [&](const std::string& line) { return std::find(r.lines.begin(), r.lines.end(), line) != r.lines.end(); };
  EXPECT_TRUE(has("command from mqtt: dev0 set output 1 on: done")) << ::testing::PrintToString(r.lines);
  EXPECT_TRUE(has("command from http ('op' at 127.0.0.5): dev0 clear counter 3: done"));
  EXPECT_TRUE(has("command from sparkplug: nope clear counters: unknown"));
  EXPECT_TRUE(has("command from mqtt: dev0 read inputs: refused")) << ::testing::PrintToString(r.lines);
  sim.kill();
  ASSERT_TRUE(runUntil(r.loop, [&] { return !r.plant.devices()[0]->online(); }));
  EXPECT_EQ(r.plant.command("dev0", Command{CommandKind::SetOutput, 0, true}, {"mqtt", ""}, nullptr),
            Plant::Accepted::Offline);
  EXPECT_TRUE(has("command from mqtt: dev0 set output 0 on: offline"));
  std::vector<MetricFamily> families;
  for (const FaceStatus* f : r.plant.statuses()) f->metrics(families);
  std::map<std::string, std::string> samples;
  for (const auto& f : families)
    if (f.name == "ostrak_commands_total")
      for (const auto& [labels, v] : f.samples) samples[labels] = v;
  EXPECT_EQ(samples, (std::map<std::string, std::string>{
                         {"source=\"mqtt\",command=\"set output\",result=\"done\"", "1"},
                         {"source=\"mqtt\",command=\"set output\",result=\"offline\"", "1"},
                         {"source=\"http\",command=\"clear counter\",result=\"done\"", "1"},
                         {"source=\"sparkplug\",command=\"clear counters\",result=\"unknown\"", "1"},
                         {"source=\"mqtt\",command=\"read inputs\",result=\"refused\"", "1"},
                     }));
  r.plant.stop();
}

TEST(HttpRoutes, EveryRowTakesItsMethodsAsksForItsLoginAndAnswers) {
  EventLoop loop;
  LogLimiter log(loop, [](const std::string&) {});
  Plant plant(loop, PollingConfig{}, log);
  NotReady status;
  plant.report(status);
  HttpAccess access{true, false, {{"viewer", "look", false}, {"op", "secret", true}}, {"bridge.plant.example"}, "127.0.0.1", 9880, false, "plant"};
  LoginGuard guard;
  const HttpServer::Answered answered;
  const HttpContext c{plant, access, guard, answered, nullptr, nullptr};
  const auto login = std::make_pair(std::string("op"), std::string("secret"));
  for (const HttpRoute& route : httpRoutes()) {
    std::string path(route.path);
    if (const auto at = path.find("{id}"); at != std::string::npos) path.replace(at, 4, "nosuch");
    if (const auto at = path.find("{command}"); at != std::string::npos) path.replace(at, 9, "outputs/1");
    SCOPED_TRACE(path);
    // A method the row does not take: 405 with the ones it does.
    for (const char* method : {"GET", "HEAD", "POST", "PUT", "DELETE"}) {
      const bool takes = std::string(route.methods).find(method) != std::string::npos;
      const HttpReply r = answer(loop, c, {method, path, "{\"on\": true}", {{"Content-Type", "application/json"}}, login});
      if (takes) {
        EXPECT_NE(r.status, 405) << method;
      } else {
        EXPECT_EQ(r.status, 405) << method;
        EXPECT_EQ(r.headers.at("Allow"), route.methods);
      }
    }
    const std::string method = route.methods == "POST" ? "POST" : "GET";
    // Who gets what: anonymous, a wrong login, a viewer, an operator; with
    // the plant's data open to all and with it behind a login.
    using L = HttpRoute::Login;
    const std::pair<std::string, std::string> wrong{"op", "secreT"}, viewer{"viewer", "look"};
    for (const bool readLogin : {false, true}) {
      SCOPED_TRACE(readLogin ? "read = login" : "read = open");
      access.readLogin = readLogin;
      guard = LoginGuard{};  // a wrong login per row: never held off here
      const auto statusOf = [&](std::optional<std::pair<std::string, std::string>> who) {
        const HttpReply r = answer(loop, c, {method, path, "{\"on\": true}", {{"Content-Type", "application/json"}}, who});
        if (r.status == 401) {
          EXPECT_EQ(r.headers.at("WWW-Authenticate").rfind("Basic ", 0), 0u);
        }
        return r.status;
      };
      const int anonymous = statusOf(std::nullopt), guessed = statusOf(wrong), viewed = statusOf(viewer), operated = statusOf(login);
      const bool needsLogin = route.login == L::Any || route.login == L::Operator || (route.login == L::Read && readLogin);
      EXPECT_EQ(anonymous == 401, needsLogin);
      EXPECT_EQ(guessed == 401, route.login != L::Never);  // a wrong login never passes for none
      EXPECT_EQ(viewed, route.login == L::Operator ? 403 : operated);
      EXPECT_NE(operated, 401);
      EXPECT_NE(operated, 403);
    }
    access.readLogin = false;
    // With commands off, a command is refused before any login; without
    // users, nothing else asks for one but /login.
    HttpAccess off;
    const HttpContext closed{plant, off, guard, answered, nullptr, nullptr};
    const HttpReply r = answer(loop, closed, {method, path, "", {}, {}});
    if (route.login == L::Operator) {
      EXPECT_EQ(r.status, 403);
    } else {
      EXPECT_EQ(r.status == 401, route.login == L::Any);
    }
  }
  // The page knows who looks at it: its controls are an operator's alone.
  const std::pair<std::string, std::string> viewer{"viewer", "look"};
  for (const auto& [who, role] : std::vector<std::pair<std::optional<std::pair<std::string, std::string>>, std::string>>{
           {std::nullopt, "data-role=\"\" data-user=\"\""},
           {viewer, "data-role=\"viewer\" data-user=\"viewer\""},
           {login, "data-role=\"operator\" data-user=\"op\""}}) {
    const HttpReply page = answer(loop, c, {"GET", "/", "", {}, who});
    EXPECT_NE(page.body.find("data-commands=\"on\" " + role), std::string::npos) << role;
  }
  // A name is text in the page, never one of its marks.
  HttpAccess marked = access;
  marked.users.push_back({"<b>@SITE@", "pw", false});
  const HttpContext withMarks{plant, marked, guard, answered, nullptr, nullptr};
  const HttpReply named = answer(loop, withMarks, {"GET", "/", "", {}, std::make_pair(std::string("<b>@SITE@"), std::string("pw"))});
  EXPECT_NE(named.body.find("data-user=\"&lt;b&gt;&#64;SITE&#64;\""), std::string::npos);
  EXPECT_EQ(named.body.find("@SITE@"), std::string::npos);
  // /login: the browser's login, then back to the page.
  const HttpReply in = answer(loop, c, {"GET", "/login", "", {}, login});
  EXPECT_EQ(in.status, 303);
  EXPECT_EQ(in.headers.at("Location"), "/");
  // The login box cancelled: a browser gets a page with the way back, a
  // script the line of text; both a 401 that asks for the login.
  for (const std::string path : {"/login", "/"}) {
    HttpAccess withRead = access;
    withRead.readLogin = true;
    const HttpContext readLogin{plant, withRead, guard, answered, nullptr, nullptr};
    const HttpReply browser = answer(loop, readLogin, {"GET", path, "", {{"Accept", "text/html,application/xhtml+xml"}}, {}});
    EXPECT_EQ(browser.status, 401) << path;
    EXPECT_EQ(browser.contentType, "text/html; charset=utf-8") << path;
    EXPECT_NE(browser.body.find("<a href=\"/\">Back to the status page</a>"), std::string::npos) << browser.body;
    EXPECT_TRUE(browser.headers.contains("WWW-Authenticate")) << path;
    const HttpReply script = answer(loop, readLogin, {"GET", path, "", {}, {}});
    EXPECT_EQ(script.status, 401) << path;
    EXPECT_EQ(script.contentType.rfind("text/plain", 0), 0u) << path;
  }
  // What each answers.
  const struct {
    std::string method, path, body;
    std::map<std::string, std::string> headers;
    int status;
    std::string start;  // of the body
  } cases[] = {
      {"GET", "/healthz", "", {}, 200, "ok\n"},
      {"GET", "/readyz", "", {}, 200, "ready\n"},
      {"GET", "/api/v1/devices", "", {}, 200, ""},
      {"GET", "/api/v1/devices/nosuch", "", {}, 404, "{\"error\":\"no device with the id 'nosuch'\"}"},
      {"GET", "/nosuch", "", {}, 404, "no such page"},
      {"GET", "/api/v1/devices/nosuch/outputs/1/more", "", {}, 404, "no such page"},
      {"GET", "/", "", {}, 200, "<!DOCTYPE html>"},
      // A command: its body is JSON (the type in any case), from the page's own origin.
      {"POST", "/api/v1/devices/nosuch/outputs/1", "{\"on\": true}", {{"Content-Type", "Application/JSON; charset=utf-8"}}, 404,
       "{\"error\":\"no device with the id 'nosuch'\"}"},
      {"POST", "/api/v1/devices/nosuch/outputs/1", "{\"on\": true}", {{"Content-Type", "text/plain"}}, 415, "a command's body is JSON"},
      {"POST", "/api/v1/devices/nosuch/outputs/1", "{\"on\": true}", {}, 415, "a command's body is JSON"},
      {"POST", "/api/v1/devices/nosuch/outputs/2", "{\"on\": true}", {{"Content-Type", "application/json"}}, 400,
       "{\"error\":\"no output '2'"},
      {"POST", "/api/v1/devices/nosuch/outputs/1", "{\"on\": 1}", {{"Content-Type", "application/json"}}, 400,
       "{\"error\":\"the body must be"},
      {"POST", "/api/v1/devices/nosuch/counters/clear", "", {{"Content-Type", "application/json"}}, 404, "{\"error\":"},
      {"POST", "/api/v1/devices/nosuch/counters/3/clear", "", {{"Content-Type", "application/json"}, {"Origin", "http://evil.example"}, {"Host", "127.0.0.1:9880"}},
       403, "a page from another origin"},
      {"POST", "/api/v1/devices/nosuch/counters/3/clear", "", {{"Content-Type", "application/json"}, {"Origin", "http://127.0.0.1:9880"}, {"Host", "127.0.0.1:9880"}},
       404, "{\"error\":"},
  };
  for (const auto& x : cases) {
    SCOPED_TRACE(x.method + " " + x.path);
    const HttpReply r = answer(loop, c, {x.method, x.path, x.body, x.headers, login});
    EXPECT_EQ(r.status, x.status) << r.body;
    std::string body = r.body;
    if (r.parts)
      for (std::string part; !(part = r.parts()).empty();) body += part;
    EXPECT_EQ(body.rfind(x.start, 0), 0u) << body;
  }
  // Not ready while a face says why.
  status.why = "not connected to the broker";
  EXPECT_EQ(answer(loop, c, {"GET", "/readyz", "", {}, {}}).status, 503);
}

// Every command request the HTTP face refuses before the plant is one line
// in the log, naming who and why, and one count of
// ostrak_commands_total{source="http",command,result="refused"}.
TEST(HttpRoutes, EveryRefusedCommandIsOneLineAndOneCount) {
  const std::pair<std::string, std::string> op{"op", "secret"}, wrong{"op", "secreT"}, viewer{"viewer", "look"};
  const std::map<std::string, std::string> json{{"Content-Type", "application/json"}};
  const struct {
    const char* what;
    std::optional<std::pair<std::string, std::string>> who;
    std::map<std::string, std::string> headers;
    std::string body;
    bool commandsOn;
    int guesses;  // wrong logins from the address before it
    int status;
    std::string line;
  } cases[] = {
      {"no login", std::nullopt, json, "{\"on\": true}", true, 0, 401, "command from http (at 127.0.0.1): dev0 set output: refused: 401 no login"},
      {"a wrong login", wrong, json, "{\"on\": true}", true, 0, 401, "refused: 401 no login, or a wrong one"},
      {"a viewer", viewer, json, "{\"on\": true}", true, 0, 403, "refused: 403 not an operator's login"},
      {"commands off", op, json, "{\"on\": true}", false, 0, 403, "refused: 403 not an operator's login, or commands off"},
      {"held off", op, json, "{\"on\": true}", true, 10, 429, "refused: 429 too many refused logins"},
      {"a foreign page", op, {{"Content-Type", "application/json"}, {"Origin", "http://evil.example"}, {"Host", "127.0.0.1:9880"}},
       "{\"on\": true}", true, 0, 403, "command from http ('op' at 127.0.0.1): dev0 set output: refused: 403 a page from another origin"},
      {"not JSON", op, {{"Content-Type", "text/plain"}}, "{\"on\": true}", true, 0, 415, "refused: 415 a body that is not JSON"},
      {"a wrong body", op, json, "{\"on\": 1}", true, 0, 400, "refused: 400 the body must be"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    EventLoop loop;
    std::vector<std::string> lines;
    LogLimiter log(loop, [&](const std::string& l) { lines.push_back(l); });
    Plant plant(loop, PollingConfig{}, log);
    HttpAccess access{k.commandsOn, false, {{"viewer", "look", false}, {"op", "secret", true}}, {}, "127.0.0.1", 9880, false, "plant"};
    LoginGuard guard;
    for (int i = 0; i < k.guesses; ++i) guard.failed("127.0.0.1");
    const HttpServer::Answered answered;
    const HttpContext c{plant, access, guard, answered, nullptr, nullptr};
    EXPECT_EQ(answer(loop, c, {"POST", "/api/v1/devices/dev0/outputs/1", k.body, k.headers, k.who}).status, k.status);
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_NE(lines[0].find(k.line), std::string::npos) << lines[0];
    std::vector<MetricFamily> families;
    for (const FaceStatus* f : plant.statuses()) f->metrics(families);
    std::map<std::string, std::string> samples;
    for (const auto& f : families)
      if (f.name == "ostrak_commands_total")
        for (const auto& [labels, v] : f.samples) samples[labels] = v;
    EXPECT_EQ(samples, (std::map<std::string, std::string>{{"source=\"http\",command=\"set output\",result=\"refused\"", "1"}}));
  }
}

TEST(HttpRoutes, OnlyTheBridgesOwnNamesAreServedAndItsOwnOriginsMayCommand) {
  EventLoop loop;
  LogLimiter log(loop, [](const std::string&) {});
  Plant plant(loop, PollingConfig{}, log);
  HttpAccess access{true, false, {{"op", "secret", true}}, {"bridge.plant.example"}, "10.0.0.5", 9880, false, "plant"};
  LoginGuard guard;
  const HttpServer::Answered answered;
  const HttpContext c{plant, access, guard, answered, nullptr, nullptr};
  const auto login = std::make_pair(std::string("op"), std::string("secret"));
  const struct {
    std::string host, origin;
    int status;  // of a command for an unknown device
  } cases[] = {
      {"127.0.0.1:9880", "", 404},
      {"10.0.0.5:9880", "http://10.0.0.5:9880", 404},
      {"localhost:9880", "http://localhost:9880", 404},
      {"[::1]:9880", "http://127.0.0.1:9880", 404},
      {"BRIDGE.plant.example:9880", "http://bridge.plant.example:9880", 404},
      {"bridge.plant.example", "", 404},
      // Names that are not the bridge's: a DNS-rebinding page.
      {"evil.example:9880", "http://evil.example:9880", 421},
      {"evil.example", "", 421},
      {"bridge.plant.example.evil.example:9880", "", 421},
      {"127.0.0.1:98x0", "", 421},
      {"", "", 421},
      // The bridge's own name, but an origin of another site, port or scheme.
      {"127.0.0.1:9880", "http://evil.example:9880", 403},
      {"127.0.0.1:9880", "http://1.2.3.4:9880", 403},
      {"127.0.0.1:9880", "http://127.0.0.1:9881", 403},
      {"127.0.0.1:9880", "https://127.0.0.1:9880", 403},
      {"127.0.0.1:9880", "null", 403},
  };
  for (const auto& x : cases) {
    SCOPED_TRACE(x.host + " " + x.origin);
    std::map<std::string, std::string> headers{{"Host", x.host}, {"Content-Type", "application/json"}};
    if (!x.origin.empty()) headers["Origin"] = x.origin;
    EXPECT_EQ(answer(loop, c, {"POST", "/api/v1/devices/nosuch/counters/clear", "", headers, login}).status, x.status);
    // Every path: a foreign name reads nothing.
    if (x.status == 421) {
      EXPECT_EQ(answer(loop, c, {"GET", "/metrics", "", headers, {}}).status, 421);
    }
  }
}

TEST(HttpRoutes, AnAddressThatKeepsGuessingTheLoginIsHeldOffAndCounted) {
  EventLoop loop;
  LogLimiter log(loop, [](const std::string&) {});
  Plant plant(loop, PollingConfig{}, log);
  HttpAccess access{true, false, {{"op", "secret", true}}, {}, "127.0.0.1", 9880, false, "plant"};
  LoginGuard guard;
  const HttpServer::Answered answered;
  std::vector<std::string> lines;
  const HttpContext c{plant, access, guard, answered, nullptr,
                      [&](const std::string&, const std::string& line) { lines.push_back(line); }};
  const auto post = [&](const std::string& peer, const std::string& password) {
    Request r{"POST", "/api/v1/devices/nosuch/counters/clear", "", {{"Content-Type", "application/json"}},
              std::make_pair(std::string("op\x1b"), password)};
    HttpRequest h = r.http();
    h.peer = peer;
    HttpReply reply = answerHttp(c, h);
    if (reply.later) reply.later([&](HttpReply x) { reply = std::move(x); });
    return reply;
  };
  for (int i = 0; i < LoginGuard::kMaxFailures; ++i) EXPECT_EQ(post("127.0.0.9", "guess" + std::to_string(i)).status, 401) << i;
  EXPECT_EQ(guard.failures(), 10u);
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0], "HTTP: refused a login from 127.0.0.9 as 'op\\x1b'");
  // Held off, the right password included, without looking at it.
  const HttpReply held = post("127.0.0.9", "secret");
  EXPECT_EQ(held.status, 429);
  EXPECT_GT(std::stoi(held.headers.at("Retry-After")), 50);
  EXPECT_EQ(guard.failures(), 10u);
  // Another address is not.
  EXPECT_EQ(post("127.0.0.10", "wrong").status, 401);
  // After the hold-off, a try again.
  const auto later = std::chrono::steady_clock::now() + LoginGuard::kHoldOff + std::chrono::seconds(1);
  EXPECT_EQ(guard.heldOff("127.0.0.9", "", later), 0);
}

// Many addresses each guessing once: a user name guessed from everywhere is
// held off as an address is, other names are not; the table stays within
// its size and forgets what stopped trying (each failure costs the same
// whatever it holds: bench_login_guard).
TEST(HttpRoutes, ALoginGuessedFromManyAddressesIsHeldOffAndTheTableStaysBounded) {
  using Clock = LoginGuard::Clock;
  LoginGuard guard;
  const auto t0 = Clock::now();
  for (int i = 0; i < LoginGuard::kMaxNameFailures; ++i) {
    const std::string peer = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    EXPECT_EQ(guard.heldOff(peer, "op", t0), 0) << i;
    guard.failed(peer, "op", t0);
  }
  EXPECT_GT(guard.heldOff("10.9.9.9", "op", t0), 0) << "the name guessed from everywhere";
  EXPECT_EQ(guard.heldOff("10.9.9.9", "viewer", t0), 0);
  EXPECT_EQ(guard.heldOff("10.9.9.9", "", t0), 0);
  // More addresses than the table holds: it keeps its size.
  for (std::size_t i = 0; i < LoginGuard::kMaxEntries + 1000; ++i)
    guard.failed("a" + std::to_string(i), "name" + std::to_string(i % 7), t0 + std::chrono::seconds(1));
  EXPECT_LE(guard.entries(), LoginGuard::kMaxEntries);
  // An address held off now is kept while the others pass; after the
  // window, what stopped trying is forgotten as new failures come.
  for (int i = 0; i < LoginGuard::kMaxFailures; ++i) guard.failed("192.0.2.1", "", t0 + std::chrono::seconds(2));
  EXPECT_GT(guard.heldOff("192.0.2.1", "", t0 + std::chrono::seconds(2)), 0);
  const auto late = t0 + LoginGuard::kWindow + LoginGuard::kHoldOff + std::chrono::seconds(5);
  for (int i = 0; i < 100; ++i) guard.failed("192.0.2." + std::to_string(10 + i % 50), "", late);
  EXPECT_LT(guard.entries(), LoginGuard::kMaxEntries - 300) << "stale entries left from the front";
  EXPECT_EQ(guard.heldOff("192.0.2.1", "", late), 0);
}

TEST(HttpMetrics, AreGzipCompressedWhenTheScraperAsks) {
  EventLoop loop;
  LogLimiter log(loop, [](const std::string&) {});
  Plant plant(loop, PollingConfig{}, log);
  HttpAccess access;
  LoginGuard guard;
  const HttpServer::Answered answered{{{"metrics", 200}, 12345}};
  Gzip gzip;
  HttpContext c{plant, access, guard, answered, nullptr, nullptr};
  c.gzip = &gzip;
  const auto body = [](HttpReply& r) {
    std::string all;
    for (std::string part; r.parts && !(part = r.parts()).empty();) all += part;
    return all;
  };
  const struct {
    const char* acceptEncoding;
    bool gzip;
  } cases[] = {{nullptr, false},      {"gzip", true},           {"deflate, GZIP;q=0.5", true}, {"gzip;q=0", false},
               {"gzip; q=0.000", false}, {"br, identity", false}, {"x-gzip", false},             {" gzip ;q=1", true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.acceptEncoding ? k.acceptEncoding : "(none)");
    Request req{"GET", "/metrics", "", {}, {}};
    if (k.acceptEncoding) req.headers["Accept-Encoding"] = k.acceptEncoding;
    HttpReply r = answer(loop, c, req);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.at("Vary"), "Accept-Encoding");
    const std::string got = body(r);
    if (!k.gzip) {
      EXPECT_EQ(r.headers.count("Content-Encoding"), 0u);
      EXPECT_EQ(got.rfind("# HELP ", 0), 0u);
      continue;
    }
    EXPECT_EQ(r.headers.at("Content-Encoding"), "gzip");
    // Inflated, it is the text.
    z_stream z{};
    ASSERT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    std::string text(1 << 20, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(got.data()));
    z.avail_in = static_cast<uInt>(got.size());
    z.next_out = reinterpret_cast<Bytef*>(text.data());
    z.avail_out = static_cast<uInt>(text.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    text.resize(text.size() - z.avail_out);
    inflateEnd(&z);
    EXPECT_EQ(text.rfind("# HELP ", 0), 0u);
    EXPECT_NE(text.find("\nostrak_http_requests_total{route=\"metrics\",code=\"200\"} 12345\n"), std::string::npos);
    EXPECT_LT(got.size(), text.size() / 2);
  }
  // Sixteen compressed answers at once at most (each holds zlib's state
  // until its reader has taken it); the next goes as it is, and once one is
  // done, compressed again.
  std::vector<HttpReply> held;
  for (int i = 0; i < 17; ++i) {
    Request req{"GET", "/metrics", "", {{"Accept-Encoding", "gzip"}}, {}};
    held.push_back(answer(loop, c, req));
    held.back().parts();  // under way
  }
  for (int i = 0; i < 16; ++i) EXPECT_EQ(held[static_cast<std::size_t>(i)].headers.count("Content-Encoding"), 1u) << i;
  EXPECT_EQ(held[16].headers.count("Content-Encoding"), 0u);
  held.erase(held.begin());
  Request again{"GET", "/metrics", "", {{"Accept-Encoding", "gzip"}}, {}};
  EXPECT_EQ(answer(loop, c, again).headers.count("Content-Encoding"), 1u);
}

// Scrapes that come together share the face's recent snapshot (a slow
// reader holds it until its answer is out), and let it go before their
// last part.
TEST(HttpMetrics, ScrapesShareTheRecentSnapshotAndLetItGo) {
  EventLoop loop;
  LogLimiter log(loop, [](const std::string&) {});
  Plant plant(loop, PollingConfig{}, log);
  HttpAccess access;
  LoginGuard guard;
  const HttpServer::Answered answered;
  DeviceView d;
  d.id = "shared0";
  auto snapshot = std::make_shared<const std::vector<DeviceView>>(std::vector<DeviceView>{d});
  int asked = 0;
  HttpContext c{plant, access, guard, answered, nullptr, nullptr};
  c.recent = [&] {
    ++asked;
    return snapshot;
  };
  std::vector<HttpReply> scrapes;
  for (int i = 0; i < 3; ++i) scrapes.push_back(answer(loop, c, {"GET", "/metrics", "", {}, {}}));
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(snapshot.use_count(), 4) << "held by each answer, not copied";
  for (auto& r : scrapes) {
    std::string all;
    for (std::string part; !(part = r.parts()).empty();) all += part;
    EXPECT_NE(all.find("ostrak_device_up{device=\"shared0\"}"), std::string::npos);
  }
  EXPECT_EQ(snapshot.use_count(), 1) << "let go once the answers are made";
}

TEST(HttpMetrics, AHistogramsBucketsCountEveryAnswerAtOrBelowTheirBoundAndFacesReportTheirOwn) {
  DeviceView d;
  d.id = "press\"1";
  d.name = "Press";
  d.address = "127.0.0.1:49153";
  // 1 answer in the first bucket, 2 in the second, 4 in the 0.1 s one,
  // 3 above every bound.
  d.stats.roundTrips[0] = 1;
  d.stats.roundTrips[1] = 2;
  d.stats.roundTrips[6] = 4;
  d.stats.roundTrips.back() = 3;
  d.stats.roundTripCount = 10;
  d.stats.roundTripSeconds = 42.5;
  NotReady face;
  const auto parts = metricsParts(std::make_shared<const std::vector<DeviceView>>(std::vector<DeviceView>{d}), {&face}, {{{"none", 400}, 2}, {{"page", 200}, 3}});
  std::string text;
  for (std::string part; !(part = parts()).empty();) text += part;
  std::vector<std::pair<std::string, double>> buckets;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("ostrak_device_request_duration_seconds_bucket{", 0) != 0) continue;
    EXPECT_EQ(line.rfind("ostrak_device_request_duration_seconds_bucket{device=\"press\\\"1\",le=\"", 0), 0u) << line;
    const auto le = line.find("le=\"") + 4;
    buckets.emplace_back(line.substr(le, line.find('"', le) - le), std::stod(line.substr(line.rfind(' ') + 1)));
  }
  ASSERT_EQ(buckets.size(), PollStats::kBuckets.size() + 1);
  const std::vector<double> cumulative{1, 3, 3, 3, 3, 3, 7, 7, 7, 7, 7, 7, 10};
  for (std::size_t i = 0; i < buckets.size(); ++i) EXPECT_EQ(buckets[i].second, cumulative[i]) << buckets[i].first;
  // Each bound as the shortest text of its number, as a rule would write it.
  const std::vector<std::string> bounds{"0.001", "0.0025", "0.005", "0.01", "0.025", "0.05", "0.1",
                                        "0.25",  "0.5",    "1",     "2.5",  "5",     "+Inf"};
  ASSERT_EQ(bounds.size(), buckets.size());
  for (std::size_t i = 0; i < buckets.size(); ++i) EXPECT_EQ(buckets[i].first, bounds[i]);
  EXPECT_NE(text.find("\nostrak_device_request_duration_seconds_count{device=\"press\\\"1\"} 10\n"), std::string::npos);
  EXPECT_NE(text.find("\nostrak_device_request_duration_seconds_sum{device=\"press\\\"1\"} 42.5\n"), std::string::npos);
  EXPECT_NE(text.find("# TYPE ostrak_test_face gauge\nostrak_test_face 7\n"), std::string::npos);
  EXPECT_NE(text.find("\nostrak_http_requests_total{route=\"none\",code=\"400\"} 2\n"), std::string::npos);
  EXPECT_NE(text.find("\nostrak_http_requests_total{route=\"page\",code=\"200\"} 3\n"), std::string::npos);
}

// A listening socket kept from the process's program before it started
// again: taken over on its address (a client that waited in its backlog
// meanwhile is answered), closed when the file names another address.
TEST(HttpServer, TakesOverTheListenerItIsHandedOnItsAddressOnly) {
  const auto listener = [](const char* host) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    ::inet_pton(AF_INET, host, &at.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
    EXPECT_EQ(::listen(fd, 16), 0);
    socklen_t size = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size);
    return std::pair{fd, ntohs(at.sin_port)};
  };
  for (const bool same : {true, false}) {
    SCOPED_TRACE(same ? "the same address" : "another address");
    EventLoop loop;
    HttpServer server(loop, [](const HttpRequest&) {
      HttpReply r;
      r.route = "test";
      r.body = "here\n";
      return r;
    });
    const auto [fd, port] = listener(same ? "127.0.0.1" : "127.0.0.2");
    // A client that connected before anyone accepts, its request sent.
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, same ? "127.0.0.1" : "127.0.0.2", &to.sin_addr);
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(client, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    server.start("127.0.0.1", 0, "", "", fd);
    if (same) {
      EXPECT_EQ(server.port(), port);
      EXPECT_EQ(server.listener(), fd);
      EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "handed on only on purpose";
      std::string answer;
      ASSERT_TRUE(runUntil(loop, [&] {
        char buf[512];
        const ssize_t n = ::recv(client, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) answer.append(buf, static_cast<std::size_t>(n));
        return n == 0;
      }, std::chrono::seconds(5)));
      EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << answer;
      EXPECT_NE(answer.find("\r\n\r\nhere\n"), std::string::npos) << answer;
    } else {
      // A socket of its own on the file's address.
      sockaddr_in bound{};
      socklen_t size = sizeof bound;
      ASSERT_EQ(::getsockname(server.listener(), reinterpret_cast<sockaddr*>(&bound), &size), 0);
      EXPECT_EQ(ntohl(bound.sin_addr.s_addr), 0x7f000001u);
      EXPECT_EQ(server.port(), ntohs(bound.sin_port));
      // The handed socket is closed: its waiting client is reset, not left
      // hanging (5 s at most).
      const timeval wait{5, 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      char buf[16];
      errno = 0;
      EXPECT_EQ(::recv(client, buf, sizeof buf, 0), -1);
      EXPECT_EQ(errno, ECONNRESET);
    }
    ::close(client);
  }
}

// A new stream's first events come from a snapshot shared by the streams
// that open within a second; a change ends its sharing, with or without a
// stream open when it comes (a stream still being written out holds it).
TEST(EventFeed, ASnapshotIsNeverSharedAcrossAChange) {
  test::SimProcess sim;
  Rig r(kPolling, {sim.port()});
  HttpServer server(r.loop, [](const HttpRequest&) {
    HttpReply x;
    x.route = "events";
    x.eventStream = true;
    return x;
  });
  server.start("127.0.0.1", 0);
  EventFeed feed(r.loop, r.plant, server);
  r.plant.start(r.config.devices);
  ASSERT_TRUE(runUntil(r.loop, [&] { return r.plant.devices()[0]->online(); }));
  const auto input0 = [](const std::shared_ptr<const std::vector<DeviceView>>& s) { return s->at(0).known.inputs[0]; };
  int input = 0;
  for (const bool open : {true, false}) {
    SCOPED_TRACE(open ? "a stream open" : "no stream open");
    int client = -1;
    if (open) {
      client = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(server.port());
      ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
      ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
      const std::string request = "GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      ASSERT_EQ(::send(client, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
      ASSERT_TRUE(runUntil(r.loop, [&] { return server.streams() == 1; }));
    }
    const auto held = feed.snapshot();  // as a stream that opened just now
    EXPECT_EQ(feed.snapshot(), held) << "shared within the second";
    input ^= 1;
    sim.command("set 0 " + std::to_string(input));
    ASSERT_TRUE(runUntil(r.loop, [&] { return r.plant.devices()[0]->state().inputs[0] == (input == 1); }));
    const auto after = feed.snapshot();
    EXPECT_NE(after, held);
    EXPECT_EQ(input0(after), input == 1) << "a stream opened after the change shows it";
    if (client >= 0) ::close(client);
    ASSERT_TRUE(runUntil(r.loop, [&] { return server.streams() == 0; }));
  }
  r.plant.stop();
}
