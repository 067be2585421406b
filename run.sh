#!/usr/bin/env bash
# Installs what is missing, builds, starts the device simulator and opens the client.
# The simulator's log (every record both ways) appears in this terminal, and
# its console commands can be typed here: set N 0|1, pulse N [K], state, quit.
set -euo pipefail
cd "$(dirname "$0")"
./tools/install-deps.sh
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-release -j"$(nproc)" >/dev/null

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
In the window type IPAddress 127.0.0.1 and Port $port, click Connect, and
check the three Polling boxes. Console here: set N 0|1, pulse N [K], state.
Closing the window stops the simulator.
MSG
build-release/bin/ostrak-binary-client
