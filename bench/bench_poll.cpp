// `ostrak --format json poll --interval 100` over N simulated devices (one
// simulator process): lines printed against lines expected, answered lines,
// the tool's CPU, threads, open files and peak memory, and the simulator's
// CPU beside it. Linux only (it reads /proc and the child's rusage).
// Prints one table row per N.
//   bench_poll BIN_DIR SECONDS N...
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "proc_stats.h"
#include "sim_process.h"
#include "child.h"

using namespace ostrak::test;
using namespace ostrak::proc;
using Clock = std::chrono::steady_clock;

namespace {

// Walks the numeric entries of /proc and returns the first process whose command line holds both
// strings, so no other such simulator may be running. The arguments are separated by NUL bytes,
// which getline reads through. Gives -1 if none matches, and the simulator's CPU is then shown as
// 0.
pid_t simPid(std::uint16_t port) {
  // The simulator process is the one listening; find it by its command line.
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "cmdline");
    std::string cmd;  // getline: a process that ends meanwhile reads as nothing, not as an exception
    std::getline(in, cmd);
    if (cmd.find("ostrak-device-sim") != std::string::npos && cmd.find("--devices") != std::string::npos)
      return static_cast<pid_t>(std::stoi(name));
  }
  (void)port;
  return -1;
}

void one(const std::string& bin, int seconds, int n) {
  SimProcess sim({"--listen", "127.0.0.1:0", "--devices", std::to_string(n), "--quiet"});
  const auto ports = sim.ports(static_cast<std::size_t>(n));
  if (ports.size() != static_cast<std::size_t>(n)) {
    std::fprintf(stderr, "the simulator did not start %d devices\n", n);
    std::exit(1);
  }
  const pid_t sp = simPid(ports[0]);
  // An interval of 100 ms makes ten ticks a second: 10 s are 100 ticks, and with 50 devices 5000
  // lines are expected.
  const int ticks = seconds * 10;
  std::vector<std::string> args = {bin + "/ostrak", "--format", "json", "poll", "--interval", "100", "--count",
                                   std::to_string(ticks)};
  for (const auto port : ports) {
    args.push_back("--device");
    args.push_back("127.0.0.1:" + std::to_string(port));
  }
  const ostrak::bench::Spawned child = ostrak::bench::spawnWithOutput(args);
  const pid_t pid = child.pid;
  // Taken after the simulator has reported its ports, so its startup is not charged to the
  // polling.
  const double simBefore = sp > 0 ? cpuSeconds(sp) : 0;
  const auto start = Clock::now();
  long lines = 0, answered = 0;
  int maxThreads = 0, maxFiles = 0;
  std::string partial;
  char buf[1 << 16];
  auto nextSample = start + std::chrono::seconds(1);
  for (;;) {
    pollfd p{child.out, POLLIN, 0};
    poll(&p, 1, 200);
    // Sampled about once a second while the child lives, so a shorter peak can be missed. The 200
    // ms poll timeout and the place before the continue keep the sampling going when no output
    // arrives.
    if (Clock::now() >= nextSample) {
      maxThreads = std::max(maxThreads, threads(pid));
      maxFiles = std::max(maxFiles, openFiles(pid));
      nextSample += std::chrono::seconds(1);
      sim.drain();
    }
    // POLLHUP must lead to the read as well: when the child closes its end with nothing left to
    // read, only the read's 0 ends the loop.
    if (!(p.revents & (POLLIN | POLLHUP))) continue;
    const ssize_t got = read(child.out, buf, sizeof buf);
    if (got <= 0) break;
    partial.append(buf, static_cast<std::size_t>(got));
    // A read can end in the middle of a line, so the tail waits in partial for the next one. The
    // erase runs after the body, once the line has been copied out.
    for (std::size_t nl; (nl = partial.find('\n')) != std::string::npos; partial.erase(0, nl + 1)) {
      ++lines;
      const std::string line = partial.substr(0, nl);
      // A line counts as answered when input0 is not null and the counters array does not start
      // with null.
      if (line.find("\"input0\":null") == std::string::npos && line.find("\"counters\":[null") == std::string::npos)
        ++answered;
    }
  }
  close(child.out);
  int status = 0;
  rusage ru{};
  // Reaps the child and fetches its resource use in one call. The CPU time covers its whole life,
  // connecting included, and ru_maxrss is its peak memory in KiB on Linux.
  wait4(pid, &status, 0, &ru);
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double simCpu = sp > 0 ? cpuSeconds(sp) - simBefore : 0;
  const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  const long expected = static_cast<long>(ticks) * n;
  std::printf(
      "| poll over %d devices at 100 ms, %d ticks | %ld of %ld lines (%.1f %%), %.1f %% fully answered; %.1f s wall "
      "| tool CPU %.1f %% of one core, %d threads, %d open files, peak RSS %ld KiB | simulator CPU %.1f %% | exit %d |\n",
      n, ticks, lines, expected, 100.0 * static_cast<double>(lines) / static_cast<double>(expected),
      100.0 * static_cast<double>(answered) / static_cast<double>(expected), wall, 100.0 * cpu / wall, maxThreads,
      maxFiles, ru.ru_maxrss, 100.0 * simCpu / wall, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_poll BIN_DIR SECONDS N...\n");
    return 2;
  }
  const std::string bin = argv[1];
  const int seconds = std::atoi(argv[2]);
  for (int i = 3; i < argc; ++i) one(bin, seconds, std::atoi(argv[i]));
  return 0;
}
