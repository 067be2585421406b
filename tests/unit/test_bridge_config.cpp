// The bridge's configuration read directly: every kind of bad file named by
// its line and key, what a reload can apply, and the files it names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/config.h"
#include "config/secrets.h"

using namespace ostrak::bridge;

namespace {

// parseConfig, then checkFiles, as loadConfig does after reading the file.
std::string errorOf(const std::string& text) {
  // Parsing comes before the file checks inside one try, so a text with a wrong key is reported
  // for that key and its files are not looked at. A ConfigError from either step becomes the
  // returned text; another exception type passes through and fails the test.
  try {
    checkFiles(parseConfig(text, "bad.toml"));
  } catch (const ConfigError& e) {
    return e.what();
  }
  // An empty result means both steps accepted the text.
  return "";
}

}  // namespace

// A password file is read as the start reads it, by --check as by a
// reload: small, and an HTTP user's first line not empty.
TEST(Config, APasswordFileIsReadAsTheStartReadsIt) {
  // The process id in the directory's name keeps two test processes running at once from writing
  // or removing each other's files.
  const std::string dir = ::testing::TempDir() + "ostrak-config-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  // Writes one file under dir, readable by its owner alone, and returns its full path, ready to be
  // put into a configuration text.
  const auto file = [&](const std::string& name, const std::string& text) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the mode is set and before anything reads the file.
    std::ofstream(dir + "/" + name) << text;
    ::chmod((dir + "/" + name).c_str(), 0600);
    return dir + "/" + name;
  };
  // 70 << 10 is 71,680 bytes, over the limit of 64 KiB (65,536). The file named empty is not
  // empty: its first line is, and the password on its second line must not be taken instead.
  const std::string big = file("big", std::string(70 << 10, 'x')), empty = file("empty", "\nsecret\n"),
                    good = file("good", "secret\n");
  const auto http = [](const std::string& path) {
    return "[http]\ncommands = true\nusername = \"op\"\npassword_file = \"" + path + "\"\n";
  };
  EXPECT_NE(errorOf(http(big)).find("bad.toml:4: http.password_file: is larger than 64 KiB"), std::string::npos)
      << errorOf(http(big));
  EXPECT_NE(errorOf(http(empty)).find("bad.toml:4: http.password_file: holds no password on its first line"),
            std::string::npos)
      << errorOf(http(empty));
  // The size limit holds for the broker's password file too, not just for the HTTP login.
  EXPECT_NE(errorOf("[mqtt]\nusername = \"b\"\npassword_file = \"" + big + "\"\n").find("mqtt.password_file: is larger than"),
            std::string::npos);
  // The same text with a good file is accepted, which shows that the errors above come from the
  // files' contents and not from the rest of the text.
  EXPECT_EQ(errorOf(http(good)), "");
  std::filesystem::remove_all(dir);
}

// A plant's devices from a file, one a line, beside [[device]] tables:
// what each line may leave out, and every kind of bad line named by its
// number.
TEST(Config, DevicesComeFromAFileOneALine) {
  // The parse only notes the path in devicesFile; the lines themselves are handed to
  // addDevicesFile below, so no d.csv has to exist. The one [[device]] table becomes devices[0],
  // and the 500 ms and 300 ms are what the file's devices inherit.
  Config c = parseConfig("[polling]\ninterval_ms = 500\ntimeout_ms = 300\n[plant]\ndevices_file = \"d.csv\"\n"
                         "[[device]]\nid = \"press01\"\naddress = \"10.0.0.1\"\n",
                         "bridge.toml");
  EXPECT_EQ(c.devicesFile, "d.csv");
  addDevicesFile(c,
                 "# hall 1\n"
                 "10.0.0.7\n"
                 "  10.0.0.8:49154 , pump2 , Pump 2 , 2000\r\n"
                 "\n"
                 "10.0.0.9,,Yard gate   # by the road\n",
                 "d.csv");
  // One device from the table and three from the file, which are appended after it. This is an
  // ASSERT because the indexes below would run past the end of a shorter list.
  ASSERT_EQ(c.devices.size(), 4u);
  EXPECT_EQ(c.devicesFromFile, 3u);
  // Without an ID the address serves as one, with its dots turned into underscores, since an id
  // may hold only letters, digits, _ and -. The name in turn falls back to the id.
  EXPECT_EQ(c.devices[1].id, "10_0_0_7");
  EXPECT_EQ(c.devices[1].name, "10_0_0_7");
  // An address without a port gets 49153.
  EXPECT_EQ(c.devices[1].port, 49153);
  EXPECT_EQ(c.devices[1].interval, std::chrono::milliseconds(500));
  EXPECT_EQ(c.devices[2].id, "pump2");
  EXPECT_EQ(c.devices[2].name, "Pump 2");
  EXPECT_EQ(c.devices[2].host, "10.0.0.8");
  EXPECT_EQ(c.devices[2].port, 49154);
  // The fourth field, 2000, replaces the 500 ms of [polling]. A line has no field for the timeout,
  // so that stays at the inherited 300 ms.
  EXPECT_EQ(c.devices[2].interval, std::chrono::milliseconds(2000));
  EXPECT_EQ(c.devices[2].timeout, std::chrono::milliseconds(300));
  // Nothing between two commas counts as a field left out, so the id is again made from the
  // address. The name on the same line loses the comment and the spaces before it.
  EXPECT_EQ(c.devices[3].id, "10_0_0_9");
  EXPECT_EQ(c.devices[3].name, "Yard gate");
  const struct {
    const char* text;
    const char* message;
  } bad[] = {
      {"10.0.0.1,press01\n", "d.csv:1: id: 'press01' is used twice"},
      {"# a\n10.0.0.2,x\n10.0.0.3,x\n", "d.csv:3: id: 'x' is used twice"},
      {"10.0.0.2,bridge\n", "d.csv:1: id: 'bridge' is a topic level the bridge uses for itself"},
      {"10.0.0.2,a b\n", "d.csv:1: id: must be letters, digits, _ or -"},
      {"10.0.0.2:99999\n", "d.csv:1: address: "},
      {"10.0.0.2,a,b,5\n", "d.csv:1: interval_ms: must be 10 to 86400000, not '5'"},
      {"10.0.0.2,a,b,1x\n", "d.csv:1: interval_ms: must be 10 to 86400000, not '1x'"},
      {"10.0.0.2,a,b,100,e\n", "d.csv:1: more than ADDRESS, ID, NAME and INTERVAL_MS"},
      {"10.0.0.2,a,b\x1b[2J\n", "d.csv:1: name: must have no control characters"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.text);
    // A new Config for each text, so that a device added by one text cannot make an id in the next
    // a duplicate. Its press01 is what the first text collides with.
    Config again = parseConfig("[[device]]\nid = \"press01\"\naddress = \"10.0.0.1\"\n", "bridge.toml");
    try {
      addDevicesFile(again, b.text, "d.csv");
      // Reached only when addDevicesFile did not throw; without it a bad line that is accepted
      // would pass unnoticed.
      ADD_FAILURE() << "taken";
    } catch (const ConfigError& e) {
      // rfind with position 0 matches only at the start, so this is a prefix test: file, line and
      // key must be exact, while the wording after the given part is free.
      EXPECT_EQ(std::string(e.what()).rfind(b.message, 0), 0u) << e.what();
    }
  }
}

TEST(Config, NamesTheLineAndKeyOfEveryKindOfBadFile) {
  // Some texts are well formed and fail only over a file they name, such as a path that does not
  // exist or /dev/null, which is not a regular file. /etc/hostname stands in where a readable file
  // is needed and the fault lies elsewhere.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"[mqtt]\nserver = \"http://x\"\n", ":2: mqtt.server: must be mqtt://HOST[:PORT]"},
      {"[mqtt]\npassword = \"secret\"\n", ":2: mqtt.password: a password never goes into this file"},
      {"[mqtt]\nserver = \"mqtts://x\"\n", ":2: mqtt.server: mqtts:// needs ca_file"},
      {"[polling]\ninterval_ms = 0\n", ":2: polling.interval_ms: must be 10 to"},
      {"[polling]\nintervall_ms = 100\n", ":2: polling.intervall_ms: unknown key"},
      {"[[device]]\nid = \"a b\"\naddress = \"x\"\n", ":2: device[0].id: must be letters, digits"},
      {"[[device]]\nid = \"a\"\naddress = \"x\"\n[[device]]\nid = \"a\"\naddress = \"y\"\n", ":5: device[1].id: 'a' is used twice"},
      {"[[device]]\nid = \"a\"\naddress = \"x:70000\"\n", ":3: device[0].address: must be HOST or HOST:PORT"},
      {"[[device]]\nid = \"a\"\n", ":1: device[0].address: is required"},
      {"[http]\nlisten = \"::1\"\n", ":2: http.listen: cannot be an IPv6 address"},
      {"[http]\nlisten = \"localhost:80\"\n", ":2: http.listen: must be a dotted IPv4 address and a port"},
      {"[http]\nlisten = \"127.0.0.1:99999\"\n", ":2: http.listen: must be HOST or HOST:PORT with a port from 0 to 65535"},
      {"[http]\ncommands = 1\n", ":2: http.commands: must be true or false"},
      {"[http]\ncommands = true\n", ":2: http.commands: commands over HTTP need an operator's login"},
      {"[http]\ncommands = true\n[[http.user]]\nname = \"v\"\npassword_file = \"/etc/hostname\"\nrole = \"viewer\"\n",
       ":2: http.commands: commands over HTTP need an operator's login"},
      {"[http]\nread = \"login\"\n", ":2: http.read: read = \"login\" needs a user"},
      {"[http]\nread = \"closed\"\n", ":2: http.read: must be \"open\" or \"login\""},
      {"[http]\n[[http.user]]\nname = \"v\"\npassword_file = \"/etc/hostname\"\n", ":2: http.user[0].role: must be \"viewer\" or \"operator\""},
      {"[http]\n[[http.user]]\nname = \"v\"\npassword_file = \"/etc/hostname\"\nrole = \"admin\"\n", ":5: http.user[0].role: must be"},
      {"[http]\n[[http.user]]\nname = \"v\"\nrole = \"viewer\"\n", ":2: http.user[0].password_file: is missing"},
      {"[http]\n[[http.user]]\nname = \"a:b\"\npassword_file = \"/etc/hostname\"\nrole = \"viewer\"\n", ":3: http.user[0].name: must be a name of 1 to 64 characters without ':'"},
      {"[http]\n[[http.user]]\nname = \"v\"\npassword = \"x\"\nrole = \"viewer\"\n", ":4: http.user[0].password: a password never goes into this file"},
      {"[http]\nusername = \"op\"\npassword_file = \"/etc/hostname\"\n[[http.user]]\nname = \"op\"\npassword_file = \"/etc/hostname\"\nrole = \"viewer\"\n",
       ":5: http.user[0].name: 'op' is named twice"},
      {"[http]\n[[http.user]]\nname = \"v\"\npassword_file = \"/nonexistent/v\"\nrole = \"viewer\"\n", ":4: http.user[0].password_file: cannot be read: No such file or directory"},
      {"[http]\nuser = 1\n", ":2: http.user: must be [[http.user]] tables"},
      {"[http]\nusername = \"op\"\n", ":2: http.username: username and password_file go together"},
      {"[http]\npassword = \"x\"\n", ":2: http.password: a password never goes into this file"},
      {"[http]\ncert_file = \"/etc/hostname\"\n", ":2: http.cert_file: cert_file and key_file go together"},
      {"[http]\nusername = \"op\"\npassword_file = \"/nonexistent/pw\"\n", ":3: http.password_file: cannot be read: No such file or directory"},
      {"[http]\ntls = true\n", ":2: http.tls: unknown key"},
      {"[http]\nhosts = \"bridge.example\"\n", ":2: http.hosts: must be a list of host names"},
      {"[http]\nhosts = [\"bridge.example:80\"]\n", ":2: http.hosts: 'bridge.example:80' is not a host name"},
      {"[http]\nhosts = [\"a b\"]\n", ":2: http.hosts: 'a b' is not a host name"},
      {"[[device]]\nid = \"a\"\naddress = \"x\"\ninterval_ms = 5\n", ":4: device[0].interval_ms: must be 10 to"},
      {"[[device]]\nid = \"a\"\naddress = \"x\"\ntimeout_ms = \"1\"\n", ":4: device[0].timeout_ms: must be a whole number"},
      {"[mqtt\n", ":1: "},
      {"[[device]]\nid = \"bridge\"\naddress = \"x\"\n", ":2: device[0].id: 'bridge' is a topic level the bridge uses for itself"},
      {"[mqtt]\nbase_topic = \"$SYS/x\"\n", ":2: mqtt.base_topic: must not start with $"},
      {"[mqtt]\nbase_topic = \"a//b\"\n", ":2: mqtt.base_topic: must be topic levels without +, # or empty levels"},
      {"[mqtt]\nbase_topic = \"\"\n", ":2: mqtt.base_topic: must be topic levels without +, # or empty levels"},
      {"[mqtt]\nlink_topic = \"site/+/link\"\n", ":2: mqtt.link_topic: must be topic levels without +, # or empty levels"},
      {"[[device]]\nid = \"a\"\nname = \"\"\naddress = \"x\"\n", ":3: device[0].name: must not be empty"},
      {"[[device]]\nid = \"a\"\naddress = \"[::1]:49153\"\n", ":3: device[0].address: cannot be an IPv6 address: devices are reached over IPv4"},
      {"[[device]]\nid = \"a\"\naddress = \"::1\"\n", ":3: device[0].address: cannot be an IPv6 address"},
      {"[[device]]\nid = \"a\"\naddress = \"10.0.0.7 10.0.0.8\"\n", ":3: device[0].address: not HOST[:PORT]: contains a space"},
      {"[[device]]\nid = \"a\"\naddress = \"127.0.0.1:21000 127.0.0.1:21001\"\n", ":3: device[0].address: not HOST[:PORT]: contains a space"},
      {"[[device]]\nid = \"a\"\naddress = \"http://127.0.0.1:21000\"\n", ":3: device[0].address: a URL, not HOST[:PORT]"},
      {"[[device]]\nid = \"a\"\naddress = \"fe80::1:2\"\n", ":3: device[0].address: cannot be an IPv6 address"},
      {"[[device]]\nid = \"a\"\naddress = \"press:1:2\"\n", ":3: device[0].address: not HOST[:PORT]: more than one ':'"},
      {"[http]\nlisten = \"[::1]:9880\"\n", ":2: http.listen: cannot be an IPv6 address: the bridge listens on IPv4"},
      {"[mqtt]\nserver = \"mqtts://x\"\nca_file = \"/nonexistent/ca.pem\"\n", ":3: mqtt.ca_file: cannot be read: No such file or directory"},
      {"[mqtt]\nusername = \"u\"\npassword_file = \"/dev/null\"\n", ":3: mqtt.password_file: cannot be read: not a regular file"},
      {"[[device]]\nid = \"a\\u001b[2J\"\naddress = \"x\"\n", ":2: device[0].id: must be letters, digits, _ or -, not 'a\\x1b[2J'"},
      {"[sparkplug]\nedge_node_id = \"e\"\n", ":1: sparkplug.group_id: is required"},
      {"[sparkplug]\ngroup_id = \"g\"\n", ":1: sparkplug.edge_node_id: is required"},
      {"[sparkplug]\ngroup_id = \"plant/1\"\nedge_node_id = \"e\"\n", ":2: sparkplug.group_id: must be 1 to 256 characters"},
      {"[sparkplug]\ngroup_id = \"g\"\nedge_node_id = \"e+\"\n", ":3: sparkplug.edge_node_id: must be 1 to 256 characters"},
      {"[sparkplug]\ngroup_id = \"g\"\nedge_node_id = \"e\"\nprimary_host_id = \"#\"\n", ":4: sparkplug.primary_host_id: must be"},
      {"[sparkplug]\ngroup_id = \"\"\nedge_node_id = \"e\"\n", ":2: sparkplug.group_id: must be"},
      {"[sparkplug]\ngroup_id = \"g\\u0001\"\nedge_node_id = \"e\"\n", ":2: sparkplug.group_id: must be"},
      {"[sparkplug]\ngroup_id = \"g\"\nedge_node_id = \"e\"\nprimary = \"x\"\n", ":4: sparkplug.primary: unknown key"},
      {"[sparkplug]\ngroup_id = 1\nedge_node_id = \"e\"\n", ":2: sparkplug.group_id: must be a string"},
      {"[standby]\ninstance = \"a\"\n", ":0: standby.group: is required"},
      {"[standby]\ngroup = \"hall/1\"\n", ":2: standby.group: must be one topic level"},
      {"[standby]\ngroup = \"h\"\ninstance = \"a+\"\n", ":3: standby.instance: must be one topic level"},
      {"[standby]\ngroup = \"h\"\npriority = -1\n", ":3: standby.priority: must be 0 to 1000000"},
      {"[standby]\ngroup = \"h\"\nwarm = 1\n", ":3: standby.warm: must be true or false"},
      {"[standby]\ngroup = \"h\"\nmaster = true\n", ":3: standby.master: unknown key"},
      {"[standby]\ngroup = \"h\"\npage_url = \"javascript:alert(1)\"\n", ":3: standby.page_url: must be an http:// or https://"},
      {"[standby]\ngroup = \"h\"\npage_url = \"http://a\\\"b/\"\n", ":3: standby.page_url: must be an http:// or https://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Goes through errorOf and not parseConfig alone, because the rows about unreadable files need
    // checkFiles as well.
    const std::string error = errorOf(c.text);
    // Another prefix test. A text that is wrongly accepted yields an empty string, which cannot
    // start with the message, so it fails here too.
    EXPECT_EQ(error.rfind(std::string("bad.toml") + c.message, 0), 0u) << error;
  }
}

// These texts all parse without an error; configWarnings looks at the finished Config and returns
// lines to show, and the bridge may still run with it.
TEST(Config, WarnsOfWhatIsAllowedButMostLikelyNotMeant) {
  const struct {
    std::string text;
    std::vector<std::string> warnings;
  } cases[] = {
      {"", {"no devices: the bridge would run and poll nothing (add [[device]] tables)"}},
      {"[polling]\ntimeout_ms = 500\n[[device]]\nid = \"a\"\naddress = \"10.0.0.7\"\n[[device]]\nid = \"b\"\n"
       "address = \"10.0.0.8\"\n", {}},
      {"[polling]\ntimeout_ms = 500\n[[device]]\nid = \"a\"\naddress = \"10.0.0.7\"\n[[device]]\nid = \"b\"\n"
       "address = \"10.0.0.7:49153\"\n",
       {"devices a and b have one address, 10.0.0.7:49153: one device polled twice, or a typing error"}},
      {"[polling]\ninterval_ms = 500\ntimeout_ms = 400\n[[device]]\nid = \"a\"\naddress = \"x\"\n"
       "[[device]]\nid = \"b\"\naddress = \"y\"\ntimeout_ms = 500\n",
       {"device b: its timeout (500 ms) is not below its interval (500 ms): a device that does not answer is asked less "
        "often than that, and is found offline only after its misses' timeouts"}},
      {"[polling]\ninterval_ms = 500\ntimeout_ms = 600\n[[device]]\nid = \"a\"\naddress = \"x\"\n"
       "[[device]]\nid = \"b\"\naddress = \"y\"\n",
       {"[polling]: its timeout (600 ms) is not below its interval (500 ms): a device that does not answer is asked "
        "less often than that, and is found offline only after its misses' timeouts (set timeout_ms below "
        "interval_ms)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The whole lists are compared, so an extra warning fails as well, and an empty list demands
    // silence.
    EXPECT_EQ(configWarnings(parseConfig(c.text, "w.toml")), c.warnings);
  }
}

TEST(Config, EverySectionIsReadIntoItsStructure) {
  const Config c = parseConfig(
      "[mqtt]\nserver = \"mqtts://broker.example:8884\"\nca_file = \"/etc/ssl/ca.pem\"\nbase_topic = \"site/hall1\"\n"
      "keepalive_s = 10\nlink_topic = \"$SYS/broker/connection/hall1/state\"\n"
      "[homeassistant]\nprefix = \"ha\"\n"
      "[polling]\ninterval_ms = 250\ntimeout_ms = 400\noffline_after = 5\ncounter_interval_ms = 0\n"
      "[http]\nlisten = \"127.0.0.1:0\"\nhosts = [\"Bridge.Plant.example\", \"hall1\"]\n"
      "[sparkplug]\ngroup_id = \"Plant 1\"\nedge_node_id = \"hall1-bridge\"\nprimary_host_id = \"scada\"\n"
      "[standby]\ngroup = \"hall1\"\ninstance = \"a\"\npriority = 150\npreempt = true\nwarm = true\n"
      "page_url = \"https://bridge-a.plant.example:8443/\"\n"
      "[[device]]\nid = \"a\"\naddress = \"10.0.0.7\"\n"
      "[[device]]\nid = \"b\"\nname = \"Press B\"\naddress = \"press-b:5000\"\ninterval_ms = 1000\n",
      "good.toml");
  // One server value fills three fields: the scheme mqtts sets tls, and the rest is split into
  // host and port.
  EXPECT_TRUE(c.mqtt.tls);
  EXPECT_EQ(c.mqtt.host, "broker.example");
  EXPECT_EQ(c.mqtt.port, 8884);
  EXPECT_EQ(c.mqtt.baseTopic, "site/hall1");
  EXPECT_EQ(c.mqtt.keepaliveS, 10);
  // A link topic may start with $, as the broker's own $SYS topics do, whereas base_topic is
  // refused for it.
  EXPECT_EQ(c.mqtt.linkTopic, "$SYS/broker/connection/hall1/state");
  // The first value is true although the text sets only the prefix.
  EXPECT_EQ(c.homeassistant, (HomeAssistantConfig{true, "ha"}));
  // Zero is accepted for counter_interval_ms, unlike interval_ms, which must be at least 10.
  EXPECT_EQ(c.polling, (PollingConfig{std::chrono::milliseconds(250), std::chrono::milliseconds(400), 5,
                                      std::chrono::milliseconds(0)}));
  // Port 0 is valid for listen; binding to it lets the system pick a free port.
  EXPECT_EQ(c.http.port, 0);
  // Host names are stored in lower case, since they are compared without regard to case:
  // Bridge.Plant.example becomes bridge.plant.example.
  EXPECT_EQ(c.http.hosts, (std::vector<std::string>{"bridge.plant.example", "hall1"}));
  // The section has no key to switch it on: its presence sets enabled, and the empty text on the
  // next line leaves it false. [standby] works the same way.
  EXPECT_EQ(c.sparkplug, (SparkplugConfig{true, "Plant 1", "hall1-bridge", "scada"}));
  EXPECT_FALSE(parseConfig("", "empty.toml").sparkplug.enabled);
  EXPECT_EQ(c.standby, (StandbyConfig{true, "hall1", "a", 150, true, true, "https://bridge-a.plant.example:8443/"}));
  EXPECT_FALSE(parseConfig("", "empty.toml").standby.enabled);
  // The instance's name is the host's unless set.
  EXPECT_FALSE(parseConfig("[standby]\ngroup = \"g\"\n", "x.toml").standby.instance.empty());
  ASSERT_EQ(c.devices.size(), 2u);
  // A device takes [polling]'s interval and timeout unless it sets its own.
  EXPECT_EQ(c.devices[0], (DeviceConfig{"a", "a", "10.0.0.7", 49153, std::chrono::milliseconds(250),
                                        std::chrono::milliseconds(400)}));
  // Interval and timeout are inherited separately: b sets its own 1000 ms and still takes the 400
  // ms timeout from [polling].
  EXPECT_EQ(c.devices[1], (DeviceConfig{"b", "Press B", "press-b", 5000, std::chrono::milliseconds(1000),
                                        std::chrono::milliseconds(400)}));
  ASSERT_EQ(c.files.size(), 1u);
  EXPECT_EQ(c.files[0], (NamedFile{"mqtt.ca_file", "/etc/ssl/ca.pem", 3}));
}

TEST(Config, AReloadAppliesWhatItCanAndNamesWhatWaitsForTheNextStart) {
  // The sections added to this text in the cases below leave its broker and listen values as they
  // are, so only the additions can differ.
  const std::string base = "[mqtt]\nserver = \"mqtt://127.0.0.1:1883\"\nclient_id = \"b1\"\n[http]\nlisten = \"127.0.0.1:9880\"\n";
  const Config running = parseConfig(base, "a.toml");
  // The keys are listed in a fixed order, the mqtt ones before http.listen, and a changed
  // [sparkplug] or [standby] is reported as a whole section. In the third case link_topic changes
  // along with the server but is not listed, because a reload can apply it.
  const struct {
    std::string text;
    std::vector<std::string> keys;
  } cases[] = {
      {base, {}},
      {base + "[polling]\ninterval_ms = 50\n[homeassistant]\nprefix = \"ha2\"\n[[device]]\nid = \"x\"\naddress = \"h\"\n", {}},
      {"[mqtt]\nserver = \"mqtt://127.0.0.1:1884\"\nclient_id = \"b1\"\nlink_topic = \"l\"\n[http]\nlisten = \"127.0.0.1:9880\"\n",
       {"mqtt.server"}},
      {"[mqtt]\nserver = \"mqtt://127.0.0.1:1883\"\nclient_id = \"b2\"\nbase_topic = \"x\"\nkeepalive_s = 9\n"
       "[http]\nlisten = \"127.0.0.1:9881\"\n",
       {"mqtt.client_id", "mqtt.base_topic", "mqtt.keepalive_s", "http.listen"}},
      {"[mqtt]\nserver = \"mqtt://127.0.0.1:1883\"\nclient_id = \"b1\"\n[http]\nlisten = \"\"\n", {"http.listen"}},
      {base + "[sparkplug]\ngroup_id = \"g\"\nedge_node_id = \"e\"\n", {"sparkplug"}},
      {base + "[standby]\ngroup = \"g\"\n", {"standby"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Config next = parseConfig(c.text, "a.toml");
    EXPECT_EQ(keysForTheNextStart(running, next), c.keys);
    // What a reload applies: everything of `next` but those keys.
    const Config applied = reloadable(running, next);
    // The merged configuration must have nothing left that waits for a start, so it holds the
    // running value for each such key. In the third case it keeps port 1883 and not 1884, yet
    // takes the new link topic l.
    EXPECT_TRUE(keysForTheNextStart(running, applied).empty());
    EXPECT_EQ(applied.polling, next.polling);
    EXPECT_EQ(applied.homeassistant, next.homeassistant);
    EXPECT_EQ(applied.devices, next.devices);
    EXPECT_EQ(applied.mqtt.linkTopic, next.mqtt.linkTopic);
    EXPECT_EQ(applied.http.commands, next.http.commands);
    // Both sections stay as they were when the bridge started, even if the new text adds them, as
    // the last two cases do.
    EXPECT_EQ(applied.sparkplug, running.sparkplug);
    EXPECT_EQ(applied.standby, running.standby);
  }
}

TEST(Secrets, TheFirstLineFromTheCredentialsDirectoryOrThePathAndOnlyRegularSmallFiles) {
  // mkdtemp writes the generated name over the six X characters, so it needs a writable array and
  // not a string literal.
  char dirTemplate[] = "/tmp/ostrak-secrets-XXXXXX";
  const std::string dir = ::mkdtemp(dirTemplate);
  const auto write = [](const std::string& path, const std::string& text) { std::ofstream(path) << text; };
  // The CRLF and the second line must both be gone from the result: the secret is first, without a
  // trailing carriage return.
  write(dir + "/pw", "first\r\nsecond\n");
  ::chmod((dir + "/pw").c_str(), 0600);
  std::vector<std::string> warnings;
  // Collects what readSecret reports through its callback, so the test can count the warnings.
  const auto log = [&](const std::string& line) { warnings.push_back(line); };
  EXPECT_EQ(readSecret("http.password_file", dir + "/pw", log), "first");
  EXPECT_TRUE(warnings.empty());
  ::chmod((dir + "/pw").c_str(), 0644);
  // A file others can read is still used: mode 0644 brings a warning, not an error, and the secret
  // is the same.
  EXPECT_EQ(readSecret("http.password_file", dir + "/pw", log), "first");
  // The read with mode 0600 added nothing, so the one warning is from mode 0644. ASSERT keeps the
  // index below within the list.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("http.password_file " + dir + "/pw can be read by others"), std::string::npos) << warnings[0];
  // Not a regular file, missing, too large: each named by its key and path.
  const struct {
    // These messages carry the key and the path but no line number, since readSecret is given only
    // those two.
    std::string path, error;
  } bad[] = {
      {"/dev/null", "mqtt.password_file /dev/null: cannot be read: not a regular file"},
      {dir + "/missing", "mqtt.password_file " + dir + "/missing: cannot be read: No such file or directory"},
      {dir + "/big", "mqtt.password_file " + dir + "/big: is larger than 64 KiB"},
  };
  // 65 * 1024 is 66,560 bytes, 1 KiB over the limit. The file must exist before the loop, or the
  // last row would report a missing file.
  write(dir + "/big", std::string(65 * 1024, 'x'));
  for (const auto& b : bad) {
    try {
      readSecret("mqtt.password_file", b.path, log);
      ADD_FAILURE() << b.path;
    } catch (const std::runtime_error& e) {
      // Compared in full and not as a prefix, so a change in the wording of these messages shows
      // up here.
      EXPECT_EQ(std::string(e.what()), b.error);
    }
  }
  // From the credentials directory when it holds the base name.
  ::mkdir((dir + "/credentials").c_str(), 0700);
  // Shares only its base name, pw, with the path asked for below, and its different text shows
  // which file was read.
  write(dir + "/credentials/pw", "from-systemd\n");
  ::setenv("CREDENTIALS_DIRECTORY", (dir + "/credentials").c_str(), 1);
  // Only the last part of the path is looked up in the directory from the environment, so
  // /etc/ostrak/pw need not exist.
  EXPECT_EQ(credentialPath("/etc/ostrak/pw"), dir + "/credentials/pw");
  EXPECT_EQ(readSecret("http.password_file", "/etc/ostrak/pw", log), "from-systemd");
  // The directory holds no file called other, so the path comes back unchanged.
  EXPECT_EQ(credentialPath("/etc/ostrak/other"), "/etc/ostrak/other");
  ::unsetenv("CREDENTIALS_DIRECTORY");
  std::system(("rm -rf " + dir).c_str());
}
