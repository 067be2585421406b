#!/usr/bin/env bash
# Installs what is missing, builds, starts the device simulator and opens the client.
# The simulator's log (every record both ways) appears in this terminal, and
# its console commands can be typed here: set N 0|1, pulse N [K], state, quit.
#   ./run.sh          the window against one simulated device
#   ./run.sh bridge   a private MQTT broker, 20 simulated devices and ostrak-bridge
set -euo pipefail
cd "$(dirname "$0")"
./tools/install-deps.sh
echo "Building into build-release/ (the first build takes a few minutes; later ones seconds)..."
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DOSTRAK_TESTS=OFF >/dev/null
# Its progress in percent, one line a step, without the compiler's commands.
if ! cmake --build build-release -j"$(nproc)" | { grep --line-buffered -E '^\[ *[0-9]+%\] (Building|Linking)' || true; }; then
  echo "The build failed; run  cmake --build build-release  to see why." >&2
  exit 1
fi

if [ "${1:-}" = bridge ]; then
  bin=build-release/bin
  dir=$(mktemp -d)
  chmod 755 "$dir"  # the broker reads its configuration as its own user
  pids=""
  trap 'kill $pids 2>/dev/null; rm -rf "$dir"' EXIT
  port=""
  for p in $(seq 18830 18899); do  # the first port nothing answers on
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then port=$p; break; fi
  done
  [ -n "$port" ] || { echo "No free port between 18830 and 18899 for the broker." >&2; exit 1; }
  printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$port" >"$dir/mosquitto.conf"
  /usr/sbin/mosquitto -c "$dir/mosquitto.conf" >"$dir/mosquitto.log" 2>&1 &
  pids="$pids $!"
  "$bin/ostrak-device-sim" --listen 127.0.0.1:0 --devices 20 --toggle "${OSTRAK_SIM_TOGGLE_MS:-2000}" --quiet \
    >"$dir/sim.log" 2>&1 <&0 &
  pids="$pids $!"
  for _ in $(seq 100); do [ "$(grep -c '^listening on' "$dir/sim.log")" = 20 ] && break; sleep 0.05; done
  {
    printf '[mqtt]\nserver = "mqtt://127.0.0.1:%s"\nclient_id = "ostrak-bridge-demo"\n' "$port"
    printf '[polling]\ninterval_ms = 500\n'
    printf '[http]\nlisten = "127.0.0.1:0"\n'  # a free port: the bridge names it in its first lines
    n=0
    for address in $(sed -n 's/^listening on //p' "$dir/sim.log"); do
      n=$((n + 1))
      printf '[[device]]\nid = "press%02d"\nname = "Press %02d"\naddress = "%s"\n' "$n" "$n" "$address"
    done
  } >"$dir/bridge.toml"
  # From here on, what the simulator says (its answers to the console
  # commands typed here) appears in this terminal.
  tail -n 0 -f "$dir/sim.log" &
  pids="$pids $!"
  cat <<MSG
A private broker listens on 127.0.0.1:$port, 20 simulated devices toggle their
inputs every ${OSTRAK_SIM_TOGGLE_MS:-2000} ms, and ostrak-bridge puts them on the broker. Watch it with
  mosquitto_sub -h 127.0.0.1 -p $port -v -t 'ostrak/#'
or open the "HTTP on" address the bridge prints below in a browser (the
status page; /metrics, /api/v1/devices, /api/v1/events), and switch an output with
  mosquitto_pub -h 127.0.0.1 -p $port -t ostrak/press01/output/0/set -m ON
The simulators' console takes commands here: @K set N 0|1, @K pulse N [K], @K state
(K the device, 0 to 19, or @* for all). Ctrl-C stops everything.
MSG
  "$bin/ostrak-bridge" --config "$dir/bridge.toml" || true
  exit 0
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ "${QT_QPA_PLATFORM:-}" != offscreen ]; then
  echo "No display: run it under a virtual one with  xvfb-run -a ./run.sh" >&2
  exit 1
fi

sim_pid=""
trap '[ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null; true' EXIT
for port in $(seq 49153 49173); do
  # Explicit stdin: the simulator reads its console commands from this terminal.
  build-release/bin/ostrak-device-sim --listen "127.0.0.1:$port" --toggle "${OSTRAK_SIM_TOGGLE_MS:-2000}" <&0 &
  sim_pid=$!
  sleep 0.3
  if kill -0 "$sim_pid" 2>/dev/null; then break; fi
  sim_pid=""
done
if [ -z "$sim_pid" ]; then
  echo "No free port between 49153 and 49173 for the simulator." >&2
  exit 1
fi

cat <<MSG
The simulator listens on 127.0.0.1:$port and toggles its inputs every ${OSTRAK_SIM_TOGGLE_MS:-2000} ms.
The window opens with IPAddress 127.0.0.1 and Port $port filled in: click
Connect, and check the three Polling boxes. Console here: set N 0|1,
pulse N [K], state. Closing the window stops the simulator.
MSG
build-release/bin/ostrak-binary-client --host 127.0.0.1 --port "$port"
