// ostrak-bridge's configuration: what the TOML file says, section by
// section, as plain structures. Read and checked in one go (read.cpp); an
// error names the file, the line and the key at fault. Every section
// compares with ==, so that a reload can tell what changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ostrak::bridge {

struct ConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;  // "FILE:LINE: key: what is wrong"
};

// [mqtt]
struct MqttConfig {
  bool tls = false;              // mqtts://
  std::string host = "127.0.0.1";
  std::uint16_t port = 1883;
  std::string clientId;          // default: ostrak-bridge-<host name>
  std::string baseTopic = "ostrak";
  std::optional<std::string> username;
  std::optional<std::string> passwordFile;
  std::optional<std::string> caFile, certFile, keyFile;
  int keepaliveS = 30;
  // The notification topic of the broker's link to a central broker: "1"
  // while the link is up, "0" while it is down.
  std::optional<std::string> linkTopic;
  bool operator==(const MqttConfig&) const = default;
};

// [homeassistant]
struct HomeAssistantConfig {
  bool discovery = true;
  std::string prefix = "homeassistant";
  bool operator==(const HomeAssistantConfig&) const = default;
};

// [polling]: every device's unless its own table says otherwise.
struct PollingConfig {
  std::chrono::milliseconds interval{1000};
  std::chrono::milliseconds timeout{1000};
  int offlineAfter = 3;
  std::chrono::milliseconds counterInterval{1000};
  bool operator==(const PollingConfig&) const = default;
};

// [[device]]
struct DeviceConfig {
  std::string id;    // [A-Za-z0-9_-]+, unique
  std::string name;  // default: the id
  std::string host;
  std::uint16_t port = 49153;
  // Polled every `interval`, each read awaited `timeout` ([polling]'s
  // unless the device's table sets its own).
  std::chrono::milliseconds interval{1000};
  std::chrono::milliseconds timeout{1000};
  bool operator==(const DeviceConfig&) const = default;
};

// [http]: the status server inside the bridge's loop.
struct HttpConfig {
  bool enabled = true;              // listen = "" turns it off
  std::string host = "127.0.0.1";  // a dotted IPv4 address
  std::uint16_t port = 9880;        // 0: a free one (logged at start)
  bool commands = false;            // outputs and counters over HTTP, for an operator's login
  bool readLogin = false;           // read = "login": the page, the API, the events and /metrics need a login
  // Who may log in: [[http.user]] entries, and the one operator of
  // username/password_file (first, when set).
  struct User {
    std::string name, passwordFile;
    bool operatorRole = false;  // else a viewer
    std::string key;            // its password_file key in messages
    bool operator==(const User&) const = default;
  };
  std::vector<User> users;
  std::optional<std::string> certFile, keyFile;  // HTTPS
  // Host names the bridge is reached under, beside IP literals and
  // localhost (lower case); a request for another gets 421.
  std::vector<std::string> hosts;
  bool operator==(const HttpConfig&) const = default;
};

// [sparkplug]: the Sparkplug B edge node, on a broker connection of its own.
struct SparkplugConfig {
  bool enabled = false;  // the section is there
  std::string groupId, edgeNodeId;
  std::optional<std::string> primaryHostId;  // wait for this host's STATE before the birth
  bool operator==(const SparkplugConfig&) const = default;
};

// [standby]: one of a pair of instances, one active at a time, agreeing
// through the broker.
struct StandbyConfig {
  bool enabled = false;  // the section is there
  std::string group;     // the pair's name
  std::string instance;  // unique in the group (default: the host name)
  int priority = 100;    // the higher is preferred
  bool preempt = false;  // take the active role back from a less preferred one
  bool warm = false;     // the standby keeps its device connections open, reading only
  std::string pageUrl{};  // where this instance's page is, for the other's page ("" unknown)
  bool operator==(const StandbyConfig&) const = default;
};

// Whether `url` may be shown as a link to a page: http:// or https://, then
// 1 to 256 printable ASCII bytes with no quote, angle bracket, backslash
// or space.
bool isPageUrl(std::string_view url);

// A file the configuration names (a password, a certificate, a key), with
// where it is named, so that an unreadable one is reported like a bad key.
struct NamedFile {
  std::string key;   // "mqtt.password_file"
  std::string path;  // as configured
  long line = 0;
  bool operator==(const NamedFile&) const = default;
};

struct Config {
  std::string file;
  MqttConfig mqtt;
  HomeAssistantConfig homeassistant;
  PollingConfig polling;
  HttpConfig http;
  SparkplugConfig sparkplug;
  StandbyConfig standby;
  std::vector<DeviceConfig> devices;
  std::vector<NamedFile> files;
  // [plant] devices_file: more devices, one a line (as configured, and the
  // path it was read from, beside the configuration file when relative),
  // and how many of `devices` came from it.
  std::string devicesFile, devicesPath;
  std::size_t devicesFromFile = 0;
};

// The devices of a devices file's text, after the configuration's own:
// one a line, "ADDRESS[, ID[, NAME[, INTERVAL_MS]]]" (the id by default the
// address with every other character than a letter or digit as '_', the
// name the id; [polling]'s interval unless given); '#' to the end of a line
// is a comment, as in the tool's device file. Throws ConfigError
// "FILE:LINE: ...".
void addDevicesFile(Config& c, const std::string& text, const std::string& name);

// Device ids that the bridge uses as topic levels of its own (B/bridge/state).
inline constexpr const char* kReservedIds[] = {"bridge"};
// A device id: letters, digits, _ and -, 1 to 64 of them.
bool isDeviceIdSyntax(std::string_view s);
bool isReservedId(std::string_view s);

// Reads and checks the file, and opens every file it names the way the
// bridge will; throws ConfigError.
Config loadConfig(const std::string& path);
// The same from text, without opening the files it names; `name` stands
// for the file in messages.
Config parseConfig(const std::string& text, const std::string& name);
// Opens every named file for reading as the bridge will (credentials
// directory first); throws ConfigError "FILE:LINE: key: cannot be read: ...".
void checkFiles(const Config& config);

// The keys whose change a running bridge cannot take (a new broker
// connection or a new listening socket), as "mqtt.server", "http.listen",
// ...; empty when a reload can apply everything.
std::vector<std::string> keysForTheNextStart(const Config& running, const Config& next);
// `next` with those keys as `running` has them: what a reload applies.
Config reloadable(const Config& running, Config next);

// What a file allows but an operator most likely did not mean, one line
// each ("no devices: ..."): --check prints them as warnings, a start logs
// them.
std::vector<std::string> configWarnings(const Config& c);

// What --check prints of the polling and of one device (the faces add
// their own lines).
std::string describePolling(const Config& c);
std::string describeDevice(const DeviceConfig& d);

}  // namespace ostrak::bridge
