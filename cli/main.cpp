// ostrak: reads, switches, clears and polls Ostrak devices from scripts and
// terminals. One device or many, all on one event loop thread: every
// device is connected and asked at once. One line per answer (text, JSON
// or CSV) on stdout; every error one line on stderr.
// Exit codes: 0 done, 1 connection or device failure, 2 usage, 130 interrupted.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device.h"
#include "output.h"

#ifndef OSTRAK_VERSION
#define OSTRAK_VERSION "unknown"
#endif

namespace {

using namespace ostrak;
using namespace ostrak::cli;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::uint16_t kDefaultPort = 49153;
constexpr int kMissedTicksWarning = 3;
constexpr milliseconds kFirstBackOff{500};
constexpr milliseconds kLastBackOff{30000};

constexpr const char* kUsage = "usage: ostrak [OPTIONS] COMMAND   (ostrak --help lists them)\n";

// The commands: their words, what follows them, what they do. The help,
// the parser and the dispatch all read this one table.
struct CommandSpec {
  const char* words;  // "read counter"
  const char* args;   // what follows: "", "N", "N on|off", or poll's options
  const char* help;
  enum class Arg { None, Counter, OutputState, Poll } arg;
  Command::Kind kind;
};
const CommandSpec kCommands[] = {
    {"read inputs", "", "the two inputs", CommandSpec::Arg::None, Command::Kind::ReadInputs},
    {"read outputs", "", "the two inputs and the two outputs", CommandSpec::Arg::None, Command::Kind::ReadOutputs},
    {"read counter", "N", "counter N (0 to 65535)", CommandSpec::Arg::Counter, Command::Kind::ReadCounter},
    {"read counters", "", "all twelve counters", CommandSpec::Arg::None, Command::Kind::ReadCounters},
    {"set output", "N on|off", "switch output N (0 or 1), then read the outputs back",
     CommandSpec::Arg::OutputState, Command::Kind::SetOutput},
    {"clear counter", "N", "clear counter N, then read it back", CommandSpec::Arg::Counter,
     Command::Kind::ClearCounter},
    {"clear counters", "", "clear all counters, then read them back", CommandSpec::Arg::None,
     Command::Kind::ClearCounters},
    {"poll", "[--interval MS] [--count K]", "read outputs, inputs and all counters every MS",
     CommandSpec::Arg::Poll, Command::Kind::ReadInputs},
};

std::string helpText() {
  std::string h =
      "ostrak reads, switches, clears and polls Ostrak devices.\n"
      "\n"
      "usage: ostrak [OPTIONS] COMMAND\n"
      "\n"
      "Options:\n"
      "  --device HOST[:PORT]  a device (port 49153 unless given); repeat it to\n"
      "                        ask several devices at once\n"
      "  --host HOST           the one device's address or name (default 127.0.0.1)\n"
      "  --port PORT           its port (default 49153)\n"
      "  --timeout MS          how long to wait for a connection and for each\n"
      "                        answer (default 2000)\n"
      "  --format FORMAT       text, json or csv (default text)\n"
      "  --trace               print every record sent and received on stderr\n"
      "  --version             print the version\n"
      "  --help                print this help\n"
      "\n"
      "Commands:\n";
  for (const auto& c : kCommands) {
    std::string left = std::string(c.words) + (*c.args ? " " : "") + c.args;
    if (left.size() > 20) {
      h += "  " + left + "\n" + std::string(24, ' ') + c.help + "\n";
    } else {
      left.resize(22, ' ');
      h += "  " + left + c.help + "\n";
    }
  }
  h +=
      "                        milliseconds (default 1000), K times (default 0:\n"
      "                        until Ctrl-C or SIGTERM); one line a device a tick\n"
      "\n"
      "Every connection starts with the options record. With --device, every\n"
      "line names its device. OSTRAK_HOST and OSTRAK_PORT set the one device\n"
      "(--host and --port win).\n"
      "Exit codes: 0 done; 1 a connection or device failure (refused, lookup\n"
      "failed, no answer in time, closed by the device), or stdout cannot be\n"
      "written; 2 a usage error; 130 interrupted.\n";
  return h;
}

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A whole decimal number in [lo, hi], or nothing.
std::optional<long long> decimal(const std::string& text, long long lo, long long hi) {
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) return {};
  const long long v = std::stoll(text);
  if (v < lo || v > hi) return {};
  return v;
}

std::string quote(const std::string& text) { return "'" + printable(text) + "'"; }

std::uint16_t portFrom(const std::string& text, const std::string& what) {
  const auto v = decimal(text, 1, 65535);
  if (!v) throw UsageError(what + " must be a port from 1 to 65535, not " + quote(text));
  return static_cast<std::uint16_t>(*v);
}

struct Target {
  std::string host;
  std::uint16_t port;
};

Target deviceFrom(const std::string& text) {
  const auto colon = text.rfind(':');
  Target t{text, kDefaultPort};
  if (colon != std::string::npos) {
    t.host = text.substr(0, colon);
    const auto v = decimal(text.substr(colon + 1), 1, 65535);
    if (!v) throw UsageError("--device must be HOST or HOST:PORT with a port from 1 to 65535, not " + quote(text));
    t.port = static_cast<std::uint16_t>(*v);
  }
  if (t.host.empty()) throw UsageError("--device needs a host: " + quote(text));
  return t;
}

struct Plan {
  std::vector<Target> targets;
  bool named = false;  // --device: every line names its device
  milliseconds timeout{2000};
  Format format = Format::Text;
  bool trace = false;
  const CommandSpec* spec = nullptr;
  Command command;
  milliseconds interval{1000};
  long long count = 0;
};

// Matches the words after the options against the command table.
void parseCommand(const std::vector<std::string>& words, Plan& plan) {
  if (words.empty()) throw UsageError("a command is required: read, set, clear or poll");
  std::vector<std::string> firsts;
  for (const auto& c : kCommands) {
    const std::string first = std::string(c.words).substr(0, std::string(c.words).find(' '));
    if (std::find(firsts.begin(), firsts.end(), first) == firsts.end()) firsts.push_back(first);
  }
  const auto list = [](const std::vector<std::string>& v) {
    std::string s;
    for (std::size_t i = 0; i < v.size(); ++i) s += (i == 0 ? "" : i + 1 == v.size() ? " or " : ", ") + v[i];
    return s;
  };
  if (std::find(firsts.begin(), firsts.end(), words[0]) == firsts.end())
    throw UsageError("unknown command " + quote(words[0]) + " (expected " + list(firsts) + ")");
  std::vector<std::string> seconds;
  std::size_t used = 1;
  for (const auto& c : kCommands) {
    const std::string w = c.words;
    const auto space = w.find(' ');
    if (w.substr(0, space) != words[0]) continue;
    if (space == std::string::npos) {
      plan.spec = &c;
      break;
    }
    const std::string second = w.substr(space + 1);
    seconds.push_back(second);
    if (words.size() > 1 && words[1] == second) {
      plan.spec = &c;
      used = 2;
      break;
    }
  }
  if (!plan.spec) {
    if (words.size() < 2) throw UsageError("'" + words[0] + "' needs one of: " + list(seconds));
    throw UsageError("unknown word " + quote(words[1]) + " after '" + words[0] + "' (expected " + list(seconds) + ")");
  }
  const CommandSpec& c = *plan.spec;
  const std::vector<std::string> rest(words.begin() + static_cast<std::ptrdiff_t>(used), words.end());
  std::size_t wanted = 0;
  plan.command.kind = c.kind;
  switch (c.arg) {
    case CommandSpec::Arg::None:
    case CommandSpec::Arg::Poll: break;
    case CommandSpec::Arg::Counter: {
      wanted = 1;
      if (rest.empty()) throw UsageError("'" + std::string(c.words) + "' needs the counter's number N");
      const auto n = decimal(rest[0], 0, 65535);
      if (!n) throw UsageError("a counter number is 0 to 65535, not " + quote(rest[0]));
      plan.command.number = static_cast<std::uint16_t>(*n);
      break;
    }
    case CommandSpec::Arg::OutputState: {
      wanted = 2;
      if (rest.size() < 2) throw UsageError("'set output' needs the output (0 or 1) and on or off");
      const auto n = decimal(rest[0], 0, 1);
      if (!n) throw UsageError("an output is 0 or 1, not " + quote(rest[0]));
      std::string state = rest[1];
      for (char& ch : state) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (state != "on" && state != "off") throw UsageError("an output is switched on or off, not " + quote(rest[1]));
      plan.command.number = static_cast<std::uint16_t>(*n);
      plan.command.on = state == "on";
      break;
    }
  }
  if (rest.size() > wanted) throw UsageError("unexpected " + quote(rest[wanted]) + " after '" + c.words + "'");
}

// The command line, in the tool's own words. Returns the exit code when
// the tool is done already (help, version), or nothing to go on.
std::optional<int> parse(int argc, char* argv[], Plan& plan) {
  CLI::App app{"", "ostrak"};
  app.set_help_flag();
  app.allow_extras();
  app.positionals_at_end(false);
  bool help = false, version = false;
  std::optional<std::string> host, port, timeout, format, interval, count;
  std::vector<std::string> devices;
  app.add_flag("--help,-h", help);
  app.add_flag("--version", version);
  app.add_option("--host", host);
  app.add_option("--port", port);
  app.add_option("--device", devices)->allow_extra_args(false);  // one value per --device
  app.add_option("--timeout", timeout);
  app.add_option("--format", format);
  app.add_flag("--trace", plan.trace);
  app.add_option("--interval", interval);
  app.add_option("--count", count);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11's own texts ("--count: 1 required K:INT ... missing") are not
    // ours: name the option and what is wrong with it.
    const std::string what = e.what();
    const std::string option = what.substr(0, what.find(':'));
    if (what.find("At Most") != std::string::npos || what.find("max") != std::string::npos)
      throw UsageError(option + " is given more than once");
    if (option.rfind("--", 0) == 0) throw UsageError(option + " needs a value");
    throw UsageError(what);
  }
  if (help) {
    writeLine(helpText().substr(0, helpText().size() - 1));
    return 0;
  }
  if (version) {
    writeLine("ostrak " OSTRAK_VERSION);
    return 0;
  }
  std::vector<std::string> words;
  for (const std::string& w : app.remaining()) {
    if (w.size() > 1 && w[0] == '-' && !std::isdigit(static_cast<unsigned char>(w[1]))) throw UsageError("unknown option " + quote(w));
    words.push_back(w);
  }
  parseCommand(words, plan);

  if (!devices.empty()) {
    if (host || port) throw UsageError("--device cannot be combined with --host or --port");
    for (const auto& d : devices) {
      const Target t = deviceFrom(d);
      for (const Target& seen : plan.targets)
        if (seen.host == t.host && seen.port == t.port)
          throw UsageError("the device " + printable(t.host) + ":" + std::to_string(t.port) + " is given twice");
      plan.targets.push_back(t);
    }
    plan.named = true;
  } else {
    Target t{"127.0.0.1", kDefaultPort};
    if (const char* env = std::getenv("OSTRAK_HOST"); env && !host) t.host = env;
    if (const char* env = std::getenv("OSTRAK_PORT"); env && !port) t.port = portFrom(env, "OSTRAK_PORT");
    if (host) t.host = *host;
    if (port) t.port = portFrom(*port, "--port");
    if (t.host.empty()) throw UsageError(host ? "--host must not be empty" : "OSTRAK_HOST must not be empty");
    plan.targets.push_back(t);
  }
  if (timeout) {
    const auto v = decimal(*timeout, 1, 86400000);
    if (!v) throw UsageError("--timeout must be 1 to 86400000 milliseconds, not " + quote(*timeout));
    plan.timeout = milliseconds(*v);
  }
  if (format) {
    if (*format == "text") plan.format = Format::Text;
    else if (*format == "json") plan.format = Format::Json;
    else if (*format == "csv") plan.format = Format::Csv;
    else throw UsageError("--format must be text, json or csv, not " + quote(*format));
  }
  const bool isPoll = plan.spec->arg == CommandSpec::Arg::Poll;
  if ((interval || count) && !isPoll) throw UsageError(std::string(interval ? "--interval" : "--count") + " belongs to poll");
  if (interval) {
    const auto v = decimal(*interval, 1, 86400000);
    if (!v) throw UsageError("--interval must be 1 to 86400000 milliseconds, not " + quote(*interval));
    plan.interval = milliseconds(*v);
  }
  if (count) {
    const auto v = decimal(*count, 0, 2147483647);
    if (!v) throw UsageError("--count must be 0 to 2147483647 ticks, not " + quote(*count));
    plan.count = *v;
  }
  return std::nullopt;
}

// ---- running ---------------------------------------------------------------------

std::atomic<EventLoop*> g_loop{nullptr};
std::atomic<bool> g_interrupted{false};
void onStopRequest() {
  g_interrupted = true;
  if (EventLoop* loop = g_loop.load()) loop->stop();
}

void say(const std::string& line) {
  const std::string text = "ostrak: " + line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

Reading inputs(const DeviceState& s) { return {std::nullopt, std::nullopt, {{"input0", s.inputs[0]}, {"input1", s.inputs[1]}}, {}, {}}; }
Reading outputs(const DeviceState& s) {
  Reading r = inputs(s);
  r.bits.push_back({"output0", s.outputs[0]});
  r.bits.push_back({"output1", s.outputs[1]});
  return r;
}
Reading everything(const DeviceState& s) {
  Reading r = outputs(s);
  r.counters = s.counters;
  return r;
}

class Tool {
 public:
  explicit Tool(const Plan& plan) : plan_(plan) {
    g_loop = &loop_;
    for (const Target& t : plan_.targets) {
      auto slot = std::make_unique<Slot>(loop_, t);
      Slot* s = slot.get();
      s->dev.limits().connect = std::min(plan_.timeout, milliseconds(5000));
      if (plan_.trace) {
        const std::string who = plan_.named ? printable(s->dev.name()) + " " : std::string();
        s->dev.onSend = [who](std::span<const std::uint8_t> b) { trace(who + "-> " + describeRecord(b)); };
        s->dev.onRecord = [who](const ReceivedRecord& r) {
          std::visit([&](const auto& rec) { trace(who + "<- " + describeRecord(encode(rec))); }, r);
        };
        s->dev.onPassedOver = [who](const FramerStats& d) {
          std::string why;
          if (d.skipped) why += std::to_string(d.skipped) + " record(s) of a type this side does not take, or too short";
          if (d.unframeable)
            why += (why.empty() ? "" : "; ") + std::to_string(d.unframeable) +
                   " header(s) with a record length below 8, then hunting for the next header";
          trace(who + "<- passed over " + std::to_string(d.dropped) + " unframed byte(s)" +
                (why.empty() ? "" : ": " + why));
        };
      }
      slots_.push_back(std::move(slot));
    }
  }
  ~Tool() {
    g_loop = nullptr;
    closing_ = true;  // commands answered by the closes below print nothing
    // Every device closes cleanly: end of stream after the last request.
    for (auto& s : slots_) s->dev.close();
  }

  int oneShot() {
    std::size_t done = 0;
    for (auto& s : slots_) {
      s->dev.connect();
      s->dev.request(plan_.command, plan_.timeout, [&, slot = s.get()](const Answer& a) {
        if (closing_) return;
        slot->answer = a;
        if (++done == slots_.size()) loop_.stop();
      });
    }
    if (g_interrupted) loop_.stop();
    loop_.run();
    if (g_interrupted) {
      say("interrupted");
      return 130;
    }
    int rc = 0;
    bool first = true;
    for (auto& s : slots_) {
      const Answer& a = *s->answer;
      if (!a.ok) {
        say(printable(s->dev.name()) + ": " + failure(a));
        rc = 1;
        continue;
      }
      Reading r = shape(a);
      if (plan_.named) r.device = s->dev.name();
      print(r, first);
      first = false;
      if (plan_.command.kind == Command::Kind::SetOutput) {
        const auto is = a.state.outputs[plan_.command.number];
        if (is != plan_.command.on) {
          say(printable(s->dev.name()) + ": output " + std::to_string(plan_.command.number) +
              " did not switch " + (plan_.command.on ? "on" : "off"));
          rc = 1;
        }
      }
    }
    return rc;
  }

  int poll() {
    for (auto& s : slots_) {
      Slot* slot = s.get();
      slot->dev.onFailed = [this, slot](const ClientError& e) {
        if (!closing_) failed(*slot, e);
      };
      slot->dev.connect();
    }
    startTick();
    if (g_interrupted) loop_.stop();
    loop_.run();
    return 0;  // done, or stopped by a signal
  }

 private:
  struct Slot {
    Slot(EventLoop& loop, const Target& t) : dev(loop, t.host, t.port) {}
    Device dev;
    std::optional<Answer> answer;
    // Polling:
    DeviceState tick;      // what answered in this tick
    bool answered = false;
    int answers = 0;       // of the tick's three reads
    bool asked = false;
    int misses = 0;
    bool reported = false;  // its failure is on stderr already
    milliseconds backOff = kFirstBackOff;
    EventLoop::TimerId reconnect = 0;
  };

  static void trace(const std::string& line) {
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
  }

  std::string failure(const Answer& a) const {
    const Command& c = plan_.command;
    const bool changes = c.kind == Command::Kind::SetOutput || c.kind == Command::Kind::ClearCounter ||
                         c.kind == Command::Kind::ClearCounters;
    if (a.timedOut)
      return changes ? c.text() + " was sent, but no " + c.awaited() + " came back within " +
                           std::to_string(plan_.timeout.count()) + " ms"
                     : "no " + std::string(c.awaited()) + " within " + std::to_string(plan_.timeout.count()) + " ms";
    if (a.endedByDevice)
      return std::string("the device closed the connection before answering") +
             (changes && a.sent ? " (" + c.text() + " was sent)" : "");
    return printable(a.error);
  }

  Reading shape(const Answer& a) const {
    switch (plan_.command.kind) {
      case Command::Kind::ReadInputs: return inputs(a.state);
      case Command::Kind::ReadOutputs:
      case Command::Kind::SetOutput: return outputs(a.state);
      case Command::Kind::ReadCounters:
      case Command::Kind::ClearCounters: {
        Reading r;
        r.counters = a.state.counters;
        return r;
      }
      case Command::Kind::ReadCounter:
      case Command::Kind::ClearCounter: {
        const auto& rec = std::get<TCounterRecord>(*a.record);
        Reading r;
        r.counter = {rec.counter_no, rec.counter_value};
        return r;
      }
    }
    return {};
  }

  void print(const Reading& r, bool first) {
    if (plan_.format == Format::Csv && first) writeLine(csvHeader(r));
    writeLine(render(r, plan_.format));
  }

  void failed(Slot& s, const ClientError& e) {
    if (!s.reported) {
      say(printable(s.dev.name()) + ": " + (e.endedByPeer() ? "the device closed the connection" : printable(e.what())));
      s.reported = true;
    }
    // Tried again later, less and less often while it stays away.
    s.reconnect = loop_.after(s.backOff, [this, &s] {
      s.reconnect = 0;
      s.dev.connect();
    });
    s.backOff = std::min(s.backOff * 2, kLastBackOff);
  }

  void startTick() {
    tickStart_ = Clock::now();
    outstanding_ = 0;
    const Command reads[] = {{Command::Kind::ReadOutputs}, {Command::Kind::ReadInputs}, {Command::Kind::ReadCounters}};
    for (auto& sp : slots_) {
      Slot& s = *sp;
      s.tick = {};
      s.answered = false;
      s.answers = 0;
      const auto state = s.dev.connectionState();
      // A device being connected for the first time is asked too (its
      // requests go out once it is open); one that is away is not.
      s.asked = state == Connection::State::Open ||
                (ticks_ == 0 && (state == Connection::State::Resolving || state == Connection::State::Connecting));
      if (!s.asked) continue;
      for (const Command& c : reads) {
        ++outstanding_;
        s.dev.request(c, plan_.interval, [this, &s](const Answer& a) {
          if (closing_) return;
          if (a.ok && a.record) {
            s.tick.apply(*a.record);
            s.answered = true;
            ++s.answers;
          }
          if (--outstanding_ == 0) endTick();
        });
      }
    }
    if (outstanding_ == 0) endTick();
  }

  void endTick() {
    const auto now = std::chrono::system_clock::now();
    for (auto& sp : slots_) {
      Slot& s = *sp;
      Reading r = everything(s.tick);
      r.time = now;
      if (plan_.named) r.device = s.dev.name();
      print(r, ticks_ == 0 && &sp == &slots_.front());
      if (s.answers == 3) {
        // Back only after a complete answer: a device that takes the
        // connection and closes it at once is not asked every 0.5 s.
        s.backOff = kFirstBackOff;
        s.reported = false;
      }
      if (s.answered) {
        s.misses = 0;
      } else if (s.asked && s.dev.isOpen() && ++s.misses == kMissedTicksWarning) {
        say(printable(s.dev.name()) + ": no answer in " + std::to_string(kMissedTicksWarning) + " ticks in a row");
      }
    }
    ++ticks_;
    if (plan_.count != 0 && ticks_ >= plan_.count) {
      loop_.stop();
      return;
    }
    auto next = tickStart_ + plan_.interval;
    if (next < Clock::now()) next = Clock::now();  // no catching up after a stall
    loop_.at(next, [this] { startTick(); });
  }

  const Plan& plan_;
  EventLoop loop_;
  std::vector<std::unique_ptr<Slot>> slots_;
  Clock::time_point tickStart_;
  int outstanding_ = 0;
  long long ticks_ = 0;
  bool closing_ = false;
};

}  // namespace

int main(int argc, char* argv[]) {
  Plan plan;
  try {
    if (const auto done = parse(argc, argv, plan)) return *done;
  } catch (const UsageError& e) {
    std::fprintf(stderr, "ostrak: %s\n%s", e.what(), kUsage);
    return 2;
  } catch (const WriteError& e) {
    std::fprintf(stderr, "ostrak: write error: %s\n", e.what());
    return 1;
  }
  // Two sockets a device at most while reconnecting, and a few of our own.
  if (const std::string room = limits::ensureOpenFiles(plan.targets.size() + 32); !room.empty()) {
    std::fprintf(stderr, "ostrak: %zu devices: %s\n", plan.targets.size(), room.c_str());
    return 1;
  }
  console::onStopRequest(onStopRequest);
  try {
    Tool tool(plan);
    return plan.spec->arg == CommandSpec::Arg::Poll ? tool.poll() : tool.oneShot();
  } catch (const WriteError& e) {
    std::fprintf(stderr, "ostrak: write error: %s\n", e.what());
    return 1;
  }
}
