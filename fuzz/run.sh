#!/usr/bin/env bash
# Fuzzes each target with libFuzzer for SECONDS (default 60) and keeps what it
# finds: new inputs grow a working corpus in build-fuzz/corpus, crashing
# inputs land in fuzz/corpus/<target>/ so that ./test.sh replays them.
#   fuzz/run.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
command -v clang++ >/dev/null || { echo "clang++ is missing: apt-get install clang libclang-rt-14-dev" >&2; exit 1; }
CXX=clang++ cmake -S . -B build-fuzz -DOSTRAK_WITH_QT=OFF -DOSTRAK_LIBFUZZER=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target fuzz_decoder fuzz_framer
for target in decoder framer; do
  work=build-fuzz/corpus/$target
  mkdir -p "$work"
  echo "== fuzz_$target for $seconds s"
  build-fuzz/bin/fuzz_$target "$work" fuzz/corpus/$target -dict=fuzz/records.dict \
    -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="fuzz/corpus/$target/crash-" 2>&1 |
    grep -E '^(#[0-9]+ +DONE|stat::number_of_executed_units|stat::new_units_added|==[0-9]+==|SUMMARY)' || true
done
