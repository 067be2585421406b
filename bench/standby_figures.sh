#!/usr/bin/env bash
# The standby bridge's figures, in Release: failover (kill, freeze, cut) and
# handover times, median and worst of ROUNDS at 200 and 1,000 devices, then
# the chaos run of SECONDS (either instance killed, frozen, stopped or cut
# off at random, the broker restarted now and then). Run ./test.sh once
# first (it installs what the build needs).
#   bench/standby_figures.sh [ROUNDS] [SECONDS]     (default 10 and 600)
#   bench/standby_figures.sh chaos [SECONDS]          the chaos run alone
#   bench/standby_figures.sh forger [SECONDS]         the chaos run with a forger (an attack every 20 s)
#   bench/standby_figures.sh warm [ROUNDS]            a warm pair's failover and handover times
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-standby -DCMAKE_BUILD_TYPE=Release -DOSTRAK_WITH_QT=OFF -DOSTRAK_TESTS=ON >/dev/null
cmake --build build-standby -j"$(nproc)" --target test_bridge_process_standby ostrak-bridge ostrak-device-sim >/dev/null
run() { build-standby/bin/test_bridge_process_standby --gtest_also_run_disabled_tests --gtest_filter="$1" 2>&1 | grep -E '^\[ figure \]|Failure|FAILED  \]' || true; }
if [ "${1:-}" = chaos ]; then
  OSTRAK_CHAOS_SECONDS=${2:-600} run 'Standby.DISABLED_Chaos'
  exit 0
fi
if [ "${1:-}" = forger ]; then
  OSTRAK_CHAOS_FORGER=1 OSTRAK_CHAOS_SECONDS=${2:-600} run 'Standby.DISABLED_Chaos'
  exit 0
fi
if [ "${1:-}" = warm ]; then
  for devices in 200 1000; do
    OSTRAK_STANDBY_WARM=1 OSTRAK_STANDBY_DEVICES=$devices OSTRAK_STANDBY_ROUNDS=${2:-10} run 'Standby.DISABLED_FailoverTimes'
  done
  exit 0
fi
for devices in 200 1000; do
  OSTRAK_STANDBY_DEVICES=$devices OSTRAK_STANDBY_ROUNDS=${1:-10} run 'Standby.DISABLED_FailoverTimes'
done
OSTRAK_CHAOS_SECONDS=${2:-600} run 'Standby.DISABLED_Chaos'
