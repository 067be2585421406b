#!/usr/bin/env bash
# The Windows build under Wine: the Qt-free GoogleTest suites (through
# ctest, which starts each test with Wine), then the Windows simulator and
# the Windows tool against each other on 127.0.0.1.
#   tests/windows/run.sh [BUILD]      (default build-windows)
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$src/build-windows}" && pwd)
fail() { echo "windows check: $*" >&2; exit 1; }

# Wine keeps its own Windows in a prefix; one in the build folder, made on
# first use, so that a fresh clone needs nothing from the machine.
export WINEPREFIX=$build/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "== first start of Wine's prefix"
  wineboot --init >/dev/null 2>&1 || true
  wineserver --wait || true
fi
[ -f "$WINEPREFIX/system.reg" ] || fail "Wine's prefix was not made"

# The wine server quits when its last program ends, and a program that
# starts just then loses its connection to it ("wine client error") and
# hangs: one server for the whole run, kept up until the end. Its services
# start here, away from the tests' output: started by a test, they would
# hold its output open, and ctest would wait for them to the time limit.
wineserver -p
wine wineboot </dev/null >/dev/null 2>&1 || fail "Wine's services did not start"
trap 'wineserver -k 2>/dev/null || true' EXIT
(cd "$build" && ctest --output-on-failure -j"$(nproc)")

bin=$build/bin
run() { wine "$@" 2>&1 | tr -d '\r'; return "${PIPESTATUS[0]}"; }
fifo=$build/sim-console
rm -f "$fifo" && mkfifo "$fifo"
wine "$bin/ostrak-device-sim.exe" --listen 127.0.0.1:0 <"$fifo" >"$build/sim.log" 2>&1 &
sim=$!
exec 3>"$fifo"  # the simulator's console stays open while this holds it
trap 'exec 3>&-; kill $sim 2>/dev/null || true; wineserver -k 2>/dev/null || true' EXIT
for _ in $(seq 200); do grep -q '^listening on' "$build/sim.log" && break; sleep 0.05; done
port=$(tr -d '\r' <"$build/sim.log" | sed -n 's/^listening on 127.0.0.1://p')
[ -n "$port" ] || fail "the simulator did not start: $(cat "$build/sim.log")"
echo "== the Windows tool against the Windows simulator on 127.0.0.1:$port"

echo "set 1 1" >&3
echo "pulse 0 3" >&3
for _ in $(seq 200); do tr -d '\r' <"$build/sim.log" | grep -q 'counters 3 1' && break; sleep 0.05; done

expect() {  # expect "OUTPUT" ARGS...
  local want=$1; shift
  local got
  got=$(run "$bin/ostrak.exe" --port "$port" "$@") || fail "ostrak $*: exit $?: $got"
  [ "$got" = "$want" ] || fail "ostrak $*: printed '$got', not '$want'"
  echo "ok: ostrak $*"
}
zeros="counter2=0 counter3=0 counter4=0 counter5=0 counter6=0 counter7=0 counter8=0 counter9=0 counter10=0 counter11=0"
expect "input0=0 input1=1" read inputs
expect "input0=0 input1=1 output0=0 output1=0" read outputs
expect "counter0=3" read counter 0
expect "counter0=3 counter1=1 $zeros" read counters
expect '{"input0":false,"input1":true,"output0":false,"output1":true}' --format json set output 1 on
expect "$(printf 'counter0\n0')" --format csv clear counter 0
expect "counter0=0 counter1=0 $zeros" clear counters

rows=$(run "$bin/ostrak.exe" --port "$port" --format csv poll --count 3 --interval 100) || fail "poll: $rows"
[ "$(wc -l <<<"$rows")" = 4 ] || fail "poll printed: $rows"
tail -n 3 <<<"$rows" | cut -d, -f2- | sort -u | grep -qx '0,1,0,1,0,0,0,0,0,0,0,0,0,0,0,0' || fail "poll rows: $rows"
echo "ok: ostrak poll --count 3"

# Several devices at once: a second simulator with three devices, polled
# together on the tool's one loop.
wine "$bin/ostrak-device-sim.exe" --listen 127.0.0.1:0 --devices 3 --quiet </dev/null >"$build/sim3.log" 2>&1 &
sim3=$!
trap 'exec 3>&-; kill $sim $sim3 2>/dev/null || true; wineserver -k 2>/dev/null || true' EXIT
for _ in $(seq 200); do [ "$(grep -c '^listening on' "$build/sim3.log")" = 3 ] && break; sleep 0.05; done
mapfile -t many < <(tr -d '\r' <"$build/sim3.log" | sed -n 's/^listening on //p')
[ "${#many[@]}" = 3 ] || fail "the three-device simulator did not start: $(cat "$build/sim3.log")"
rows=$(run "$bin/ostrak.exe" --device "${many[0]}" --device "${many[1]}" --device "${many[2]}" \
           --format csv poll --count 3 --interval 100) || fail "multi-device poll: $rows"
[ "$(wc -l <<<"$rows")" = 10 ] || fail "multi-device poll printed: $rows"
for i in 0 1 2; do
  [ "$(tail -n 9 <<<"$rows" | cut -d, -f2- | grep -c "^${many[$i]},0,0,0,0,")" = 3 ] || fail "multi-device rows: $rows"
done
echo "ok: ostrak poll over three devices at once"
kill $sim3 2>/dev/null || true

# Failures keep their exit codes: a refused port, a bad option.
set +e
run "$bin/ostrak.exe" --port 1 read inputs >/dev/null; [ $? = 1 ] || fail "a refused port does not exit with 1"
run "$bin/ostrak.exe" --port 0 read inputs >/dev/null; [ $? = 2 ] || fail "a bad port does not exit with 2"
set -e

echo "quit" >&3
for _ in $(seq 100); do kill -0 $sim 2>/dev/null || break; sleep 0.05; done
tr -d '\r' <"$build/sim.log" | grep -q '^simulator stopped' || fail "the simulator did not stop on quit"
grep -q 'client 1 <- REC_OPTIONS length 16 option_1=1 option_2=1' <(tr -d '\r' <"$build/sim.log") || fail "sim log"
echo "windows check: all good"
