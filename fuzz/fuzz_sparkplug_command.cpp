// A Sparkplug command from the broker (NCMD to the node, DCMD to a device),
// as the edge node takes it: whatever the bytes, decoding never throws or
// reads past them, what decodes encodes back to the same payload (but for
// values of kinds the bridge never writes), and every
// message on a command topic is counted (refused, retained or carried out).
// The device is configured but never born: a DCMD goes through every check
// of its metrics and is then refused, never written.
//
// Input: byte 0 holds the topic (bit 0: NCMD, else DCMD for dev0; bit 1: a
// DCMD for a device that does not exist) and the retain flag (bit 2); the
// rest is the payload.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"
#include "event_loop.h"
#include "core/log_limiter.h"
#include "core/plant.h"
#include "sparkplug/face.h"
#include "sparkplug/payload.h"

namespace {

using namespace ostrak;
using namespace ostrak::bridge;

class QuietBroker final : public Broker {
 public:
  void start() override {}
  bool connected() const override { return true; }
  bool publish(const std::string&, const std::string&, bool, int) override { return true; }
  void subscribe(const std::string&, bool) override {}
  void unsubscribe(const std::string&) override {}
  bool full() override { return false; }
  std::uint64_t connects() const override { return 1; }
  std::uint64_t published() const override { return 0; }
  void setWill(const Will&) override {}
  void reconnect() override {}
  void finish(const std::string&, const std::string&, std::chrono::milliseconds, bool) override {}
};

struct Node {
  EventLoop loop;
  LogLimiter log{loop, [](const std::string&) {}};
  Config config = parseConfig(
      "[sparkplug]\ngroup_id = \"g\"\nedge_node_id = \"e\"\n[[device]]\nid = \"dev0\"\naddress = \"127.0.0.1:1\"\n",
      "fuzz.toml");
  Plant plant{loop, config.polling, log};
  QuietBroker broker;
  SparkplugFace face{loop, plant, broker, config.sparkplug, BdSeqFile(""), log};
  Node() {
    plant.start(config.devices);
    broker.onConnected();
  }
  std::uint64_t counted() const {
    std::vector<MetricFamily> m;
    face.metrics(m);
    std::uint64_t n = 0;
    for (const auto& f : m)
      if (f.name == "ostrak_sparkplug_commands_total")
        for (const auto& s : f.samples) n += std::stoull(s.second);
    return n;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static Node* node = new Node;  // one for the run, as the bridge has one
  const std::string_view payload(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (auto p = bridge::sparkplug::decode(payload)) {
    // The bridge writes no value of the kinds it does not take.
    for (auto& m : p->metrics)
      if (std::holds_alternative<bridge::sparkplug::OtherValue>(m.value)) m.value = std::monostate{};
    const auto again = bridge::sparkplug::decode(bridge::sparkplug::encode(*p));
    if (!again || !(*again == *p)) std::abort();
  }
  const std::string topic = (data[0] & 1) ? "spBv1.0/g/NCMD/e" : (data[0] & 2) ? "spBv1.0/g/DCMD/e/nope" : "spBv1.0/g/DCMD/e/dev0";
  const std::uint64_t before = node->counted();
  node->broker.onMessage(topic, payload, (data[0] & 4) != 0);
  if (node->counted() <= before) std::abort();
  return 0;
}
