// ostrak-bridge's configuration file (TOML): the broker, Home Assistant
// discovery, polling, and the devices. Read and checked in one go; an error
// names the file, the line and the key at fault.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ostrak::bridge {

struct ConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;  // "FILE:LINE: key: what is wrong"
};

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
};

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

// A file the configuration names (a password, a certificate, a key), with
// where it is named, so that an unreadable one is reported like a bad key.
struct NamedFile {
  std::string key;   // "mqtt.password_file"
  std::string path;  // as configured
  long line = 0;
};

// Device ids that the bridge uses as topic levels of its own (B/bridge/state).
inline constexpr const char* kReservedIds[] = {"bridge"};
// A device id: letters, digits, _ and -, 1 to 64 of them.
bool isDeviceIdSyntax(std::string_view s);
bool isReservedId(std::string_view s);

// [http]: the status server inside the bridge's loop.
struct HttpConfig {
  bool enabled = true;              // listen = "" turns it off
  std::string host = "127.0.0.1";  // a dotted IPv4 address
  std::uint16_t port = 9880;        // 0: a free one (logged at start)
  bool commands = false;            // outputs and counters over HTTP, with the login below
  std::optional<std::string> username, passwordFile;
  std::optional<std::string> certFile, keyFile;  // HTTPS
  bool operator==(const HttpConfig&) const = default;
};

struct Config {
  std::string file;
  HttpConfig http;
  std::vector<NamedFile> files;
  MqttConfig mqtt;
  bool discovery = true;
  std::string discoveryPrefix = "homeassistant";
  std::chrono::milliseconds interval{1000};
  std::chrono::milliseconds timeout{1000};
  int offlineAfter = 3;
  std::chrono::milliseconds counterInterval{1000};
  std::vector<DeviceConfig> devices;
};

// Reads and checks the file, and opens every file it names the way the
// bridge will; throws ConfigError.
Config loadConfig(const std::string& path);
// The same from text, without opening the files it names; `name` stands
// for the file in messages.
Config parseConfig(const std::string& text, const std::string& name);
// Opens every named file for reading as the bridge will (credentials
// directory first); throws ConfigError "FILE:LINE: key: cannot be read: ...".
void checkFiles(const Config& config);

// Where a named file is read from: under systemd's LoadCredential=, the
// file of the same base name in $CREDENTIALS_DIRECTORY when there is one,
// else the path itself.
std::string credentialPath(const std::string& path);
// Opens a file named in the configuration the way the bridge will (from
// credentialPath(), a regular file, without waiting on a FIFO) and closes
// it; throws std::runtime_error "PATH: cannot be read: ...".
void openNamedFile(const std::string& path);
// Reads a whole small file (at most 64 KiB) named in the configuration:
// from credentialPath(), without following it into a FIFO or a device.
// Throws std::runtime_error naming the path and the reason.
std::string readNamedFile(const std::string& path);
// A password from its file (`key` names the setting in messages): the first
// line. Warns through `log` when others can read the file.
std::string readPasswordFile(const std::string& key, const std::string& path,
                             const std::function<void(const std::string&)>& log);

}  // namespace ostrak::bridge
