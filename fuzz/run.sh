#!/usr/bin/env bash
# Fuzzes targets with libFuzzer for SECONDS each (default 60), side by side,
# and keeps what they find: new inputs grow a working corpus in
# build-fuzz/corpus, crashing inputs land in fuzz/corpus/<target>/ so that
# ./test.sh replays them.
#   fuzz/run.sh [SECONDS] [TARGET...]    (targets: decoder framer bridge_command config http_request sparkplug_command; default all)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(decoder framer bridge_command config http_request sparkplug_command)
command -v clang++ >/dev/null || { echo "clang++ is missing: apt-get install clang libclang-rt-14-dev" >&2; exit 1; }
CXX=clang++ cmake -S . -B build-fuzz -DOSTRAK_WITH_QT=OFF -DOSTRAK_LIBFUZZER=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]/#/fuzz_}"
dict() { case $1 in decoder|framer) echo fuzz/records.dict ;; *) echo "fuzz/$1.dict" ;; esac; }
for target in "${targets[@]}"; do
  work=build-fuzz/corpus/$target
  mkdir -p "$work"
  (
    build-fuzz/bin/fuzz_$target "$work" fuzz/corpus/$target -dict="$(dict "$target")" \
      -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="fuzz/corpus/$target/" \
      >"build-fuzz/fuzz_$target.log" 2>&1 || true
    echo "== fuzz_$target for $seconds s"
    grep -E '^(#[0-9]+ +DONE|stat::number_of_executed_units|stat::new_units_added|==[0-9]+==|SUMMARY)' \
      "build-fuzz/fuzz_$target.log" || true
  ) &
done
wait
