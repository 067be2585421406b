// The bridge behind a site's broker linked to a central one.
#include "bridge_process.h"

using namespace ostrak;
using namespace ostrak::test;
using namespace std::chrono_literals;
using Json = nlohmann::json;

TEST(Site, TheExampleHallBrokerCarriesStatesOutAndCommandsInAndTheBridgeFollowsItsLink) {
  // Certificates for the brokers' TLS: the centre's, and the hall's own
  // that the centre asks for.
  const std::string dir = tempDir();
  ASSERT_EQ(sh("(cd " + dir + " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test-ca -keyout ca.key -out ca.pem" +
               " && openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout centre.key -out centre.csr" +
               " && printf 'subjectAltName=IP:127.0.0.1\\n' > ext" +
               " && openssl x509 -req -in centre.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext -out centre.pem" +
               " && openssl req -newkey rsa:2048 -nodes -subj /CN=hall1 -keyout hall.key -out hall.csr" +
               " && openssl x509 -req -in hall.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out hall.pem" +
               " && chmod 644 centre.key hall.key) >/dev/null 2>&1"),
            0);
  // The centre: a plain listener for the watcher, TLS with client
  // certificates for the hall.
  const std::uint16_t plain = freePort(), secure = freePort(), hallPort = freePort();
  Broker centre("listener " + std::to_string(secure) + " 127.0.0.1\ncafile " + dir + "/ca.pem\ncertfile " + dir +
                    "/centre.pem\nkeyfile " + dir + "/centre.key\nrequire_certificate true\nuse_identity_as_username true\n",
                plain);
  for (int i = 0; i < 100 && !listening(secure); ++i) std::this_thread::sleep_for(50ms);
  // The hall: the example as shipped, with its ports and files replaced.
  std::string site = readText(OSTRAK_SITE_CONF);
  site = replaceLine(site, "listener ", "listener " + std::to_string(hallPort) + " 127.0.0.1");
  site = replaceLine(site, "address ", "address 127.0.0.1:" + std::to_string(secure));
  site = replaceLine(site, "bridge_cafile ", "bridge_cafile " + dir + "/ca.pem");
  site = replaceLine(site, "bridge_certfile ", "bridge_certfile " + dir + "/hall.pem");
  site = replaceLine(site, "bridge_keyfile ", "bridge_keyfile " + dir + "/hall.key");
  Broker hall(site, hallPort, true);
  Watcher atCentre(plain), atHall(hallPort);
  ASSERT_TRUE(atCentre.waitFor("ostrak/hall1/bridge/link", "1")) << "the hall's link did not come up";

  SimProcess sim({"--listen", "127.0.0.1:0", "--devices", "2"});
  const auto ports = sim.ports(2);
  BridgeProcess bridge(config(hallPort, {{"dev0", ports[0]}, {"dev1", ports[1]}},
                              "link_topic = \"ostrak/hall1/bridge/link\"\n", "ostrak/hall1", "127.0.0.1:0"));
  const std::string t = "ostrak/hall1/";
  // State and discovery reach the centre; the entities there follow the link.
  for (const char* id : {"dev0", "dev1"}) {
    ASSERT_TRUE(atCentre.waitFor(t + id + "/availability", "online")) << bridge.log();
    ASSERT_TRUE(atCentre.waitFor(t + id + "/output/0", "OFF")) << bridge.log();
  }
  // dev1's first switch: homeassistant/switch/<node>_dev1/output_0/config.
  const auto switchConfig = [&] {
    for (int i = 0; i < 250; ++i, std::this_thread::sleep_for(20ms))
      for (const auto& m : atCentre.all())
        if (m.topic.rfind("homeassistant/switch/", 0) == 0 && m.topic.find("_dev1/output_0/config") != std::string::npos)
          return m;
    return Message{};
  };
  const Message swMessage = switchConfig();
  ASSERT_FALSE(swMessage.topic.empty()) << "no discovery at the centre";
  const Json sw = Json::parse(swMessage.payload);
  EXPECT_EQ(sw["availability"].back(),
            (Json{{"topic", t + "bridge/link"}, {"payload_available", "1"}, {"payload_not_available", "0"}}));
  EXPECT_EQ(sw["availability_mode"], "all");
  const std::uint16_t httpAt = httpPort(bridge);
  ASSERT_NE(httpAt, 0) << bridge.log();
  EXPECT_EQ(metric(http(httpAt, "GET", "/metrics").body, "ostrak_mqtt_link_up"), 1);

  // A command at the centre reaches the device, and its read-back the centre.
  atCentre.publish(t + "dev1/output/0/set", "ON");
  ASSERT_TRUE(atCentre.waitFor(t + "dev1/output/0", "ON")) << bridge.log();
  EXPECT_EQ(atHall.last(t + "dev1/output/0"), "ON");
  EXPECT_EQ(atCentre.last(t + "dev0/output/0"), "OFF");
  // Then quiet seconds: nothing circulates, on either broker; the command
  // crossed once.
  std::this_thread::sleep_for(1500ms);  // the counters' turn after the switch
  const auto centreBefore = atCentre.all().size(), hallBefore = atHall.all().size();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(atCentre.all().size(), centreBefore);
  EXPECT_EQ(atHall.all().size(), hallBefore);
  EXPECT_EQ(atCentre.count(t + "dev1/output/0/set"), 1u);
  EXPECT_EQ(atHall.count(t + "dev1/output/0/set"), 1u);

  // The centre restarts empty: the hall sees its link go and come back, the
  // bridge publishes everything again, and the centre has every state.
  atHall.clear();
  centre.kill();
  ASSERT_TRUE(atHall.waitFor(t + "bridge/link", "0"));
  EXPECT_EQ(metric(http(httpAt, "GET", "/metrics").body, "ostrak_mqtt_link_up"), 0);
  centre.start();
  Watcher emptyCentre(plain);
  for (const char* id : {"dev0", "dev1"}) {
    EXPECT_TRUE(emptyCentre.waitFor(t + id + "/availability", "online", 15s)) << id;
    EXPECT_TRUE(emptyCentre.waitFor(t + id + "/state", *atCentre.last(t + id + "/state"), 5s)) << id;
  }
  EXPECT_TRUE(emptyCentre.waitFor(swMessage.topic, swMessage.payload, 5s));
  EXPECT_TRUE(atHall.waitFor(t + "bridge/link", "1"));
  // Published again by the bridge, not only handed on by the hall's broker.
  EXPECT_GE(atHall.waitCount(t + "dev0/state", 0, 5s), 1u);
  EXPECT_NE(bridge.log().find("the link to the central broker is up"), std::string::npos) << bridge.log();

  // The hall's broker dies: the centre says its link is down.
  hall.kill();
  EXPECT_TRUE(emptyCentre.waitFor(t + "bridge/link", "0", 5s));
}

