// Framing and decoding throughput on a buffer of mixed received records, fed
// in receive-sized chunks, against copying the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>

#include "receive_core.h"
#include "record_images.h"

using namespace ostrak;
using namespace ostrak::test;

namespace {

constexpr std::size_t kChunk = 64 * 1024;  // what one receive of the pump moves

struct Stream {
  Bytes bytes;
  std::size_t records = 0;
};

// Built once, on first use, and shared by both benchmarks, so they run over identical bytes and
// building stays outside the timed loops. Only whole bursts are added until 4 MiB is reached, so
// the stream ends on a record boundary.
const Stream& mixed() {
  static const Stream s = [] {
    Stream out;
    const Bytes burst = cat({ioState(1, 2), allCounters(5, 6), counter(0, 7), inputState(3), counter(1, 8)});
    while (out.bytes.size() < (4u << 20)) {
      out.bytes.insert(out.bytes.end(), burst.begin(), burst.end());
      // Must match the number of records in burst, or the items per second come out wrong.
      out.records += 5;
    }
    return out;
  }();
  return s;
}

void FramerAndDecoder(benchmark::State& state) {
  const Stream& s = mixed();
  // One decoder serves all iterations; since the stream ends with a whole record, each pass starts
  // at a record boundary.
  ReceiveDecoder decoder;
  for (auto _ : state) {
    DeviceState u;
    for (std::size_t off = 0; off < s.bytes.size(); off += kChunk)
      u.merge(decoder.feed(std::span(s.bytes).subspan(off, std::min(kChunk, s.bytes.size() - off))));
    benchmark::DoNotOptimize(u);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(s.records));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(s.bytes.size()));
}
BENCHMARK(FramerAndDecoder)->Unit(benchmark::kMillisecond);

void CopyReference(benchmark::State& state) {
  const Stream& s = mixed();
  Bytes to(kChunk);
  for (auto _ : state) {
    for (std::size_t off = 0; off < s.bytes.size(); off += kChunk) {
      const std::size_t n = std::min(kChunk, s.bytes.size() - off);
      std::memcpy(to.data(), s.bytes.data() + off, n);
      // Makes the compiler treat the copied bytes as observed, so it cannot drop the copy into a
      // buffer nobody reads.
      benchmark::ClobberMemory();
    }
  }
  // Reports the same record count as the decoder's run, so both rates compare directly.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(s.records));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(s.bytes.size()));
}
BENCHMARK(CopyReference)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
