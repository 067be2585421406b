// ostrak-bridge: every Ostrak device of a plant on an MQTT broker, for Home
// Assistant, Node-RED, Telegraf and SCADA systems. One loop thread for all
// devices and the broker, plus the small name-lookup pool.
//   ostrak-bridge --config FILE [--check] [--state-dir DIR]
// Exit codes: 0 stopped by SIGTERM or SIGINT (or --check passed), 1 cannot
// start, 2 a bad command line or configuration file, 3 (one of a standby
// pair) no longer active and the program could not be started again.
// The command line, the signals and the process; one run is an Instance.
#include <CLI/CLI.hpp>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>

#include "arguments.h"
#include "config/config.h"
#include "core/log_limiter.h"
#include "core/log_line.h"
#include "event_loop.h"
#include "instance.h"
#include "net.h"
#include "standby/restart.h"
#include "text.h"

namespace {

using namespace ostrak;
using namespace ostrak::bridge;

// SIGHUP: the flag, and the loop woken to look at it as its next round starts.
std::atomic<bool> g_reload{false};
std::atomic<EventLoop*> g_loop{nullptr};
void onReload() {
  g_reload = true;
  if (EventLoop* loop = g_loop.load()) loop->wakeFromSignal();
}

// Runs the bridge until SIGTERM or SIGINT; SIGHUP reads the file again.
int run(const std::string& file, Config config, const std::string& stateDir, char* const argv[]) {
  if (const std::string room = limits::ensureOpenFiles(Instance::descriptors(config)); !room.empty()) {
    logLine(std::to_string(config.devices.size()) + " devices: " + room);
    return 1;
  }
  EventLoop loop;
  stopSignal::install();
  stopSignal::watch(&loop);
  console::onReloadRequest(onReload);
  if (config.standby.enabled) console::wakeOnContinue();
  LogLimiter log(loop, logLine);
  // The last line of defence: nothing a handler lets out ends the bridge.
  loop.onHandlerError([&log](const std::string& what) {
    log.limited("exception", "an error was caught and the bridge goes on: " + what);
  });
  const auto reread = [file, &log] {
    log.say("reloading " + file);
    return loadConfig(file);
  };
  Instance bridge(loop, log, std::move(config),
                  {.stateDir = stateDir, .makeBroker = {}, .listener = inheritedListener(), .standbyTimes = {},
                   .reread = reread, .reloadAsked = [] { return g_reload.exchange(false); }});
  try {
    bridge.start();
  } catch (const std::exception& e) {
    logLine(std::string("cannot start: ") + e.what());
    return 1;
  }
  g_loop = &loop;
  const Instance::End end = bridge.run();
  g_loop = nullptr;
  stopSignal::watch(nullptr);
  log.flush();
  switch (end.how) {
    case Instance::Ending::Stopped: return 0;
    case Instance::Ending::Failed: logLine(end.why); ::_exit(1);  // nothing more is sent
    case Instance::Ending::Demoted:
    case Instance::Ending::HandingBack:  // the program again in this process (standby/restart.h), or 3
      logLine(end.why + "; starting again at once, as the standby");
      logLine(startAgain(argv, bridge.listener()) + "; ending");
      ::_exit(3);
  }
  return 0;
}

struct CommandLine { std::string file, stateDir; bool check = false; };
// The command line, or the exit code of a help, a version or a usage error.
std::variant<CommandLine, int> parse(int argc, char* argv[]) {
  CLI::App app{"Every Ostrak device of a plant on an MQTT broker.", "ostrak-bridge"};
  CommandLine c;
  bool version = false;
  app.add_option("--config", c.file, "the configuration file (TOML)")->type_name("FILE");
  app.add_option("--state-dir", c.stateDir,
                 "where the bridge keeps what outlives a run (Sparkplug's bdSeq); default: $STATE_DIRECTORY")
      ->type_name("DIR");
  app.add_flag("--check", c.check, "read and check the file, print what it would use, and exit");
  app.add_flag("--version", version, "print the version");
  const char* usage = "usage: ostrak-bridge --config FILE [--check] [--state-dir DIR]\n";
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return 0;
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "ostrak-bridge: %s\n%s", e.what(), usage);
    return 2;
  }
  if (version) {
    std::printf("ostrak-bridge %s\n", OSTRAK_VERSION);
    return 0;
  }
  if (c.file.empty()) {
    std::fprintf(stderr, "ostrak-bridge: --config FILE is required\n%s", usage);
    return 2;
  }
  // systemd's StateDirectory=: the first of its directories.
  if (const char* d = std::getenv("STATE_DIRECTORY"); c.stateDir.empty() && d && *d)
    c.stateDir = std::string(d).substr(0, std::string(d).find(':'));
  return c;
}

}  // namespace

int main(int argc, char* argv[]) {
  // Its own name also after it started again through /proc/self/exe (else "exe").
  ::prctl(PR_SET_NAME, "ostrak-bridge");
  const auto parsed = parse(argc, argv);
  if (const int* code = std::get_if<int>(&parsed)) return *code;
  const CommandLine& c = std::get<CommandLine>(parsed);
  Config config;
  try {
    config = loadConfig(c.file);
  } catch (const ConfigError& e) {
    std::fprintf(stderr, "ostrak-bridge: %s\n", escapeBytes(e.what(), 4096).c_str());
    return 2;
  }
  // Refused by --check as by the start.
  if (const std::string problem = Instance::stateProblem(config, c.stateDir); !problem.empty()) {
    std::fprintf(stderr, "ostrak-bridge: cannot start: %s\n", escapeBytes(problem, 4096).c_str());
    return 1;
  }
  if (c.check) {
    std::fputs(Instance::describe(config).c_str(), stdout);
    for (const std::string& w : configWarnings(config)) std::printf("warning: %s\n", w.c_str());
    return 0;
  }
  return run(c.file, std::move(config), c.stateDir, argv);
}
