// ostrak-bridge: every Ostrak device of a plant on an MQTT broker, for Home
// Assistant, Node-RED, Telegraf and SCADA systems. One loop thread for all
// devices and the broker, plus the small name-lookup pool.
//   ostrak-bridge --config FILE [--check]
// Exit codes: 0 stopped by SIGTERM or SIGINT (or --check passed), 1 cannot
// start, 2 a bad command line or configuration file.
#include <CLI/CLI.hpp>
#include <atomic>
#include <functional>
#include <cstdio>
#include <string>

#include "bridge.h"
#include "config.h"
#include "arguments.h"
#include "event_loop.h"
#include "messages.h"
#include "observe.h"
#include "net.h"
#include "text.h"

namespace {

using namespace ostrak;
using namespace ostrak::bridge;

std::atomic<bool> g_reload{false};
void onReload() { g_reload = true; }  // looked at by the loop every 200 ms

// One line a message on stderr: journald takes each as one entry. Control
// bytes and invalid UTF-8 never reach it raw.
void logLine(const std::string& line) {
  const std::string text = "ostrak-bridge: " + escapeBytes(line, 4096) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void describe(const Config& c) {
  const std::string& b = c.mqtt.baseTopic;
  std::printf("broker %s://%s:%u as client %s, base topic %s\n", c.mqtt.tls ? "mqtts" : "mqtt", c.mqtt.host.c_str(),
              c.mqtt.port, c.mqtt.clientId.c_str(), b.c_str());
  std::printf("bridge state: %s/bridge/state (online/offline, retained, also the will)\n", b.c_str());
  if (c.mqtt.linkTopic)
    std::printf("link to a central broker: %s (1/0; everything published again when it comes back)\n",
                c.mqtt.linkTopic->c_str());
  std::printf("polling every %lld ms, a miss after %lld ms, offline after %d misses, counters at most every %lld ms\n",
              static_cast<long long>(c.interval.count()), static_cast<long long>(c.timeout.count()), c.offlineAfter,
              static_cast<long long>(c.counterInterval.count()));
  if (c.http.enabled)
    std::printf("HTTP on %s://%s:%u/ (the status page, /metrics, /healthz, /readyz, /api/v1/devices, /api/v1/events), "
                "commands %s\n",
                c.http.certFile ? "https" : "http", c.http.host.c_str(), c.http.port,
                c.http.commands ? ("on for " + *c.http.username).c_str() : "off");
  else
    std::printf("HTTP off\n");
  if (c.discovery) std::printf("Home Assistant discovery under %s/, birth message %s/status\n", c.discoveryPrefix.c_str(), c.discoveryPrefix.c_str());
  for (const auto& d : c.devices) {
    const std::string t = b + "/" + d.id;
    std::printf("device %s \"%s\" at %s:%u, polled every %lld ms, a miss after %lld ms\n", d.id.c_str(),
                d.name.c_str(), d.host.c_str(), d.port, static_cast<long long>(d.interval.count()),
                static_cast<long long>(d.timeout.count()));
    std::printf("  publishes %s/{availability,state,input/0-1,output/0-1,counter/0-11,error}\n", t.c_str());
    std::string takes;
    for (const CommandRow& row : kCommandTable) {
      if (row.topic.empty()) continue;
      std::string topic(row.topic);
      if (const auto plus = topic.find('+'); plus != std::string::npos)
        topic.replace(plus, 1, row.arg == CommandRow::Arg::OutputState ? "0-1" : "0-" + std::to_string(kCounterCount - 1));
      takes += t + "/" + topic + ", ";
    }
    std::printf("  takes %s%s/%s\n", takes.c_str(), t.c_str(), std::string(kGetTopic).c_str());
  }
  if (c.devices.empty()) std::printf("no devices\n");
}

// Runs the bridge until SIGTERM or SIGINT; SIGHUP reads the file again.
int run(const std::string& file, const Config& config) {
  if (const std::string room = limits::ensureOpenFiles(config.devices.size() + 64); !room.empty()) {
    logLine(std::to_string(config.devices.size()) + " devices: " + room);
    return 1;
  }

  EventLoop loop;
  stopSignal::install();
  stopSignal::watch(&loop);
  console::onReloadRequest(onReload);
  Bridge bridge(loop, config, logLine);
  // The last line of defence: nothing a handler lets out ends the bridge.
  loop.onHandlerError([&bridge](const std::string& what) { bridge.handlerError(what); });
  // HTTP in the same loop: metrics, health, the devices as JSON.
  HttpAccess access;
  HttpServer http(loop, [&](const HttpRequest& r) { return answerHttp(bridge, http, access, r); });
  // Every change of a device goes to the open event streams.
  bridge.onChange = [&](const std::string& id) {
    if (http.streams() == 0) return;
    if (const auto d = bridge.device(id)) http.broadcast(deviceEvent(*d));
  };
  // And every device's last answer and misses, every 2 s.
  std::function<void()> seen = [&] {
    if (http.streams() > 0) http.broadcast(seenEvent(bridge.view()));
    loop.after(std::chrono::seconds(2), seen);
  };
  loop.after(std::chrono::seconds(2), seen);
  try {
    if (config.http.enabled) {
      const HttpConfig& h = config.http;
      access.commands = h.commands;
      if (h.username) {
        access.username = *h.username;
        access.password = readPasswordFile("http.password_file", *h.passwordFile, logLine);
        if (access.password.empty())  // a login anybody passes is none
          throw std::runtime_error("http.password_file " + *h.passwordFile + " holds no password");
      }
      std::string cert, key;
      if (h.certFile) {
        cert = readNamedFile(*h.certFile);
        key = readNamedFile(*h.keyFile);
      }
      http.start(h.host, h.port, cert, key);
      logLine(std::string("HTTP on ") + (http.tls() ? "https" : "http") + "://" + h.host + ":" + std::to_string(http.port()) +
              "/" + (h.commands ? ", commands on" : ""));
    }
    bridge.start();
  } catch (const std::exception& e) {
    logLine(std::string("cannot start: ") + e.what());
    return 1;
  }
  logLine("running: " + std::to_string(config.devices.size()) + " devices, broker " + config.mqtt.host + ":" +
      std::to_string(config.mqtt.port));
  // SIGHUP: read the file again, from the loop.
  std::function<void()> watchReload = [&] {
    if (g_reload.exchange(false)) {
      try {
        logLine("reloading " + file);
        bridge.reload(loadConfig(file));
      } catch (const ConfigError& e) {
        logLine(std::string(e.what()) + "; keeping the running configuration");
      }
    }
    loop.after(std::chrono::milliseconds(200), watchReload);
  };
  loop.after(std::chrono::milliseconds(200), watchReload);
  loop.run();
  stopSignal::watch(nullptr);
  logLine("stopping");
  bridge.stop();
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  CLI::App app{"Every Ostrak device of a plant on an MQTT broker.", "ostrak-bridge"};
  std::string file;
  bool check = false, version = false;
  app.add_option("--config", file, "the configuration file (TOML)")->type_name("FILE");
  app.add_flag("--check", check, "read and check the file, print what it would use, and exit");
  app.add_flag("--version", version, "print the version");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return 0;
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "ostrak-bridge: %s\nusage: ostrak-bridge --config FILE [--check]\n", e.what());
    return 2;
  }
  if (version) {
    std::printf("ostrak-bridge %s\n", OSTRAK_VERSION);
    return 0;
  }
  if (file.empty()) {
    std::fprintf(stderr, "ostrak-bridge: --config FILE is required\nusage: ostrak-bridge --config FILE [--check]\n");
    return 2;
  }
  Config config;
  try {
    config = loadConfig(file);
  } catch (const ConfigError& e) {
    std::fprintf(stderr, "ostrak-bridge: %s\n", escapeBytes(e.what(), 4096).c_str());
    return 2;
  }
  if (check) {
    describe(config);
    return 0;
  }
  return run(file, config);
}
