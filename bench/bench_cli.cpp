// Wall time of `ostrak read inputs` against the simulator, beside a bare C
// client that makes the same exchange, each the median of 21 runs,
// alternating the two. Prints one table row.
//   bench_cli BIN_DIR [RUNS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "child_process.h"
#include "sim_process.h"

using namespace ostrak::test;
using Clock = std::chrono::steady_clock;

namespace {

double runMs(const std::string& path, const std::vector<std::string>& args) {
  const auto start = Clock::now();
  ChildProcess p(path, args);
  if (p.wait() != 0) {
    std::fprintf(stderr, "%s failed: %s\n", path.c_str(), p.err.c_str());
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char* argv[]) {
  const std::string bin = argc > 1 ? argv[1] : "build-bench/bin";
  const int runs = argc > 2 ? std::atoi(argv[2]) : 21;
  SimProcess sim({"--listen", "127.0.0.1:0", "--quiet"});
  const std::string port = std::to_string(sim.port());
  std::vector<double> tool, bare;
  for (int i = 0; i < runs; ++i) {
    tool.push_back(runMs(bin + "/ostrak", {"--port", port, "read", "inputs"}));
    bare.push_back(runMs(bin + "/bare_client", {port}));
    sim.drain();
  }
  const double t = median(tool), b = median(bare);
  std::printf("| `ostrak read inputs` against the simulator, wall time (median of %d) | %.2f ms | bare C client %.2f ms | %.2f | at most 1.5 |\n",
              runs, t, b, t / b);
  return 0;
}
