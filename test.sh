#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test with ctest:
#   build/       the whole project under AddressSanitizer and UndefinedBehaviorSanitizer
#   build-tsan/  the Qt-free core (TCP client, worker thread, device session, simulator) under ThreadSanitizer
#   build-release/  the Debian package, checked by tests/package/check.sh
#   build-windows/  the Qt-free core, the simulator, the tool and their suites
#                   for Windows (MinGW-w64), run under Wine by tests/windows/run.sh
# The sanitizer and Windows builds treat every warning as an error.
set -euo pipefail
cd "$(dirname "$0")"
# How long each stage took, for whoever makes this run faster.
started=$SECONDS
stage() {
  echo "== $1: $((SECONDS - started)) s"
  started=$SECONDS
}
./tools/install-deps.sh
# Test only: the Sparkplug B reference payload library, pinned in
# tests/sparkplug/npm/, for the host tests' second decoder.
mkdir -p build-npm
cp tests/sparkplug/npm/package.json tests/sparkplug/npm/package-lock.json build-npm/
(cd build-npm && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error)
stage "installing"
jobs=$(nproc)
# Most of the suite waits (on timers, on processes, on a broker): two tests
# a core keep the cores busy. Every test passes beside two CPU hogs.
test_jobs=$((jobs * 2))

# The sanitizer builds' debug information is their line tables (-g1): a
# report names each frame's function, file and line; what a debugger needs
# besides cost a tenth of the time to compile a large test file.
debug_info=-DCMAKE_CXX_FLAGS_DEBUG=-g1

export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

cmake -S . -B build -DOSTRAK_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug "$debug_info" -DOSTRAK_WERROR=ON
cmake --build build -j"$jobs"
stage "AddressSanitizer build"
(cd build && ctest --output-on-failure -j"$test_jobs")
stage "AddressSanitizer suite"

cmake -S . -B build-tsan -DOSTRAK_WITH_QT=OFF -DOSTRAK_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug "$debug_info" -DOSTRAK_WERROR=ON
cmake --build build-tsan -j"$jobs"
stage "ThreadSanitizer build"
(cd build-tsan && ctest --output-on-failure -j"$test_jobs")
stage "ThreadSanitizer suite"

cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DOSTRAK_TESTS=OFF
cmake --build build-release -j"$jobs" --target package
stage "release build and packages"
tests/package/check.sh build-release
stage "package checks"

cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release -DOSTRAK_WERROR=ON
cmake --build build-windows -j"$jobs"
stage "Windows build"
tests/windows/run.sh build-windows
stage "Windows suites"
