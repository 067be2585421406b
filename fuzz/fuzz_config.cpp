// The bridge's configuration file: whatever the bytes, reading it and every
// check --check makes either give a configuration that keeps the promises
// below or a ConfigError naming the file; nothing else escapes, nothing
// hangs (a FIFO or a device named as a file is not waited on).
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrak::bridge;
  const std::string text(reinterpret_cast<const char*>(data), size);
  Config c;
  try {
    c = parseConfig(text, "fuzz.toml");
    checkFiles(c);
  } catch (const ConfigError& e) {
    if (std::string(e.what()).rfind("fuzz.toml", 0) != 0) std::abort();
    return 0;
  }
  const std::string& b = c.mqtt.baseTopic;
  if (b.empty() || b.front() == '$' || b.front() == '/' || b.back() == '/' || b.find("//") != std::string::npos ||
      b.find_first_of("+#") != std::string::npos)
    std::abort();
  std::set<std::string> ids;
  for (const DeviceConfig& d : c.devices) {
    if (!ids.insert(d.id).second || d.id == "bridge" || d.name.empty() || d.host.empty() || d.port == 0) std::abort();
    if (d.host.find_first_of(" :[]/") != std::string::npos) std::abort();
  }
  if (c.polling.interval.count() < 10 || c.polling.timeout.count() < 10 || c.polling.offlineAfter < 1) std::abort();
  return 0;
}
