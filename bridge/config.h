// ostrak-bridge's configuration file (TOML): the broker, Home Assistant
// discovery, polling, and the devices. Read and checked in one go; an error
// names the file, the line and the key at fault.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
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
};

struct DeviceConfig {
  std::string id;    // [A-Za-z0-9_-]+, unique
  std::string name;  // default: the id
  std::string host;
  std::uint16_t port = 49153;
  bool operator==(const DeviceConfig&) const = default;
};

struct Config {
  std::string file;
  MqttConfig mqtt;
  bool discovery = true;
  std::string discoveryPrefix = "homeassistant";
  std::chrono::milliseconds interval{1000};
  std::chrono::milliseconds timeout{1000};
  int offlineAfter = 3;
  std::chrono::milliseconds counterInterval{1000};
  std::vector<DeviceConfig> devices;
};

// Reads and checks the file; throws ConfigError.
Config loadConfig(const std::string& path);
// The same from text, for tests; `name` stands for the file in messages.
Config parseConfig(const std::string& text, const std::string& name);

}  // namespace ostrak::bridge
