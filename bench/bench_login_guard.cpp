// What one refused login costs the HTTP face's login guard, with few and
// with very many addresses known (each failure from a new address, as when
// a botnet guesses once from each of its hosts): the cost must not grow
// with the number of addresses.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "http/access.h"

namespace {

using ostrak::bridge::LoginGuard;

void FailureFromANewAddress(benchmark::State& state) {
  const auto known = static_cast<std::size_t>(state.range(0));
  LoginGuard guard;
  const auto now = LoginGuard::Clock::now();
  std::vector<std::string> peers;
  for (std::size_t i = 0; i < known + 200000; ++i) peers.push_back("10." + std::to_string(i >> 16) + "." +
                                                                   std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255));
  for (std::size_t i = 0; i < known; ++i) guard.failed(peers[i], "", now);
  std::size_t next = known;
  for (auto _ : state) {
    guard.failed(peers[next], "op", now);
    if (++next == peers.size()) next = known;
  }
  state.counters["addresses"] = static_cast<double>(guard.entries());
}
BENCHMARK(FailureFromANewAddress)->Arg(1000)->Arg(10000)->Arg(60000);

}  // namespace

BENCHMARK_MAIN();
