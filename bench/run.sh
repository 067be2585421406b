#!/usr/bin/env bash
# Builds in Release and prints the client's figures, each beside the
# reference measured in the same run. Run ./test.sh once first (it installs
# what the build needs); Google Benchmark comes from libbenchmark-dev.
#   bench/run.sh [SECONDS]   SECONDS: the CPU measurement's length (default 10)
set -euo pipefail
cd "$(dirname "$0")/.."
./tools/install-deps.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DOSTRAK_BENCH=ON >/dev/null
cmake --build build-bench -j"$(nproc)" --target bench_startup startup_bare startup_client bench_client bench_framer bench_cli bench_poll bench_bridge bare_client bench_scale bare_poller ostrak ostrak-bridge ostrak-device-sim >/dev/null
export QT_QPA_PLATFORM=offscreen
bin=build-bench/bin
echo "| figure | client | reference | ratio | goal |"
echo "|---|---|---|---|---|"
"$bin/bench_startup" "$bin" 21
"$bin/bench_client" "${1:-10}" 2>/dev/null
"$bin/bench_cli" "$bin" 21
"$bin/bench_poll" "$bin" "${1:-10}" 1 200 1000
"$bin/bench_bridge" "$bin/ostrak-bridge" "${1:-10}" 1 200 1000
/usr/bin/python3 bench/http_figures.py "$bin" "${1:-10}" 200 1000
# 100, 1,000 and 10,000 devices beside a bare epoll poller, and the plot.
"$bin/bench_scale" "$bin" "${1:-10}" build-bench/scale.tsv 100 1000 10000 2>/dev/null
gnuplot -e "data='build-bench/scale.tsv'; out='docs/scale.png'" bench/scale_plot.gp
"$bin/bench_framer" --benchmark_min_time=1 2>/dev/null |
  awk '/^(FramerAndDecoder|CopyReference)/ { printf "| %s (4 MiB of mixed records in 64 KiB chunks) | %s %s | items/s and bytes/s: %s %s | | |\n", $1, $2, $3, $(NF-1), $NF }'
