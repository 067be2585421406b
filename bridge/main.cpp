// ostrak-bridge: every Ostrak device of a plant on an MQTT broker, for Home
// Assistant, Node-RED, Telegraf and SCADA systems. One loop thread for all
// devices and the broker, plus the small name-lookup pool.
//   ostrak-bridge --config FILE [--check] [--state-dir DIR]
// Exit codes: 0 stopped by SIGTERM or SIGINT (or --check passed), 1 cannot
// start, 2 a bad command line or configuration file, 3 (one of a standby
// pair) no longer active and the program could not be started again.
//
// The command line and the wiring only: the plant core, its faces (the
// broker, Sparkplug B, HTTP) over it, and the signals.
#include <CLI/CLI.hpp>
#include <atomic>
#include <cstdio>
#include <functional>
#include <string>

#include "arguments.h"
#include "config/config.h"
#include "event_loop.h"
#include "http/face.h"
#include "core/log_limiter.h"
#include "broker/mosquitto_broker.h"
#include <cstdlib>
#include <optional>
#include "mqtt/face.h"
#include "net.h"
#include "core/plant.h"
#include "sparkplug/face.h"
#include "standby/coordinator.h"
#include "standby/restart.h"
#include "text.h"
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

using namespace ostrak;
using namespace ostrak::bridge;

std::atomic<bool> g_reload{false};
std::atomic<EventLoop*> g_loop{nullptr};

// SIGHUP: the flag, and the loop woken to look at it (before the next round's handlers).
void onReload() {
  g_reload = true;
  if (EventLoop* loop = g_loop.load()) loop->wakeFromSignal();
}

// Whether stderr is the journal's stream (systemd's JOURNAL_STREAM names
// its device and inode; a stream handed on elsewhere is not).
bool toJournal() {
  const char* v = std::getenv("JOURNAL_STREAM");
  unsigned long long dev = 0, ino = 0;
  struct stat st {};
  return v && std::sscanf(v, "%llu:%llu", &dev, &ino) == 2 && ::fstat(2, &st) == 0 &&
         static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

// One line a message on stderr. To the journal, with its syslog priority
// ("<4>" a warning, "<3>" what cannot go on, "<5>" a change of role, else
// "<6>"), which journald
// takes with its own time; anywhere else (a terminal, a file, a
// container's log), after its time, RFC 3339 in UTC with milliseconds.
// Control bytes and invalid UTF-8 never reach either raw.
void logLine(const std::string& line) {
  static const bool journal = toJournal();
  std::string text;
  if (journal) {
    text = line.rfind("warning", 0) == 0  ? "<4>"
           : line.rfind("cannot", 0) == 0 ? "<3>"
           : line.rfind("standby: ", 0) == 0 ? "<5>"  // a change of role: a notice
                                              : "<6>";
  } else {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    char stamp[96];
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                  utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms));
    text = stamp;
  }
  text += "ostrak-bridge: " + escapeBytes(line, 4096) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The program started again in this process, as the standby (see
// standby/restart.h); ends the process with 3 if it could not be.
[[noreturn]] void startAgain(char* const argv[], int listener, const std::string& why) {
  logLine(why + "; starting again at once, as the standby");
  const std::string error = ostrak::bridge::startAgain(argv, listener);
  const std::string line = "ostrak-bridge: " + error + "; ending\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  ::_exit(3);
}

std::string describe(const Config& c) {
  std::string out = MqttFace::describe(c) + SparkplugFace::describe(c) + StandbyCoordinator::describe(c) +
                    describePolling(c) + HttpFace::describe(c);
  if (!c.devicesPath.empty())
    out += "devices file " + c.devicesPath + ": " + std::to_string(c.devicesFromFile) + " devices (beside " +
           std::to_string(c.devices.size() - c.devicesFromFile) + " [[device]] tables)\n";
  for (const auto& d : c.devices)
    out += describeDevice(d) + MqttFace::describeDevice(c, d) + SparkplugFace::describeDevice(c, d);
  return out;
}

// Runs the bridge until SIGTERM or SIGINT; SIGHUP reads the file again.
int run(const std::string& file, Config config, const std::string& stateDir, char* const argv[]) {
  // A descriptor a device, the HTTP server's slots, and a few of its own.
  const std::size_t slots = config.http.enabled ? HttpServer::kMaxRequests + HttpServer::kMaxStreams : 0;
  if (const std::string room = limits::ensureOpenFiles(config.devices.size() + slots + 64); !room.empty()) {
    logLine(std::to_string(config.devices.size()) + " devices: " + room);
    return 1;
  }

  EventLoop loop;
  stopSignal::install();
  stopSignal::watch(&loop);
  console::onReloadRequest(onReload);
  LogLimiter log(loop, logLine);
  // The last line of defence: nothing a handler lets out ends the bridge.
  loop.onHandlerError([&log](const std::string& what) {
    log.limited("exception", "an error was caught and the bridge goes on: " + what);
  });
  const auto say = [&log](const std::string& line) { log.say(line); };

  Plant plant(loop, config.polling, log);
  // One of a pair: the role agreed through the broker, on a connection of
  // its own whose will deletes this instance's presence. Reported first, so
  // that /readyz says "standby".
  std::optional<MosquittoBroker> standbyBroker;
  std::optional<StandbyCoordinator> standby;
  MqttConfig mqttConfig = config.mqtt;
  if (config.standby.enabled) {
    mqttConfig.clientId += "-" + config.standby.instance;  // two instances, two clients
    MqttConfig sb = mqttConfig;
    sb.clientId += "-standby";
    standbyBroker.emplace(loop, sb);
    standbyBroker->log = [&log](const std::string& line) { log.say("standby: " + line); };
    standby.emplace(loop, *standbyBroker, config.standby, config.mqtt.baseTopic);
    standby->log = say;
    standby->logLimited = [&log](const std::string& kind, const std::string& line) { log.limited(kind, line); };
    plant.report(*standby);
    plant.refusing = [&standby]() -> std::string {
      if (standby->acting()) return "";
      return standby->role() == StandbyCoordinator::Role::Active ? "this instance has lost the broker"
                                                                  : "this instance is the standby";
    };
    console::wakeOnContinue();
  }
  MosquittoBroker broker(loop, mqttConfig);
  broker.log = say;
  MqttFace mqtt(loop, plant, broker, config, log);
  mqtt.holdOnline = config.standby.enabled;
  // The Sparkplug edge node on a connection of its own, whose will is its death.
  std::optional<MosquittoBroker> spbBroker;
  std::optional<SparkplugFace> sparkplug;
  if (config.sparkplug.enabled) {
    MqttConfig spb = mqttConfig;
    spb.clientId += "-spb";
    spbBroker.emplace(loop, spb);
    spbBroker->log = [&log](const std::string& line) { log.say("Sparkplug: " + line); };
    sparkplug.emplace(loop, plant, *spbBroker, config.sparkplug, BdSeqFile(stateDir), log);
  }
  if (sparkplug && standby) sparkplug->onSession = [&standby](std::uint8_t bdSeq) { standby->share(bdSeq); };
  HttpFace http(loop, plant, log);
  http.name(config.mqtt.baseTopic);
  http.inherit(inheritedListener());
  if (standby)
    standby->onLost = [&http, &log, argv](const std::string& why) {
      log.flush();
      startAgain(argv, http.listener(), "standby: " + why);  // nothing more reaches a device or the broker
    };
  // The devices, the broker and the edge node: at once, or when this
  // instance becomes the active one. A warm standby has its devices
  // already: it reads them (the plant takes no command while it stands
  // by), and its faces publish nothing, their brokers not started.
  bool active = false;
  bool devicesUp = false;
  const auto startDevices = [&] {
    if (devicesUp) return;
    devicesUp = true;
    plant.start(config.devices);
  };
  const auto startBrokers = [&] {
    broker.start();
    if (spbBroker) spbBroker->start();
  };
  // A standby that takes over waits (up to 5 s) until every device answered
  // or failed once, so that what it publishes first is what the devices say,
  // never "offline" for a device it has yet to ask.
  std::function<void(std::chrono::steady_clock::time_point)> startWhenKnown = [&](auto until) {
    bool known = true;
    for (const PlantDevice* d : plant.devices()) known = known && (d->online() || d->offlineSince());
    if (known || std::chrono::steady_clock::now() >= until) {
      try {
        startBrokers();
      } catch (const std::exception& e) {
        logLine(std::string("cannot start as the active instance: ") + e.what());
        ::_exit(1);
      }
      return;
    }
    loop.after(std::chrono::milliseconds(20), [&, until] { startWhenKnown(until); });
  };
  const auto activate = [&] {
    active = true;
    startDevices();
    if (standby)
      startWhenKnown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    else
      startBrokers();
  };
  try {
    http.start(config.http, say);
    if (standby) {
      standby->onActive = [&](std::uint64_t) {
        try {
          // Sparkplug's bdSeq goes on from the other instance's.
          if (sparkplug && standby->shared()) sparkplug->continueFrom(static_cast<std::uint8_t>(*standby->shared()));
          activate();
        } catch (const std::exception& e) {
          logLine(std::string("cannot start as the active instance: ") + e.what());
          ::_exit(1);
        }
      };
      standby->start();  // its will first: in force from the first connection on
      standbyBroker->start();
      if (config.standby.warm) startDevices();
    } else {
      activate();
    }
  } catch (const std::exception& e) {
    logLine(std::string("cannot start: ") + e.what());
    return 1;
  }
  logLine("running: " + std::to_string(config.devices.size()) + " devices, broker " + config.mqtt.host + ":" +
          std::to_string(config.mqtt.port) +
          (standby ? ", instance " + config.standby.instance + " of group " + config.standby.group + " (standing by until active)"
                   : ""));
  for (const std::string& w : configWarnings(config)) logLine("warning: " + w);
  // A preferred instance with preempt that stands by: handed over to it as
  // at a planned stop; this one ends (to start again as the standby).
  bool handBack = false;
  if (standby)
    standby->onPreferred = [&](const std::string&) {
      handBack = true;
      loop.stop();
    };
  // SIGHUP: read the file again, on the loop, as soon as the signal woke it.
  const auto reload = [&] {
    try {
      log.say("reloading " + file);
      Config next = loadConfig(file);  // the broker and the listening socket stay
      if (const auto keys = keysForTheNextStart(config, next); !keys.empty()) {
        std::string list;
        for (const auto& k : keys) list += (list.empty() ? "" : ", ") + k;
        log.say("changed " + list + ": that waits for the next start");
      }
      config = reloadable(config, std::move(next));
      mqtt.reload(config);
      http.reload(config.http, say);
      if (devicesUp) plant.reload(config.polling, config.devices);  // a cold standby takes them when it becomes active
    } catch (const ConfigError& e) {
      log.say(std::string(e.what()) + "; keeping the running configuration");
    }
  };
  // Each time the loop wakes, before anything acts: an instance of a pair
  // that was stopped or cut off finds its lease run out here (and starts
  // again as the standby); a reload asked for is taken up after the round.
  loop.beforeRound([&] {
    if (standby) standby->check();
    if (g_reload.exchange(false)) loop.post(reload);
  });
  g_loop = &loop;
  if (g_reload.exchange(false)) loop.post(reload);  // asked for while the bridge started
  loop.run();
  g_loop = nullptr;
  stopSignal::watch(nullptr);
  logLine(handBack ? "handing the active role back to the preferred instance" : "stopping");
  log.flush();
  if (standby) {
    // A standby leaves without a word on the faces; an active one hands
    // over to a standby that is there: the devices closed first, the
    // bridge's state left online, Sparkplug's death its own.
    if (!active) {
      plant.stop();
      standby->leave(std::chrono::milliseconds(2000));
      return 0;
    }
    const bool handed = standby->handOver([&] {
      // Every device connection closed before the successor is named: the
      // last requests go out first (bounded).
      plant.stop();
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (plant.closing() > 0 && std::chrono::steady_clock::now() < until) loop.runOnce(std::chrono::milliseconds(10));
      if (const auto left = plant.closing()) logLine(std::to_string(left) + " device connections did not close in 2 s");
      mqtt.leaveOnline();
      if (sparkplug) sparkplug->stop();
    });
    if (handed) {
      standby->leave(std::chrono::milliseconds(2000));
      if (handBack) startAgain(argv, http.listener(), "handed the active role over");
      return 0;
    }
  }
  // No successor: a stop as without a standby (every device and the bridge
  // offline), and the group's record cleared, as the last one leaves.
  mqtt.stop();
  if (sparkplug) sparkplug->stop();
  plant.stop();
  if (standby) standby->leave(std::chrono::milliseconds(2000), !handBack);
  if (handBack) startAgain(argv, http.listener(), "the preferred instance did not take the role");
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  // Its own name also after it started again through /proc/self/exe
  // (which would name it "exe" for ps, pgrep and killall).
  ::prctl(PR_SET_NAME, "ostrak-bridge");
  CLI::App app{"Every Ostrak device of a plant on an MQTT broker.", "ostrak-bridge"};
  std::string file, stateDir;
  bool check = false, version = false;
  app.add_option("--config", file, "the configuration file (TOML)")->type_name("FILE");
  app.add_option("--state-dir", stateDir,
                 "where the bridge keeps what outlives a run (Sparkplug's bdSeq); default: $STATE_DIRECTORY")
      ->type_name("DIR");
  app.add_flag("--check", check, "read and check the file, print what it would use, and exit");
  app.add_flag("--version", version, "print the version");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return 0;
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "ostrak-bridge: %s\nusage: ostrak-bridge --config FILE [--check] [--state-dir DIR]\n", e.what());
    return 2;
  }
  if (version) {
    std::printf("ostrak-bridge %s\n", OSTRAK_VERSION);
    return 0;
  }
  if (file.empty()) {
    std::fprintf(stderr, "ostrak-bridge: --config FILE is required\nusage: ostrak-bridge --config FILE [--check] [--state-dir DIR]\n");
    return 2;
  }
  Config config;
  try {
    config = loadConfig(file);
  } catch (const ConfigError& e) {
    std::fprintf(stderr, "ostrak-bridge: %s\n", escapeBytes(e.what(), 4096).c_str());
    return 2;
  }
  if (stateDir.empty()) {
    // systemd's StateDirectory=: the first of its directories.
    if (const char* d = std::getenv("STATE_DIRECTORY"); d && *d) stateDir = std::string(d).substr(0, std::string(d).find(':'));
  }
  // Where others may write, they could put a link where the bridge writes:
  // refused, by --check as by the start.
  if (const std::string problem = config.sparkplug.enabled ? BdSeqFile(stateDir).problem() : ""; !problem.empty()) {
    std::fprintf(stderr, "ostrak-bridge: cannot start: %s\n", escapeBytes(problem, 4096).c_str());
    return 1;
  }
  if (check) {
    std::fputs(describe(config).c_str(), stdout);
    for (const std::string& w : configWarnings(config)) std::printf("warning: %s\n", w.c_str());
    return 0;
  }
  return run(file, std::move(config), stateDir, argv);
}
