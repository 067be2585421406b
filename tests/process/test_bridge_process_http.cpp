// The bridge as a process on its HTTP face.
#include <cmath>
#include <regex>

#include "bridge_process.h"

using namespace ostrak;
using namespace ostrak::test;
using namespace std::chrono_literals;
using Json = nlohmann::json;

TEST(Http, EveryEndpointAnswersWithItsStatusTypeAndShape) {
  Plant p(2, true, "127.0.0.1:0");
  const std::uint16_t port = p.onlineWithHttp();
  ASSERT_NE(port, 0) << p.bridge->log();
  const struct {
    std::string method, target, body;
    int status;
    std::string type;  // the content type's start
  } cases[] = {
      {"GET", "/healthz", "", 200, "text/plain"},
      {"GET", "/readyz", "", 200, "text/plain"},
      {"GET", "/metrics", "", 200, "text/plain; version=0.0.4"},
      {"GET", "/api/v1/devices", "", 200, "application/json"},
      {"GET", "/api/v1/devices/dev1", "", 200, "application/json"},
      {"GET", "/api/v1/devices/nope%e2%82%ac", "", 404, "application/json"},
      {"GET", "/api/v1/devices/nope%1b", "", 400, "text/plain"},  // a control byte in the path
      {"GET", "/nope", "", 404, "text/plain"},
      {"GET", "/../../etc/passwd", "", 404, "text/plain"},
      {"POST", "/metrics", "{}", 405, "text/plain"},
      {"DELETE", "/api/v1/devices/dev0", "", 405, "text/plain"},
      {"GET", "/" + std::string(3000, 'a'), "", 414, "text/plain"},
      {"POST", "/api/v1/devices", std::string(5000, 'x'), 413, "text/plain"},
      {"GET", "/", "", 200, "text/html"},
      {"GET", "/api/v1/devices/dev0/outputs/0", "", 405, "text/plain"},
      {"POST", "/api/v1/devices/dev0/outputs/0", "{\"on\": true}", 403, "text/plain"},  // commands are off
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target.substr(0, 40));
    HttpAnswer a = http(port, c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.headers["content-type"].rfind(c.type, 0), 0u) << a.headers["content-type"];
  }
  // The shapes: an array of every device, one object, an error.
  const Json all = Json::parse(http(port, "GET", "/api/v1/devices").body);
  ASSERT_TRUE(all.is_array());
  ASSERT_EQ(all.size(), 2u);
  for (const auto& d : all) {
    for (const char* key : {"id", "name", "address", "online", "connected", "state", "stats"})
      EXPECT_TRUE(d.contains(key)) << key << " in " << d.dump();
    EXPECT_EQ(d["online"], true);
    EXPECT_EQ(d["state"]["counters"].size(), 12u);
    EXPECT_GT(d["stats"]["ticks_answered"].get<int>(), 0);
  }
  EXPECT_EQ(all[1]["id"], "dev1");
  EXPECT_EQ(all[1]["address"], "127.0.0.1:" + std::to_string(p.ports[1]));
  const Json one = Json::parse(http(port, "GET", "/api/v1/devices/dev1").body);
  EXPECT_EQ(one["name"], "Device dev1");
  const Json missing = Json::parse(http(port, "GET", "/api/v1/devices/nope%e2%82%ac").body);
  EXPECT_EQ(missing["error"], "no device with the id 'nope\u20ac'");
  // Every answer was counted by its code, and the bridge is still well.
  const std::string scrape = http(port, "GET", "/metrics").body;
  // By the route that answered: what no route takes and the server's own
  // refusals as "none".
  EXPECT_GE(metric(scrape, "ostrak_http_requests_total{route=\"none\",code=\"404\"}"), 1) << scrape;
  EXPECT_GE(metric(scrape, "ostrak_http_requests_total{route=\"device\",code=\"404\"}"), 1) << scrape;
  EXPECT_EQ(metric(scrape, "ostrak_http_requests_total{route=\"none\",code=\"414\"}"), 1);
  EXPECT_EQ(http(port, "GET", "/healthz").body, "ok\n");
}

TEST(Http, MetricsFollowTheDevicesAndPassPromtool) {
  Broker broker;
  Watcher w(broker.port());
  auto sim = std::make_unique<SimProcess>();
  const std::uint16_t simPort = sim->port();
  // A second device whose name needs escaping in a label (a backslash, a
  // quote); it is never there.
  BridgeProcess bridge(config(broker.port(), {{"dev0", simPort}}, "", "ostrak", "127.0.0.1:0") +
                       "[[device]]\nid = \"hall\"\nname = \"Hall\\\\1 \\\"north\\\"\"\naddress = \"127.0.0.1:1\"\n");
  ASSERT_TRUE(w.waitFor("ostrak/dev0/availability", "online")) << bridge.log();
  const std::uint16_t port = httpPort(bridge);
  ASSERT_NE(port, 0) << bridge.log();
  const auto scrape = [&] { return http(port, "GET", "/metrics").body; };
  // A live scrape, as Prometheus's own checker reads it.
  const std::string dir = tempDir();
  write(dir + "/scrape.txt", scrape());
  EXPECT_EQ(sh("promtool check metrics < " + dir + "/scrape.txt"), 0);
  EXPECT_NE(readText(dir + "/scrape.txt").find("name=\"Hall\\\\1 \\\"north\\\"\""), std::string::npos);
  // Compressed when asked, as Prometheus asks: the same text through gzip.
  const HttpAnswer z = http(port, "GET", "/metrics", "", "Accept-Encoding: gzip\r\n");
  ASSERT_EQ(z.status, 200);
  EXPECT_EQ(z.headers.at("content-encoding"), "gzip");
  write(dir + "/scrape.gz", z.body);
  EXPECT_EQ(sh("gzip -dc < " + dir + "/scrape.gz > " + dir + "/unzipped.txt && promtool check metrics < " + dir +
               "/unzipped.txt"),
            0);
  std::string m = scrape();
  EXPECT_EQ(metric(m, "ostrak_device_up{device=\"dev0\"}"), 1);
  EXPECT_EQ(metric(m, "ostrak_device_connects_total{device=\"dev0\"}"), 1);
  EXPECT_EQ(metric(m, "ostrak_device_input{device=\"dev0\",input=\"0\"}"), 0);
  EXPECT_EQ(metric(m, "ostrak_mqtt_connected"), 1);
  EXPECT_GT(metric(m, "ostrak_device_request_duration_seconds_count{device=\"dev0\"}"), 0);
  EXPECT_EQ(metric(m, "ostrak_bridge_build_info{version=\"" OSTRAK_VERSION "\"}"), 1);
  // The device goes away: down, its end counted, then every retry refused.
  sim.reset();
  ASSERT_TRUE(w.waitFor("ostrak/dev0/availability", "offline")) << bridge.log();
  std::this_thread::sleep_for(1s);
  m = scrape();
  EXPECT_EQ(metric(m, "ostrak_device_up{device=\"dev0\"}"), 0);
  EXPECT_EQ(metric(m, "ostrak_device_connected{device=\"dev0\"}"), 0);
  const double ended = metric(m, "ostrak_device_connect_failures_total{device=\"dev0\",reason=\"closed\"}") +
                       metric(m, "ostrak_device_connect_failures_total{device=\"dev0\",reason=\"reset\"}");
  EXPECT_EQ(ended, 1);
  EXPECT_GE(metric(m, "ostrak_device_connect_failures_total{device=\"dev0\",reason=\"refused\"}"), 1);
  // Its last values are not shown as live: no value series in /metrics (as
  // before its first read), and in the API its state is marked stale, with
  // since when and why.
  EXPECT_EQ(metric(m, "ostrak_device_input{device=\"dev0\",input=\"0\"}"), -1);
  EXPECT_EQ(metric(m, "ostrak_device_output{device=\"dev0\",output=\"1\"}"), -1);
  EXPECT_EQ(metric(m, "ostrak_device_events{device=\"dev0\",counter=\"11\"}"), -1);
  const Json away = Json::parse(http(port, "GET", "/api/v1/devices/dev0").body);
  EXPECT_EQ(away["online"], false);
  EXPECT_EQ(away["reason"], "refused") << away;  // the last try's
  ASSERT_TRUE(away["offline_since"].is_string()) << away;
  EXPECT_TRUE(std::regex_match(away["offline_since"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
      << away;
  EXPECT_EQ(away["state"]["stale"], true) << away;
  EXPECT_EQ(away["state"]["output1"], false) << "the last read stays";
  // Back on its port: up again, with one more connect.
  sim = std::make_unique<SimProcess>(std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(simPort)});
  ASSERT_TRUE(w.waitFor("ostrak/dev0/availability", "online", 10s)) << bridge.log();
  m = scrape();
  EXPECT_EQ(metric(m, "ostrak_device_up{device=\"dev0\"}"), 1);
  EXPECT_EQ(metric(m, "ostrak_device_connects_total{device=\"dev0\"}"), 2);
  EXPECT_EQ(metric(m, "ostrak_device_input{device=\"dev0\",input=\"0\"}"), 0);
  const Json back = Json::parse(http(port, "GET", "/api/v1/devices/dev0").body);
  EXPECT_EQ(back["offline_since"], nullptr);
  EXPECT_EQ(back["reason"], nullptr);
  EXPECT_EQ(back["state"]["stale"], false);
  // Times in RFC 3339 as elsewhere in the API; the round trips' sum without
  // float noise (to the microsecond).
  const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  for (const char* k : {"last_answer", "online_since"}) {
    ASSERT_TRUE(back["stats"][k].is_string()) << k << back;
    EXPECT_TRUE(std::regex_match(back["stats"][k].get<std::string>(), rfc3339)) << k << back;
  }
  const double sum = back["stats"]["round_trip_seconds"].get<double>();
  EXPECT_GT(sum, 0) << back;
  EXPECT_EQ(back["stats"]["round_trip_seconds"].dump(), Json(std::round(sum * 1e6) / 1e6).dump()) << back;
  // Without the broker the bridge is not ready, and says why.
  broker.kill();
  ASSERT_TRUE([&] {
    for (int i = 0; i < 100; ++i, std::this_thread::sleep_for(50ms))
      if (http(port, "GET", "/readyz").status == 503) return true;
    return false;
  }());
  EXPECT_EQ(http(port, "GET", "/readyz").body, "not connected to the broker\n");  // not where: anybody may ask
  EXPECT_EQ(metric(scrape(), "ostrak_mqtt_connected"), 0);
}

TEST(Http, TheEventStreamSendsEveryDeviceThenEachChangeFromTheNextTick) {
  Plant p(2, true, "127.0.0.1:0");
  const std::uint16_t port = p.onlineWithHttp();
  ASSERT_NE(port, 0) << p.bridge->log();
  HttpStreamClient stream(port, "/api/v1/events");
  const auto seen = [](std::size_t n) { return [n](const std::string& t) { return events(t).size() >= n; }; };
  ASSERT_TRUE(stream.readUntil(seen(2))) << stream.text;
  EXPECT_EQ(stream.text.rfind("HTTP/1.1 200", 0), 0u) << stream.text;
  EXPECT_NE(stream.text.find("Content-Type: text/event-stream"), std::string::npos) << stream.text;
  auto e = events(stream.text);
  EXPECT_EQ(e[0]["id"], "dev0");
  EXPECT_EQ(e[1]["id"], "dev1");
  EXPECT_EQ(e[1]["state"]["input0"], false);
  // An input changes: the event comes from the tick under way or the next
  // one, never later.
  const auto asked = Json::parse(http(port, "GET", "/api/v1/devices/dev1").body)["stats"]["ticks_asked"].get<int>();
  p.sim.command("@1 set 0 1");
  const auto changed = [](const std::string& t) {
    for (const auto& x : events(t))
      if (x["id"] == "dev1" && x["state"].is_object() && x["state"]["input0"] == true) return true;
    return false;
  };
  ASSERT_TRUE(stream.readUntil(changed)) << stream.text << p.bridge->log();
  for (const auto& x : events(stream.text)) {
    if (x["id"] == "dev1" && x["state"]["input0"] == true) {
      EXPECT_LE(x["stats"]["ticks_answered"].get<int>(), asked + 2);
    }
  }
  // Nothing more while nothing changes; a killed device is told offline.
  const std::size_t before = events(stream.text).size();
  std::this_thread::sleep_for(500ms);
  stream.readUntil([](const std::string&) { return false; }, 100ms);
  EXPECT_EQ(events(stream.text).size(), before) << stream.text;
  p.sim.kill();
  ASSERT_TRUE(stream.readUntil([&](const std::string& t) {
    auto all = events(t);
    return std::count_if(all.begin(), all.end(), [](const Json& x) { return x["online"] == false; }) == 2;
  })) << stream.text;
}

TEST(Http, CommandsNeedAnOperatorJsonAndThePagesOwnOriginAndAnswerWithTheReadBack) {
  const std::string dir = tempDir();
  write(dir + "/viewer-password", "l00k\n");
  const std::string withLogin = "commands = true\nusername = \"op\"\npassword_file = \"" + dir +
                                "/http-password\"\n[[http.user]]\nname = \"viewer\"\nrole = \"viewer\"\npassword_file = \"" + dir +
                                "/viewer-password\"\n";
  // An empty password is no login: the bridge does not start (the file is
  // read as --check reads it, exit 2, its line and key named).
  write(dir + "/http-password", "\n");
  {
    BridgeProcess empty(config(1, {}, "", "ostrak", "127.0.0.1:0", withLogin));
    EXPECT_EQ(empty.wait(), 2);
    EXPECT_NE(empty.log().find("bridge.toml:16: http.password_file: holds no password on its first line"),
              std::string::npos)
        << empty.log();
  }
  write(dir + "/http-password", "s3cret\n");
  Plant p(2, true, "127.0.0.1:0", withLogin);
  const std::uint16_t port = p.onlineWithHttp();
  ASSERT_NE(port, 0) << p.bridge->log();
  const std::string login = "Authorization: Basic b3A6czNjcmV0\r\n";  // op:s3cret
  const std::string json = "Content-Type: application/json\r\n";
  const std::string own = "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string on = "{\"on\": true}";
  const std::string out1 = "/api/v1/devices/dev0/outputs/1";
  const struct {
    std::string what, target, headers, body;
    int status;
  } cases[] = {
      {"no login", out1, json, on, 401},
      {"a viewer's login", out1, "Authorization: Basic dmlld2VyOmwwMGs=\r\n" + json + own, on, 403},  // viewer:l00k
      {"a viewer's name with the operator's password", out1, "Authorization: Basic dmlld2VyOnMzY3JldA==\r\n" + json, on, 401},
      {"a wrong password", out1, "Authorization: Basic b3A6d3Jvbmch\r\n" + json, on, 401},
      {"a longer password", out1, "Authorization: Basic b3A6czNjcmV0Mg==\r\n" + json, on, 401},
      {"no content type", out1, login, on, 415},
      {"a form", out1, login + "Content-Type: application/x-www-form-urlencoded\r\n", "on=true", 415},
      {"another site's page", out1, login + json + "Origin: http://evil.example\r\n", on, 403},
      {"a body that is no switch", out1, login + json, "{\"on\": \"yes\"}", 400},
      {"a body that is no JSON", "/api/v1/devices/dev0/counters/clear", login + json, "{on", 400},
      {"no such output", "/api/v1/devices/dev0/outputs/2", login + json, on, 400},
      {"no such counter", "/api/v1/devices/dev0/counters/12/clear", login + json, "{}", 400},
      {"no such device", "/api/v1/devices/nope/outputs/0", login + json, on, 404},
      {"no such command", "/api/v1/devices/dev0/outputs/0/toggle", login + json, on, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const HttpAnswer a = http(port, "POST", c.target, c.body, c.headers);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 401) {
      EXPECT_EQ(a.headers.at("www-authenticate"), "Basic realm=\"ostrak-bridge\", charset=\"UTF-8\"");
    }
  }
  // Nothing of that reached the device.
  EXPECT_EQ(p.watch.last("ostrak/dev0/output/1"), "OFF");
  // The page is open to anyone (read = "open") and offers the login; an
  // operator's page has its switches.
  const HttpAnswer open = http(port, "GET", "/");
  EXPECT_EQ(open.status, 200);
  EXPECT_NE(open.body.find("data-commands=\"on\" data-role=\"\""), std::string::npos);
  const HttpAnswer page = http(port, "GET", "/", "", login);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("data-commands=\"on\" data-role=\"operator\" data-user=\"op\""), std::string::npos);
  EXPECT_EQ(http(port, "GET", "/login").status, 401);
  const HttpAnswer in = http(port, "GET", "/login", "", login);
  EXPECT_EQ(in.status, 303);
  EXPECT_EQ(in.headers.at("location"), "/");
  // A switch: the answer is the device read back, and the broker hears it.
  HttpAnswer a = http(port, "POST", out1, on, login + json + own);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Json::parse(a.body)["state"]["output1"], true) << a.body;
  EXPECT_TRUE(p.watch.waitFor("ostrak/dev0/output/1", "ON"));
  EXPECT_EQ(p.watch.last("ostrak/dev1/output/1"), "OFF");
  // Clearing one counter, then all of them.
  p.sim.command("@0 pulse 0 3");
  p.sim.command("@0 pulse 1 2");
  ASSERT_TRUE(p.watch.waitFor("ostrak/dev0/counter/1", "2"));
  a = http(port, "POST", "/api/v1/devices/dev0/counters/0/clear", "{}", login + json);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Json::parse(a.body)["state"]["counters"][0], 0) << a.body;
  EXPECT_EQ(Json::parse(a.body)["state"]["counters"][1], 2) << a.body;
  a = http(port, "POST", "/api/v1/devices/dev0/counters/clear", "", login + "Content-Type: application/json; charset=utf-8\r\n");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Json::parse(a.body)["state"]["counters"][1], 0) << a.body;
  // An offline device takes no command.
  p.sim.kill();
  ASSERT_TRUE(p.watch.waitFor("ostrak/dev0/availability", "offline"));
  a = http(port, "POST", out1, "{\"on\": false}", login + json);
  EXPECT_EQ(a.status, 409) << a.body;
  EXPECT_EQ(Json::parse(a.body)["error"], "the device is offline");
  // Each command one line of the log, with who asked, and one count.
  const std::string& log = p.bridge->log();
  for (const char* line : {"command from http ('op' at 127.0.0.1): dev0 set output 1 on: done",
                           "command from http ('op' at 127.0.0.1): dev0 clear counter 0: done",
                           "command from http ('op' at 127.0.0.1): dev0 clear counters: done",
                           "command from http ('op' at 127.0.0.1): dev0 set output 1 off: offline"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  const std::string scrape = http(port, "GET", "/metrics").body;
  EXPECT_EQ(metric(scrape, "ostrak_commands_total{source=\"http\",command=\"set output\",result=\"done\"}"), 1);
  // An answer that waited for the device is its route's too.
  EXPECT_EQ(metric(scrape, "ostrak_http_requests_total{route=\"command\",code=\"200\"}"), 3) << scrape;
  EXPECT_EQ(metric(scrape, "ostrak_http_requests_total{route=\"command\",code=\"409\"}"), 1);
}

TEST(Http, ReadLoginKeepsThePlantsDataForItsUsersAndReloadsWhoTheyAre) {
  const std::string dir = tempDir();
  write(dir + "/viewer-password", "l00k\n");
  const std::string users = "read = \"login\"\n[[http.user]]\nname = \"viewer\"\nrole = \"viewer\"\npassword_file = \"" + dir +
                            "/viewer-password\"\n";
  Plant p(1, true, "127.0.0.1:0", users);
  const std::uint16_t port = p.onlineWithHttp();
  ASSERT_NE(port, 0) << p.bridge->log();
  const std::string viewer = "Authorization: Basic dmlld2VyOmwwMGs=\r\n";  // viewer:l00k
  for (const char* path : {"/", "/metrics", "/api/v1/devices", "/api/v1/devices/dev0", "/api/v1/events"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(http(port, "GET", path).status, 401);
    EXPECT_EQ(http(port, "HEAD", path, "", viewer).status, 200);
  }
  // What tells a supervisor whether the bridge runs needs none.
  EXPECT_EQ(http(port, "GET", "/healthz").status, 200);
  EXPECT_EQ(http(port, "GET", "/readyz").status, 200);
  // The viewer's page has no switches; commands are off here anyway.
  EXPECT_NE(http(port, "GET", "/", "", viewer).body.find("data-commands=\"off\" data-role=\"viewer\""), std::string::npos);
  // A new password is the login from the reload on.
  write(dir + "/viewer-password", "n3w\n");
  if (!p.bridge->signal(SIGHUP)) GTEST_SKIP() << "no signals here";
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (p.bridge->log().find("reloading ") == std::string::npos && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_NE(p.bridge->log().find("reloading "), std::string::npos) << p.bridge->log();
  EXPECT_EQ(http(port, "GET", "/metrics", "", viewer).status, 401);
  EXPECT_EQ(http(port, "GET", "/metrics", "", "Authorization: Basic dmlld2VyOm4zdw==\r\n").status, 200);  // viewer:n3w
}

TEST(Http, ServesHttpsWithTheConfiguredCertificate) {
  const std::string dir = tempDir();
  ASSERT_EQ(sh("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
               "-keyout " + dir + "/http.key -out " + dir + "/http.pem >/dev/null 2>&1"),
            0);
  Plant p(1, true, "127.0.0.1:0", "cert_file = \"" + dir + "/http.pem\"\nkey_file = \"" + dir + "/http.key\"\n");
  const std::uint16_t port = p.onlineWithHttp("https");
  ASSERT_NE(port, 0) << p.bridge->log();
  // A client that trusts the certificate gets the page; plain HTTP gets nothing.
  const std::string get = "python3 -c 'import ssl, sys, urllib.request; "
                          "c = ssl.create_default_context(cafile=sys.argv[1]); "
                          "sys.exit(0 if urllib.request.urlopen(sys.argv[2], context=c).read() == b\"ok\\n\" else 1)' ";
  EXPECT_EQ(sh(get + dir + "/http.pem https://127.0.0.1:" + std::to_string(port) + "/healthz"), 0);
  EXPECT_EQ(http(port, "GET", "/healthz").status, 0);
}

TEST(Http, StuckEventReadersAndIdleConnectionsHoldUpNoDevice) {
  constexpr int kDevices = 100;
  Plant p(kDevices, false, "", "", true);
  // A slower tick and a patient timeout, so that a miss means a held-up
  // loop (which stalls for as long as a reader is stuck) and not a busy
  // test machine; ASan's quarantine kept small, so that resident memory
  // shows the bridge's own.
  std::string toml = config(p.broker.port(), p.devices(), "", "ostrak", "127.0.0.1:0");
  toml.replace(toml.find("interval_ms = 100\ntimeout_ms = 200"), 34, "interval_ms = 300\ntimeout_ms = 3000");
  const char* asan = std::getenv("ASAN_OPTIONS");
  p.bridge = std::make_unique<BridgeProcess>(
      toml, std::map<std::string, std::string>{{"ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=1"}});
  const std::uint16_t port = p.onlineWithHttp();
  ASSERT_NE(port, 0) << p.bridge->log();
  const auto scrape = [&] { return http(port, "GET", "/metrics").body; };
  const double residentBefore = metric(scrape(), "process_resident_memory_bytes");
  HttpStreamClient reader(port, "/api/v1/events");
  ASSERT_TRUE(reader.readUntil([](const std::string& t) { return events(t).size() >= kDevices; }, 10s));
  // 20 readers that never read (from two addresses: 16 at most from one),
  // with small receive buffers so that the bridge's side fills soon.
  std::vector<std::unique_ptr<HttpStreamClient>> stuck;
  for (int i = 0; i < 20; ++i)
    stuck.push_back(std::make_unique<HttpStreamClient>(port, "/api/v1/events", i < 10 ? "127.0.0.2" : "127.0.0.3", 4096));
  // 300 connections that say nothing, from two addresses: 16 of each kept
  // until idle for 10 s, the others closed at once. (From many addresses,
  // those past 64 would wait in the system's accept queue for a free slot.)
  std::vector<int> idle;
  for (int i = 0; i < 300; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000004u + static_cast<std::uint32_t>(i % 2));
    ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from);
    const sockaddr_in to = loopback(port);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    idle.push_back(fd);
  }
  // Every counter of every device moves until the reader that reads has
  // been sent a megabyte more than a stuck one may hold (its backlog, the
  // two socket buffers): counted in bytes, not in seconds, because a busy
  // machine polls and coalesces into fewer events in the same time.
  const std::size_t first = reader.text.size();
  const std::size_t farBehind = first + 256 * 1024 + 2 * 64 * 1024 + 1024 * 1024;
  int pulses = 0;
  for (const auto end = std::chrono::steady_clock::now() + 90s;
       reader.text.size() < farBehind && std::chrono::steady_clock::now() < end;) {
    p.sim.command("@* pulse 0 1");
    ++pulses;
    reader.readUntil([](const std::string&) { return false; }, 100ms);
    p.sim.drain();  // the console's answers
  }
  ASSERT_GE(reader.text.size(), farBehind) << p.bridge->log();
  ASSERT_TRUE(reader.readUntil([&](const std::string& t) {
    const auto e = events(t);
    return std::count_if(e.begin(), e.end(), [&](const Json& x) { return x["state"]["counters"][0] == pulses; }) == kDevices;
  }, 10s)) << p.bridge->log();
  // Each stuck reader, read at last, gets what was waiting and then its end.
  for (auto& s : stuck) {
    EXPECT_TRUE(s->readUntil([](const std::string&) { return false; }, 5s) == false && s->ended);
    EXPECT_LT(s->text.size(), reader.text.size());
  }
  // The idle connections are closed once idle for 10 s (those past the
  // limits at once), and the server takes requests again.
  for (const int fd : idle) {
    pollfd pf{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&pf, 1, 12000), 1);
    char c;
    EXPECT_LE(::recv(fd, &c, 1, 0), 0);
    ::close(fd);
  }
  const std::string m = scrape();
  ASSERT_NE(m, "");
  // No device missed a tick, and memory stayed within what the readers may hold.
  for (int i = 0; i < kDevices; ++i)
    EXPECT_EQ(metric(m, "ostrak_device_poll_misses_total{device=\"dev" + std::to_string(i) + "\"}"), 0) << i;
  EXPECT_LT(metric(m, "process_resident_memory_bytes") - residentBefore, 32.0 * 1024 * 1024);
  // The reader that kept reading is still there, kept alive by comments.
  EXPECT_TRUE(reader.readUntil([](const std::string& t) { return t.find(": keep-alive") != std::string::npos; }, 16s));
  EXPECT_FALSE(reader.ended);
}

