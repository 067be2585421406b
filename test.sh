#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test with ctest:
#   build/       the whole project under AddressSanitizer and UndefinedBehaviorSanitizer
#   build-tsan/  the Qt-free core (TCP client, worker thread, device session, simulator) under ThreadSanitizer
#   build-release/  the Debian package, checked by tests/package/check.sh
#   build-windows/  the Qt-free core, the simulator, the tool and their suites
#                   for Windows (MinGW-w64), run under Wine by tests/windows/run.sh
# The sanitizer and Windows builds treat every warning as an error.
#
# The first build runs alone; the others are built one after the other in
# the background, at a lower priority, while the suites before them run:
# most of a suite's time is waiting (on timers, on processes, on a broker),
# and a build takes up the cores the suite leaves idle. Each build's output
# is shown when its suite is about to start.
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
# Most of the suite waits: two tests a core keep the cores busy. Every test
# passes beside two CPU hogs.
test_jobs=$((jobs * 2))

# The sanitizer builds' debug information is their line tables (-g1): a
# report names each frame's function, file and line.
debug_info=-DCMAKE_CXX_FLAGS_DEBUG=-g1

export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

build_tsan() {
  cmake -S . -B build-tsan -DOSTRAK_WITH_QT=OFF -DOSTRAK_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug "$debug_info" \
    -DOSTRAK_WERROR=ON &&
    cmake --build build-tsan -j"$jobs"
}
build_release() {
  cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DOSTRAK_TESTS=OFF &&
    cmake --build build-release -j"$jobs" --target package
}
build_windows() {
  cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
    -DOSTRAK_WERROR=ON &&
    cmake --build build-windows -j"$jobs"
}

cmake -S . -B build -DOSTRAK_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug "$debug_info" -DOSTRAK_WERROR=ON
cmake --build build -j"$jobs"
stage "AddressSanitizer build"

# The other builds in turn, in the background, in a process group of their
# own (so that a failure here ends them too): each leaves its output in
# build-logs/NAME.log and its exit status in build-logs/NAME.rc.
logs=$PWD/build-logs
rm -rf "$logs"
mkdir -p "$logs"
export -f build_tsan build_release build_windows
export jobs debug_info logs
setsid nice -n 10 bash -c '
  for name in tsan release windows; do
    rc=0
    "build_$name" >"$logs/$name.log" 2>&1 || rc=$?
    echo "$rc" >"$logs/$name.rc.part" && mv "$logs/$name.rc.part" "$logs/$name.rc"
    [ "$rc" -eq 0 ] || exit 1
  done' &
builds=$!
trap 'kill -- "-$builds" 2>/dev/null || true' EXIT
# Waits for the background build NAME to end, shows its output, and ends the
# run if it failed.
built() {
  while [ ! -e "$logs/$1.rc" ] && kill -0 "$builds" 2>/dev/null; do sleep 1; done
  cat "$logs/$1.log"
  if [ "$(cat "$logs/$1.rc" 2>/dev/null)" != 0 ]; then
    echo "the $1 build failed" >&2
    exit 1
  fi
}

(cd build && ctest --output-on-failure -j"$test_jobs")
stage "AddressSanitizer suite"

built tsan
stage "ThreadSanitizer build (what was left of it)"
(cd build-tsan && ctest --output-on-failure -j"$test_jobs")
stage "ThreadSanitizer suite"

built release
stage "release build and packages (what was left of them)"
tests/package/check.sh build-release
stage "package checks"

built windows
stage "Windows build (what was left of it)"
tests/windows/run.sh build-windows
stage "Windows suites"
