// ostrak: reads, switches, clears and polls an Ostrak device from scripts
// and terminals, on the same device session as the window. One line per
// answer (text, JSON or CSV) on stdout; every error one line on stderr.
// Exit codes: 0 done, 1 connection or device failure, 2 usage.
#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "device_session.h"
#include "output.h"

namespace {

using namespace ostrak;
using namespace ostrak::cli;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kUsage =
    "usage: ostrak [--host HOST] [--port PORT] [--timeout MS] [--format text|json|csv] [--trace] COMMAND\n"
    "       (ostrak --help lists the commands)\n";

constexpr const char* kCommands = R"(Commands:
  read inputs            the two inputs
  read outputs           the two inputs and the two outputs
  read counter N         counter N (0 to 65535)
  read counters          all twelve counters
  set output N on|off    N is 0 or 1; then reads the outputs back
  clear counter N        then reads counter N back
  clear counters         then reads all counters back
  poll [--interval MS] [--count K]
                         every MS milliseconds (default 1000) read outputs, inputs and
                         all counters; one line per tick with the latest state;
                         K ticks (default 0: until Ctrl-C or SIGTERM)

Every connection starts with the options record. A one-shot command waits up
to --timeout for the first record of the answering type.
Environment: OSTRAK_HOST and OSTRAK_PORT set the device (the options win).
Exit codes: 0 done; 1 connection or device failure (refused, lookup failed,
connect limit reached, closed by the device, no answer in time); 2 usage.)";

// A failure of the device or the connection: exit code 1.
struct DeviceFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::atomic<bool> g_stop{false};
extern "C" void onStopSignal(int) { g_stop = true; }

// What the device's records have told so far, written by the receive worker.
class Latest {
 public:
  using Shape = std::function<Reading(const Latest&)>;
  using Wanted = std::function<bool(const ReceivedRecord&)>;

  void apply(const ReceivedRecord& record) {
    std::lock_guard lock(mutex_);
    std::visit([this](const auto& r) { take(r); }, record);
    // The first record of the awaited kind is the answer, shown as the
    // state was right after it.
    if (wanted_ && !answer_ && wanted_(record)) answer_ = shape_(*this);
    changed_.notify_all();
  }
  // From now on, the first record for which `wanted` holds is the answer.
  void await(Wanted wanted, Shape shape) {
    std::lock_guard lock(mutex_);
    wanted_ = std::move(wanted);
    shape_ = std::move(shape);
    answer_.reset();
  }
  std::optional<Reading> answer() {
    std::lock_guard lock(mutex_);
    return answer_;
  }
  // Waits until `done` holds or `deadline` passes; true if it holds.
  bool waitUntil(const std::function<bool(const Latest&)>& done, Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] { return done(*this); });
  }
  template <class F> auto read(F&& f) {
    std::lock_guard lock(mutex_);
    return f(*this);
  }
  // Starts a polling tick: no answers yet.
  void mark() {
    std::lock_guard lock(mutex_);
    gotInputs = gotOutputs = gotCounters = false;
  }

  std::optional<bool> input[2], output[2];
  std::array<std::optional<std::uint32_t>, kCounterCount> counters{};
  std::optional<std::pair<std::uint16_t, std::uint32_t>> counter;  // the last counter record
  // Since the last mark(): records that carried the inputs, the outputs, all counters.
  bool gotInputs = false, gotOutputs = false, gotCounters = false;
  bool answered() const { return answer_.has_value(); }

 private:
  void take(const TInputStateRecord& r) {
    input[0] = (r.input_bits & 1U) != 0;
    input[1] = (r.input_bits & 2U) != 0;
    gotInputs = true;
  }
  void take(const TIoStateRecord& r) {
    input[0] = (r.input_bits & 1U) != 0;
    input[1] = (r.input_bits & 2U) != 0;
    output[0] = (r.output_bits & 1U) != 0;
    output[1] = (r.output_bits & 2U) != 0;
    gotInputs = gotOutputs = true;
  }
  void take(const TCounterRecord& r) {
    if (r.counter_no < kCounterCount) counters[r.counter_no] = r.counter_value;
    counter = {r.counter_no, r.counter_value};
  }
  void take(const TAllCountersRecord& r) {
    for (std::size_t n = 0; n < kCounterCount; ++n) counters[n] = r.counter_values[n];
    gotCounters = true;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  Wanted wanted_;
  Shape shape_;
  std::optional<Reading> answer_;
};

template <class R> bool is(const ReceivedRecord& r) { return std::holds_alternative<R>(r); }

struct Options {
  std::string host = "127.0.0.1";
  int port = 49153;
  int timeout = 2000;
  std::string format = "text";
  bool trace = false;
};

class Tool {
 public:
  explicit Tool(const Options& o) : o_(o) {
    format_ = o.format == "json" ? Format::Json : o.format == "csv" ? Format::Csv : Format::Text;
    session_.OnRecord = [this](const ReceivedRecord& r) {
      if (o_.trace) trace("<-", r);
      latest_.apply(r);
    };
    session_.OnSend = [this](std::span<const std::uint8_t> bytes) {
      if (o_.trace) std::fprintf(stderr, "-> %s\n", describeRecord(bytes).c_str());
    };
    session_.OnDisconnected = [this] { closed_ = true; };
  }

  void connect() {
    try {
      session_.connect(o_.host, std::to_string(o_.port));
    } catch (const std::exception& e) {
      throw DeviceFailure(e.what());
    }
  }

  // Sends `request`, then waits for the first record for which `wanted`
  // holds; prints the state right after it, shaped by `shape`.
  void oneShot(const std::function<void(DeviceSession&)>& request, const char* awaited, Latest::Wanted wanted,
               Latest::Shape shape) {
    connect();
    latest_.await(std::move(wanted), std::move(shape));
    write(request);
    const auto deadline = Clock::now() + milliseconds(o_.timeout);
    if (!waitFor([](const Latest& l) { return l.answered(); }, deadline))
      throw DeviceFailure(closed_ ? std::string("the device closed the connection before answering")
                                  : "no " + std::string(awaited) + " from " + device() + " within " +
                                        std::to_string(o_.timeout) + " ms");
    print(*latest_.answer(), true);
    session_.disconnect();
  }

  void poll(int interval, long count) {
    connect();
    const auto period = milliseconds(interval);
    auto next = Clock::now();
    for (long tick = 0; count == 0 || tick < count; ++tick) {
      if (g_stop) break;
      latest_.mark();
      write([](DeviceSession& s) { s.tick({true, true, true}); });
      next += period;
      // The line comes once this tick's three answers are in, or when the
      // next tick is due, with what is known by then.
      waitFor([](const Latest& l) { return l.gotInputs && l.gotOutputs && l.gotCounters; }, next);
      if (closed_) throw DeviceFailure("the device closed the connection");
      const auto now = std::chrono::system_clock::now();
      print(latest_.read([&](const Latest& l) {
              Reading r = bitsAndCounters(l);
              r.time = now;
              return r;
            }),
            tick == 0);
      while (!g_stop && Clock::now() < next) pumpOnce(next);  // the rest of the period
    }
    session_.disconnect();
  }

  static Reading inputs(const Latest& l) { return {std::nullopt, {{"input0", l.input[0]}, {"input1", l.input[1]}}, {}, {}}; }
  static Reading outputs(const Latest& l) {
    Reading r = inputs(l);
    r.bits.push_back({"output0", l.output[0]});
    r.bits.push_back({"output1", l.output[1]});
    return r;
  }
  static Reading counters(const Latest& l) { return {std::nullopt, {}, l.counters, {}}; }
  static Reading bitsAndCounters(const Latest& l) {
    Reading r = outputs(l);
    r.counters = l.counters;
    return r;
  }

 private:
  std::string device() const { return o_.host + ":" + std::to_string(o_.port); }

  void write(const std::function<void(DeviceSession&)>& request) {
    try {
      request(session_);
    } catch (const std::exception& e) {
      throw DeviceFailure(e.what());
    }
  }

  // Waits for data until `until`, takes it in; the worker decodes it.
  void pumpOnce(Clock::time_point until) {
    const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
    try {
      session_.pump(std::clamp(left, milliseconds(0), milliseconds(50)));
    } catch (const std::exception& e) {
      throw DeviceFailure(e.what());
    }
  }

  // Pumps until `done` holds (true), the deadline passes, the device closes
  // the connection, or a signal asks to stop (false).
  bool waitFor(const std::function<bool(const Latest&)>& done, Clock::time_point deadline) {
    for (;;) {
      if (latest_.read([&](const Latest& l) { return done(l); })) return true;
      if (closed_) {
        session_.stopWorker();  // what it still decodes counts
        return latest_.read([&](const Latest& l) { return done(l); });
      }
      if (Clock::now() >= deadline || g_stop) return false;
      pumpOnce(deadline);
      // The worker decodes what the pump took in; it is given a moment.
      latest_.waitUntil(done, std::min(deadline, Clock::now() + milliseconds(2)));
    }
  }

  void print(const Reading& r, bool first) {
    if (format_ == Format::Csv && first) std::printf("%s\n", csvHeader(r).c_str());
    std::printf("%s\n", render(r, format_).c_str());
    std::fflush(stdout);
  }

  static void trace(const char* direction, const ReceivedRecord& r) {
    std::visit(
        [&](const auto& record) {
          const auto image = encode(record);
          std::fprintf(stderr, "%s %s\n", direction, describeRecord(image).c_str());
        },
        r);
  }

  Options o_;
  Format format_ = Format::Text;
  Latest latest_;
  std::atomic<bool> closed_{false};
  DeviceSession session_;  // last: its worker calls into the members above
};

}  // namespace

int main(int argc, char* argv[]) {
  CLI::App app{"Reads, switches, clears and polls an Ostrak device.", "ostrak"};
  app.footer(kCommands);
  app.fallthrough();
  app.require_subcommand(1);
  Options o;
  // Plain decimal digits only (CLI11 alone would also read 0x10, and 010 as octal).
  const CLI::Validator decimal(
      [](std::string& text) {
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
          return "not a decimal number: " + text;
        text.erase(0, std::min(text.find_first_not_of('0'), text.size() - 1));
        return std::string();
      },
      "");
  app.add_option("--host", o.host, "the device's address or name (default 127.0.0.1)")
      ->envname("OSTRAK_HOST")
      ->type_name("HOST");
  app.add_option("--port", o.port, "the device's port (default 49153)")
      ->envname("OSTRAK_PORT")
      ->type_name("PORT")
      ->transform(decimal)
      ->check(CLI::Range(1, 65535));
  app.add_option("--timeout", o.timeout, "how long a command waits for its answer, in ms (default 2000)")
      ->type_name("MS")
      ->transform(decimal)
      ->check(CLI::Range(1, 86400000));
  app.add_option("--format", o.format, "text, json or csv (default text)")->type_name("FORMAT")->check(CLI::IsMember({"text", "json", "csv"}));
  app.add_flag("--trace", o.trace, "print every record sent and received on stderr");

  int n = 0;
  std::string state;
  int interval = 1000;
  long count = 0;
  CLI::App* read = app.add_subcommand("read", "read inputs, outputs, counter N or counters")->require_subcommand(1);
  CLI::App* readInputs = read->add_subcommand("inputs", "the two inputs");
  CLI::App* readOutputs = read->add_subcommand("outputs", "the two inputs and the two outputs");
  CLI::App* readCounter = read->add_subcommand("counter", "counter N (0 to 65535)");
  readCounter->add_option("N", n, "the counter's number")->required()->transform(decimal)->check(CLI::Range(0, 65535));
  CLI::App* readCounters = read->add_subcommand("counters", "all twelve counters");
  CLI::App* set = app.add_subcommand("set", "set output N on|off")->require_subcommand(1);
  CLI::App* setOutput = set->add_subcommand("output", "switch output N (0 or 1) on or off, then read the outputs");
  setOutput->add_option("N", n, "the output's number")->required()->transform(decimal)->check(CLI::Range(0, 1));
  setOutput->add_option("STATE", state, "on or off")->required()->check(CLI::IsMember({"on", "off"}));
  CLI::App* clear = app.add_subcommand("clear", "clear counter N or counters")->require_subcommand(1);
  CLI::App* clearCounter = clear->add_subcommand("counter", "clear counter N (0 to 65535), then read it");
  clearCounter->add_option("N", n, "the counter's number")->required()->transform(decimal)->check(CLI::Range(0, 65535));
  CLI::App* clearCounters = clear->add_subcommand("counters", "clear all counters, then read them");
  CLI::App* poll = app.add_subcommand("poll", "read outputs, inputs and all counters at an interval");
  poll->add_option("--interval", interval, "milliseconds between ticks (default 1000)")
      ->type_name("MS")
      ->transform(decimal)
      ->check(CLI::Range(1, 86400000));
  poll->add_option("--count", count, "ticks, 0 for no end (default 0)")
      ->type_name("K")
      ->transform(decimal)
      ->check(CLI::Range(0L, 2147483647L));

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return 0;
  } catch (const CLI::ParseError& e) {
    std::string what = e.what();
    if (what.empty()) what = "bad command line";
    std::fprintf(stderr, "ostrak: %s\n%s", what.c_str(), kUsage);
    return 2;
  }

  std::signal(SIGINT, onStopSignal);
  std::signal(SIGTERM, onStopSignal);
  try {
    Tool tool(o);
    const auto counter = static_cast<std::uint16_t>(n);
    const auto counterNo = [counter](const ReceivedRecord& r) {
      return is<TCounterRecord>(r) && std::get<TCounterRecord>(r).counter_no == counter;
    };
    const auto oneCounter = [](const Latest& l) { return Reading{std::nullopt, {}, {}, l.counter}; };
    if (*readInputs) {
      tool.oneShot([](DeviceSession& s) { s.readInputs(); }, "input-state record", is<TInputStateRecord>,
                   Tool::inputs);
    } else if (*readOutputs) {
      tool.oneShot([](DeviceSession& s) { s.readOutputs(); }, "I/O-state record", is<TIoStateRecord>, Tool::outputs);
    } else if (*readCounter) {
      tool.oneShot([&](DeviceSession& s) { s.readCounter(counter); }, "counter record", counterNo, oneCounter);
    } else if (*readCounters) {
      tool.oneShot([](DeviceSession& s) { s.readAllCounters(); }, "all-counters record", is<TAllCountersRecord>,
                   Tool::counters);
    } else if (*setOutput) {
      const bool on = state == "on";
      tool.oneShot(
          [&](DeviceSession& s) {
            s.setOutput(n, on);
            s.readOutputs();
          },
          "I/O-state record", is<TIoStateRecord>, Tool::outputs);
    } else if (*clearCounter) {
      tool.oneShot(
          [&](DeviceSession& s) {
            s.clearCounter(counter);
            s.readCounter(counter);
          },
          "counter record", counterNo, oneCounter);
    } else if (*clearCounters) {
      tool.oneShot(
          [](DeviceSession& s) {
            s.clearAllCounters();
            s.readAllCounters();
          },
          "all-counters record", is<TAllCountersRecord>, Tool::counters);
    } else if (*poll) {
      tool.poll(interval, count);
    }
  } catch (const DeviceFailure& e) {
    std::fprintf(stderr, "ostrak: %s\n", e.what());
    return 1;
  }
  return 0;
}
