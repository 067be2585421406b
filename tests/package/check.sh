#!/usr/bin/env bash
# Checks the Debian packages that `cmake --build BUILD --target package`
# leaves, one a role, without installing them on this machine: lintian finds
# neither an error nor a warning in any, each holds its files and no other's
# (the bridge and the tools no Qt), each has its copyright, changelog and
# README; the desktop entry and the AppStream metadata validate; the bridge's
# maintainer scripts do what they should; and the programs run from the
# extracted contents (the tool, the simulator with the tool against it, the
# bridge's --check on its example, the window under a virtual display), and
# every manual page renders without a warning.
#   tests/package/check.sh [BUILD]     (default build-release)
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$src/build-release}" && pwd)
fail() { echo "package check: $*" >&2; exit 1; }

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
window="$build/ostrak-binary-client_${version}_$arch.deb"
tools="$build/ostrak-tools_${version}_$arch.deb"
bridge="$build/ostrak-bridge_${version}_$arch.deb"
for deb in "$window" "$tools" "$bridge"; do [ -f "$deb" ] || fail "no package at $deb"; done

desktop-file-validate "$src/data/ostrak-binary-client.desktop"
appstreamcli validate --no-net "$build/data/ostrak-binary-client.metainfo.xml" >/dev/null ||
  { appstreamcli validate --no-net "$build/data/ostrak-binary-client.metainfo.xml"; fail "AppStream metadata"; }

# Exactly these files in each (directories aside), so that none is missed
# and none lands in another role's package.
expect() {  # DEB FILE...
  local deb=$1 name
  shift
  name=$(dpkg-deb -f "$deb" Package)
  echo "== $name: $deb"
  # lintian, as root, wants to be told that this is on purpose.
  lintian --allow-root --fail-on warning "$deb" || fail "lintian reports an error or a warning in $name"
  local want got
  # With the README, the guides named (compressed) and every picture that
  # they or the README link, where the link finds it.
  local guides=() pictures g
  while [ "$1" != "--" ]; do guides+=("$1"); shift; done
  shift
  pictures=$( ( (grep -o '](docs/[^)]*\.png)' "$src/README.md" || true) | sed 's|^](docs/||; s|)$||'
               for g in "${guides[@]}"; do (grep -o '](\([^)/]*\.png\))' "$src/docs/$g.md" || true) | sed 's|^](||; s|)$||'; done) |
             sort -u | sed "s|^|./usr/share/doc/$name/docs/|")
  want=$(printf '%s\n' "$@" ./usr/share/doc/"$name"/copyright ./usr/share/doc/"$name"/changelog.gz \
           ./usr/share/doc/"$name"/README.md.gz $pictures
         for g in "${guides[@]}"; do echo ./usr/share/doc/"$name"/docs/"$g".md.gz; done)
  want=$(sort <<<"$want")
  got=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)
  [ "$want" = "$got" ] || fail "$name holds other files than it should: $(diff <(echo "$want") <(echo "$got") | grep '^[<>]' | tr '\n' ' ')"
  local control
  control=$(dpkg-deb -f "$deb")
  for field in Maintainer Description Section Depends Version; do
    grep -q "^$field: ." <<<"$control" || fail "$name has no $field field"
  done
  # Its own summary, not one for all three.
  summaries+=("$(dpkg-deb -f "$deb" Description | sed -n 1p)")  # sed reads it all: no SIGPIPE under pipefail
}
summaries=()
expect "$window" window -- ./usr/bin/ostrak-binary-client ./usr/share/applications/ostrak-binary-client.desktop \
  ./usr/share/icons/hicolor/scalable/apps/ostrak-binary-client.svg ./usr/share/metainfo/ostrak-binary-client.metainfo.xml \
  ./usr/share/man/man1/ostrak-binary-client.1.gz
expect "$tools" cli -- ./usr/bin/ostrak ./usr/bin/ostrak-device-sim ./usr/share/man/man1/ostrak.1.gz \
  ./usr/share/man/man1/ostrak-device-sim.1.gz
expect "$bridge" bridge sparkplug standby -- ./usr/bin/ostrak-bridge ./usr/share/man/man1/ostrak-bridge.1.gz ./etc/ostrak/bridge.toml \
  ./lib/systemd/system/ostrak-bridge.service ./usr/share/doc/ostrak-bridge/examples/mosquitto-site.conf ./usr/share/doc/ostrak-bridge/examples/mosquitto.acl \
  ./usr/share/doc/ostrak-bridge/examples/ostrak-alerts.yml ./usr/share/doc/ostrak-bridge/examples/ostrak-alerts.test.yml \
  ./usr/share/doc/ostrak-bridge/examples/ostrak-dashboard.json
[ "$(printf '%s\n' "${summaries[@]}" | sort -u | wc -l)" = 3 ] || fail "the packages share a summary: ${summaries[*]}"

depends() { dpkg-deb -f "$1" Depends; }
grep -q 'libqt6widgets6' <<<"$(depends "$window")" || fail "the window's Depends lacks Qt: $(depends "$window")"
grep -q 'libmosquitto1' <<<"$(depends "$bridge")" || fail "the bridge's Depends lacks libmosquitto: $(depends "$bridge")"
for deb in "$tools" "$bridge"; do
  ! grep -q 'libqt6' <<<"$(depends "$deb")" || fail "$(basename "$deb") brings Qt: $(depends "$deb")"
done
# The programs that moved out of the one package of 1.0.0 take its files over.
for deb in "$tools" "$bridge"; do
  for field in Replaces Breaks; do
    [ "$(dpkg-deb -f "$deb" $field)" = "ostrak-binary-client (<< 1.1.0)" ] || fail "$(basename "$deb") $field: $(dpkg-deb -f "$deb" $field)"
  done
done
dpkg-deb --info "$bridge" conffiles | grep -qx /etc/ostrak/bridge.toml || fail "/etc/ostrak/bridge.toml is not a conffile"
for deb in "$window" "$tools"; do
  for s in conffiles postinst prerm postrm; do
    ! dpkg-deb --info "$deb" $s >/dev/null 2>&1 || fail "$(basename "$deb") has a $s"
  done
done
# The README is the project's.
[ "$(dpkg-deb --fsys-tarfile "$bridge" | tar -xO ./usr/share/doc/ostrak-bridge/README.md.gz | zcat)" = "$(cat "$src/README.md")" ] ||
  fail "the README in /usr/share/doc/ostrak-bridge is not the project's"
[ "$(dpkg-deb --fsys-tarfile "$bridge" | tar -xO ./usr/share/doc/ostrak-bridge/docs/standby.md.gz | zcat)" = "$(cat "$src/docs/standby.md")" ] ||
  fail "docs/standby.md in /usr/share/doc/ostrak-bridge is not the project's"

# The maintainer scripts, run against stand-ins for systemd's helpers that
# write down what they are asked: install makes the unit known and starts
# nothing, an upgrade restarts a running service, removal stops it and
# reloads systemd, a purge forgets its links.
scripts=$(mktemp -d)
dpkg-deb -e "$bridge" "$scripts/control"
for s in postinst prerm postrm; do
  [ -x "$scripts/control/$s" ] || fail "no executable $s in the package"
  sh -n "$scripts/control/$s" || fail "$s is not valid sh"
done
mkdir -p "$scripts/bin" "$scripts/run-systemd"
for tool in deb-systemd-helper deb-systemd-invoke systemctl; do
  printf '#!/bin/sh\necho "%s $*" >> "%s/calls"\ncase "$1 $2" in *debian-installed*|*was-enabled*) exit 1 ;; esac\nexit 0\n' \
    "$tool" "$scripts" > "$scripts/bin/$tool"
  chmod +x "$scripts/bin/$tool"
done
run_script() {  # SCRIPT ARGS...: the calls it made, one a line
  sed -e "s|/run/systemd/system|$scripts/run-systemd|g" \
    "$scripts/control/$1" > "$scripts/script"
  shift
  : > "$scripts/calls"
  PATH="$scripts/bin:$PATH" sh -e "$scripts/script" "$@" || fail "the script failed with $*"
  cat "$scripts/calls"
}
calls=$(run_script postinst configure)
grep -qx 'deb-systemd-helper update-state ostrak-bridge.service' <<<"$calls" || fail "postinst on install: $calls"
grep -qx 'systemctl --system daemon-reload' <<<"$calls" || fail "postinst does not reload systemd: $calls"
! grep -Eq 'invoke (start|restart|try-restart)|helper enable' <<<"$calls" || fail "postinst starts or enables on install: $calls"
calls=$(run_script postinst configure 1.0.0)
grep -qx 'deb-systemd-invoke try-restart ostrak-bridge.service' <<<"$calls" || fail "postinst on upgrade: $calls"
calls=$(run_script prerm remove)
grep -qx 'deb-systemd-invoke stop ostrak-bridge.service' <<<"$calls" || fail "prerm on removal: $calls"
calls=$(run_script prerm upgrade 1.0.0)
[ -z "$calls" ] || fail "prerm on upgrade: $calls"
calls=$(run_script postrm remove)
grep -qx 'systemctl --system daemon-reload' <<<"$calls" || fail "postrm on removal: $calls"
calls=$(run_script postrm purge)
grep -qx 'deb-systemd-helper purge ostrak-bridge.service' <<<"$calls" || fail "postrm on purge: $calls"
rm -rf "$scripts"

root=$(mktemp -d)
sim_pid=""
cleanup() { [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null; rm -rf "$root"; }
trap cleanup EXIT
for deb in "$window" "$tools" "$bridge"; do dpkg-deb -x "$deb" "$root"; done
bin=$root/usr/bin

"$bin/ostrak" --help | grep -q 'set output N on|off' || fail "ostrak --help"
# The example configuration is a good one, and the unit runs the bridge on it.
"$bin/ostrak-bridge" --config "$root/etc/ostrak/bridge.toml" --check | grep -q '^no devices$' || fail "ostrak-bridge --check on the example"
grep -q '^ExecStart=/usr/bin/ostrak-bridge --config /etc/ostrak/bridge.toml$' "$root/lib/systemd/system/ostrak-bridge.service" || fail "the unit"
grep -q '^DynamicUser=yes$' "$root/lib/systemd/system/ostrak-bridge.service" || fail "the unit runs as root"

"$bin/ostrak-device-sim" --listen 127.0.0.1:0 --quiet >"$root/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do grep -q '^listening on' "$root/sim.log" && break; sleep 0.05; done
port=$(sed -n 's/^listening on 127.0.0.1://p' "$root/sim.log")
[ -n "$port" ] || fail "the simulator did not start: $(cat "$root/sim.log")"
out=$("$bin/ostrak" --port "$port" read inputs) || fail "ostrak read inputs"
[ "$out" = "input0=0 input1=0" ] || fail "ostrak read inputs printed: $out"

# The window, on a virtual display: its caption appears among the windows.
xvfb-run -a sh -c '
  QT_QPA_PLATFORM=xcb "$1" & pid=$!
  for i in $(seq 100); do
    if xwininfo -root -tree | grep -q "\"Ostrak Binary Client\""; then kill $pid; exit 0; fi
    sleep 0.05
  done
  kill $pid; exit 1' sh "$bin/ostrak-binary-client" || fail "the window did not open"

for page in ostrak-binary-client ostrak-device-sim ostrak ostrak-bridge; do
  warnings=$(MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/$page.1.gz" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man $page: $warnings"
done
echo "package check: all good"
