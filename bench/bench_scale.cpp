// Polling at scale: for each N, N simulated devices (at most 5,000 a
// simulator process, so 10,000 take two), polled in turn by the bare epoll
// poller (bare_poller.c), by `ostrak poll` and by ostrak-bridge against a
// private broker (Home Assistant discovery and HTTP on; then Sparkplug B
// as well), at 100 ms, or at 1 s from 10,000 devices on (the same
// request rate as 1,000 at 100 ms). For each: CPU in all and per
// device-tick, the simulators' CPU beside it, threads, peak memory, and the
// share of ticks answered in full; each measured twice, the cheaper run
// kept. Prints table rows, then the goals; writes the per-device-tick
// figures to DATA for the plot. Linux only.
//   bench_scale BIN_DIR SECONDS DATA N...
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "broker.h"
#include "http_client.h"
#include "proc_stats.h"
#include "sim_process.h"
#include "child.h"

using namespace ostrak::test;
using namespace ostrak::proc;
using Clock = std::chrono::steady_clock;

namespace {

struct Result {
  double cpu = 0;          // seconds, the whole run (the bridge: its polling only)
  double wall = 0;         // seconds
  double answered = 0;     // share of device-ticks answered in full
  double simCpu = 0;       // the simulators' seconds over the same time
  long peakKiB = 0;
  int threads = 0;
  // While polling, connecting and closing left out: CPU seconds over the
  // device-ticks of that time.
  double tickCpu = 0, deviceTicks = 0;
  double usPerDeviceTick() const { return 1e6 * tickCpu / deviceTicks; }
  double pct() const { return 100.0 * cpu / wall; }
};

struct Sims {
  std::vector<std::unique_ptr<SimProcess>> sims;
  std::vector<std::uint16_t> ports;
  explicit Sims(int n) {
    start(n);
    reader = std::thread([this] {
      while (!stop) {
        for (auto& p : sims) p->drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  void start(int n) {
    for (int left = n; left > 0;) {
      const int here = std::min(left, 5000);
      sims.push_back(std::make_unique<SimProcess>(
          std::vector<std::string>{"--listen", "127.0.0.1:0", "--devices", std::to_string(here), "--quiet"}));
      const auto p = sims.back()->ports(static_cast<std::size_t>(here), std::chrono::seconds(60));
      if (p.size() != static_cast<std::size_t>(here)) {
        std::fprintf(stderr, "a simulator did not start %d devices\n", here);
        std::exit(1);
      }
      ports.insert(ports.end(), p.begin(), p.end());
      left -= here;
    }
  }
  double cpu() const {
    double s = 0;
    for (const auto& p : sims) s += cpuSeconds(p->pid());
    return s;
  }
  // Their logs read all the time: a simulator whose pipe is full waits in
  // its write, and every device it serves with it (a thousand connects
  // and closes fill the pipe).
  std::atomic<bool> stop{false};
  std::thread reader;
  ~Sims() {
    stop = true;
    reader.join();
  }
};

// Runs a program to its end; its stdout goes to `line` a line at a time.
template <class OnLine>
Result runToEnd(std::vector<std::string> args, Sims& sims, OnLine line) {
  // `line(text, pid)`: the program's process id, for sampling its CPU.
  const ostrak::bench::Spawned child = ostrak::bench::spawnWithOutput(args);
  const pid_t pid = child.pid;
  Result r;
  const double sim0 = sims.cpu();
  const auto start = Clock::now();
  auto nextSample = start + std::chrono::milliseconds(500);
  std::string partial;
  static char buf[1 << 16];
  for (;;) {
    pollfd p{child.out, POLLIN, 0};
    ::poll(&p, 1, 100);
    if (Clock::now() >= nextSample) {
      r.threads = std::max(r.threads, threads(pid));
      nextSample += std::chrono::milliseconds(500);
    }
    if (!(p.revents & (POLLIN | POLLHUP))) continue;
    const ssize_t got = read(child.out, buf, sizeof buf);
    if (got <= 0) break;
    partial.append(buf, static_cast<std::size_t>(got));
    std::size_t from = 0;
    for (std::size_t nl; (nl = partial.find('\n', from)) != std::string::npos; from = nl + 1)
      line(std::string_view(partial).substr(from, nl - from), pid);
    partial.erase(0, from);
  }
  close(child.out);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  r.wall = std::chrono::duration<double>(Clock::now() - start).count();
  r.simCpu = sims.cpu() - sim0;
  r.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  r.peakKiB = ru.ru_maxrss;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "%s ended with %d\n", args[0].c_str(), status);
  return r;
}

std::string deviceFile(const Sims& sims) {
  const std::string file = tempDir() + "/devices.txt";
  std::string text;
  for (const auto p : sims.ports) text += "127.0.0.1:" + std::to_string(p) + "\n";
  write(file, text, 0644);
  return file;
}

Result bare(const std::string& bin, Sims& sims, int intervalMs, int ticks) {
  const int n = static_cast<int>(sims.ports.size());
  long long got = 0, want = 1;
  double tickCpu = 0;
  Result r = runToEnd({bin + "/bare_poller", deviceFile(sims), std::to_string(intervalMs), std::to_string(ticks)}, sims,
                      [&](std::string_view l, pid_t) {
                        std::sscanf(std::string(l).c_str(), "%lld %lld %lf", &got, &want, &tickCpu);
                      });
  r.tickCpu = tickCpu;
  r.deviceTicks = static_cast<double>(n) * ticks;
  r.answered = static_cast<double>(got) / static_cast<double>(want);
  return r;
}

Result tool(const std::string& bin, Sims& sims, int intervalMs, int ticks) {
  // The tick CPU from the end of the first tick's lines to the last line:
  // the ticks in between, without connecting and closing.
  const int n = static_cast<int>(sims.ports.size());
  const long all = static_cast<long>(n) * ticks;
  long lines = 0, answered = 0;
  double cpuFirst = 0, cpuLast = 0;
  Result r = runToEnd({bin + "/ostrak", "--format", "json", "--device-file", deviceFile(sims), "poll", "--interval",
                       std::to_string(intervalMs), "--count", std::to_string(ticks)},
                      sims, [&](std::string_view l, pid_t pid) {
                        ++lines;
                        if (l.find("null") == std::string_view::npos) ++answered;
                        if (lines == n) cpuFirst = cpuSeconds(pid);
                        if (lines == all) cpuLast = cpuSeconds(pid);
                      });
  r.tickCpu = cpuLast - cpuFirst;
  r.deviceTicks = static_cast<double>(n) * (ticks - 1);
  r.answered = static_cast<double>(answered) / static_cast<double>(all);
  if (lines != all) std::fprintf(stderr, "ostrak printed %ld lines of %ld\n", lines, all);
  return r;
}

// The bridge's ticks asked and missed, all devices.
std::pair<double, double> bridgeTicks(std::uint16_t http) {
  const HttpAnswer a = ostrak::test::http(http, "GET", "/api/v1/devices");
  const auto j = nlohmann::json::parse(a.body, nullptr, false);
  double asked = 0, missed = 0;
  if (j.is_array())
    for (const auto& d : j) {
      asked += d["stats"]["ticks_asked"].get<double>();
      missed += d["stats"]["misses"].get<double>();
    }
  return {asked, missed};
}

// With `sparkplug`, its Sparkplug B edge node on as well (no host: the
// node is born, and publishes each change).
Result bridge(const std::string& bin, Sims& sims, int intervalMs, int seconds, bool sparkplug = false) {
  const int n = static_cast<int>(sims.ports.size());
  // Every availability message for the watcher, however many devices.
  Broker broker("set_tcp_nodelay true\nmax_queued_messages 0\n");
  Watcher w(broker.port(), "ostrak/+/availability");
  const std::uint16_t http = freePort();
  std::string toml = "[mqtt]\nserver = \"mqtt://127.0.0.1:" + std::to_string(broker.port()) +
                     "\"\nclient_id = \"bench\"\n[polling]\ninterval_ms = " + std::to_string(intervalMs) +
                     "\ntimeout_ms = 1000\ncounter_interval_ms = 1000\n[http]\nlisten = \"127.0.0.1:" +
                     std::to_string(http) + "\"\n";
  if (sparkplug) toml += "[sparkplug]\ngroup_id = \"bench\"\nedge_node_id = \"bridge\"\n";
  for (int i = 0; i < n; ++i)
    toml += "[[device]]\nid = \"d" + std::to_string(i) + "\"\naddress = \"127.0.0.1:" +
            std::to_string(sims.ports[static_cast<std::size_t>(i)]) + "\"\n";
  const std::string file = tempDir() + "/bench.toml";
  write(file, toml);
  Process p(bin + "/ostrak-bridge", {"--config", file}, {{}, false, true});
  const auto start = Clock::now();
  for (int online = 0; online < n && Clock::now() - start < std::chrono::seconds(120);) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    online = 0;
    for (const auto& m : w.all()) online += m.payload == "online";
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // discovery and the first counters out
  Result r;
  const auto [asked0, missed0] = bridgeTicks(http);
  const double cpu0 = cpuSeconds(p.pid()), sim0 = sims.cpu();
  const auto t0 = Clock::now();
  while (Clock::now() - t0 < std::chrono::seconds(seconds)) {
    r.threads = std::max(r.threads, threads(p.pid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  r.cpu = r.tickCpu = cpuSeconds(p.pid()) - cpu0;
  r.simCpu = sims.cpu() - sim0;
  r.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const auto [asked1, missed1] = bridgeTicks(http);
  r.deviceTicks = asked1 - asked0;
  r.answered = 1.0 - (missed1 - missed0) / r.deviceTicks;
  r.peakKiB = status(std::to_string(p.pid()), "VmHWM");
  p.signal(SIGTERM);
  std::string out, err;
  p.waitEnd(out, err, std::chrono::seconds(20));
  return r;
}

// The run with the cheaper device-tick of two (the machine's own noise only
// ever adds), and the other's figure.
struct Best {
  Result best;
  double other = 0;
};
template <class Run> Best bestOfTwo(Run run) {
  Result a = run(), b = run();
  if (b.usPerDeviceTick() < a.usPerDeviceTick()) std::swap(a, b);
  return {a, b.usPerDeviceTick()};
}

void row(const char* who, int n, int intervalMs, const Best& b) {
  const Result& r = b.best;
  std::printf("| %s, %d devices at %d ms | %.2f us a device-tick (%.2f in the other run); CPU %.2f s in %.1f s (%.1f %% "
              "of one core); %.2f %% of ticks answered in full; %d thread%s; peak RSS %ld KiB | simulators %.1f %% of one "
              "core | |\n",
              who, n, intervalMs, r.usPerDeviceTick(), b.other, r.cpu, r.wall, r.pct(), 100.0 * r.answered, r.threads,
              r.threads == 1 ? "" : "s", r.peakKiB, 100.0 * r.simCpu / r.wall);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: bench_scale BIN_DIR SECONDS DATA N...\n");
    return 2;
  }
  const std::string bin = argv[1];
  const int seconds = std::atoi(argv[2]);
  std::ofstream data(argv[3]);
  data << "# devices\tbare poller\tostrak poll\tostrak-bridge\twith Sparkplug B   (CPU microseconds a device-tick)\n";
  std::map<int, std::map<std::string, Result>> all;
  for (int i = 4; i < argc; ++i) {
    const int n = std::atoi(argv[i]);
    const int interval = n >= 10000 ? 1000 : 100;
    const int ticks = seconds * 1000 / interval;
    Sims sims(n);
    auto& at = all[n];
    const Best b = bestOfTwo([&] { return bare(bin, sims, interval, ticks); });
    row("bare epoll poller", n, interval, b);
    const Best t = bestOfTwo([&] { return tool(bin, sims, interval, ticks); });
    row("`ostrak poll`", n, interval, t);
    const Best g = bestOfTwo([&] { return bridge(bin, sims, interval, seconds); });
    row("`ostrak-bridge` (Home Assistant discovery, HTTP listening)", n, interval, g);
    const Best s = bestOfTwo([&] { return bridge(bin, sims, interval, seconds, true); });
    row("`ostrak-bridge` with Sparkplug B as well", n, interval, s);
    at["bare"] = b.best;
    at["tool"] = t.best;
    at["bridge"] = g.best;
    at["sparkplug"] = s.best;
    data << n << '\t' << at["bare"].usPerDeviceTick() << '\t' << at["tool"].usPerDeviceTick() << '\t'
         << at["bridge"].usPerDeviceTick() << '\t' << at["sparkplug"].usPerDeviceTick() << '\n';
  }
  // The goals, where the counts were measured.
  if (all.count(1000) && all.count(10000))
    for (const char* who : {"tool", "bridge"}) {
      const double ratio = all[10000][who].usPerDeviceTick() / all[1000][who].usPerDeviceTick();
      std::printf("| %s: a device-tick at 10,000 devices against 1,000 | %.2f us | %.2f us | %.2f | at most 1.25 |\n",
                  who, all[10000][who].usPerDeviceTick(), all[1000][who].usPerDeviceTick(), ratio);
    }
  if (all.count(1000))
    for (const auto& [who, goal] : {std::pair<const char*, const char*>{"tool", "1.2"}, {"bridge", "1.25"},
                                    {"sparkplug", "1.3"}})
      std::printf("| %s at 1,000 devices at 100 ms against the bare poller, CPU a device-tick | %.2f us | %.2f us | %.2f | "
                  "at most %s |\n",
                  who, all[1000][who].usPerDeviceTick(), all[1000]["bare"].usPerDeviceTick(),
                  all[1000][who].usPerDeviceTick() / all[1000]["bare"].usPerDeviceTick(), goal);
  for (const auto& [n, at] : all)
    if (n >= 10000)
      for (const char* who : {"tool", "bridge"})
        std::printf("| %s at %d devices: ticks answered in full, threads, peak RSS | %.2f %%, %d, %ld KiB | | | all, 1, at "
                    "most 65536 KiB |\n",
                    who, n, 100.0 * at.at(who).answered, at.at(who).threads, at.at(who).peakKiB);
  return 0;
}
