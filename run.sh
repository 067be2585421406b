#!/usr/bin/env bash
# Installs what is missing, builds, starts the device simulator and opens the client.
set -euo pipefail
cd "$(dirname "$0")"
./tools/install-deps.sh
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-release -j"$(nproc)"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ "${QT_QPA_PLATFORM:-}" != offscreen ]; then
  echo "No display: run it under a virtual one with  xvfb-run -a ./run.sh" >&2
  exit 1
fi
exec build-release/bin/ostrak-binary-client
