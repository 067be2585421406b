#!/usr/bin/env python3
"""A chaos soak of ostrak-bridge (not part of ./test.sh).

The bridge runs over DEVICES simulated devices (one simulator process each,
so that one can be killed alone) and a private mosquitto broker, all on
127.0.0.1. For SECONDS this script kills and restarts the broker and single
devices at random and publishes random good and bad commands. At the end it
prints what the bridge survived and checks that no device was asked to
switch an output that no published command asked for.

  bench/chaos.py [SECONDS] [BUILD]     (default 600, build-release)
"""
import os
import random
import signal
import socket
import subprocess
import sys
import tempfile
import time
from collections import Counter

SECONDS = float(sys.argv[1]) if len(sys.argv) > 1 else 600
BUILD = sys.argv[2] if len(sys.argv) > 2 else "build-release"
DEVICES = 50
BASE = "chaos"
BIN = os.path.join(BUILD, "bin")
work = tempfile.mkdtemp(prefix="ostrak-chaos-")
rng = random.Random(int(os.environ.get("CHAOS_SEED", "1")))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    with socket.socket() as s:
        s.settimeout(0.2)
        return s.connect_ex(("127.0.0.1", port)) == 0


def wait_listening(port, limit=5.0):
    end = time.time() + limit
    while time.time() < end and not listening(port):
        time.sleep(0.05)


broker_port = free_port()
with open(os.path.join(work, "mosquitto.conf"), "w") as f:
    f.write(f"listener {broker_port} 127.0.0.1\nallow_anonymous true\npersistence false\n")


def start_broker():
    p = subprocess.Popen(["/usr/sbin/mosquitto", "-c", os.path.join(work, "mosquitto.conf")],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_listening(broker_port)
    return p


sim_logs = []


def start_sim(port):
    log = open(os.path.join(work, f"sim-{port}-{len(sim_logs)}.log"), "w")
    sim_logs.append(log.name)
    p = subprocess.Popen([os.path.join(BIN, "ostrak-device-sim"), "--listen", f"127.0.0.1:{port}"],
                         stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    wait_listening(port)
    return p


def start_watcher():
    # mosquitto_sub subscribes again on every connect.
    return subprocess.Popen(["mosquitto_sub", "-p", str(broker_port), "-v", "-t", f"{BASE}/+/error",
                             "-t", f"{BASE}/+/availability", "-t", f"{BASE}/bridge/state"],
                            stdout=open(os.path.join(work, "watch.log"), "a"), stderr=subprocess.DEVNULL)


def proc_figures(pid):
    rss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return rss, len(os.listdir(f"/proc/{pid}/fd"))


broker = start_broker()
ports = [free_port() for _ in range(DEVICES)]
sims = {port: start_sim(port) for port in ports}
ids = {port: f"d{i:02d}" for i, port in enumerate(ports)}
config = os.path.join(work, "bridge.toml")
with open(config, "w") as f:
    f.write(f'[mqtt]\nserver = "mqtt://127.0.0.1:{broker_port}"\nbase_topic = "{BASE}"\nclient_id = "chaos"\n'
            "[polling]\ninterval_ms = 500\ntimeout_ms = 400\noffline_after = 3\ncounter_interval_ms = 1000\n"
            '[http]\nlisten = "127.0.0.1:0"\n')
    for port in ports:
        f.write(f'[[device]]\nid = "{ids[port]}"\naddress = "127.0.0.1:{port}"\n')
bridge_log = open(os.path.join(work, "bridge.log"), "w")
bridge = subprocess.Popen([os.path.join(BIN, "ostrak-bridge"), "--config", config],
                          stdout=bridge_log, stderr=subprocess.STDOUT)
watcher = start_watcher()
time.sleep(3)

asked = Counter()  # (port, mask, value) -> set commands the broker took
published = Counter()
broker_restarts = device_restarts = 0
samples = []
start = time.time()
next_sample = start
garbage = [b"\xff", b"\x00\x01", b"\x1b[2J", b"maybe", b"ON" + b" " * 80, os.urandom(1 << 20), b"\xc3(", b""]


def publish(topic, payload, retain=False):
    args = ["mosquitto_pub", "-p", str(broker_port), "-t", topic] + (["-s"] if payload else ["-n"]) + \
        (["-r"] if retain else [])
    r = subprocess.run(args, input=payload, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)
    return r.returncode == 0


while time.time() - start < SECONDS:
    now = time.time()
    if now >= next_sample:
        samples.append((round(now - start), *proc_figures(bridge.pid)))
        next_sample = now + 10
    roll = rng.random()
    if roll < 0.01:
        broker.kill()  # the watcher, like the bridge, connects again by itself
        broker.wait()
        time.sleep(rng.uniform(0.2, 3))
        broker = start_broker()
        broker_restarts += 1
    elif roll < 0.04:
        port = rng.choice(ports)
        sims[port].kill()
        sims[port].wait()
        time.sleep(rng.uniform(0.1, 2))
        sims[port] = start_sim(port)
        device_restarts += 1
    else:
        port = rng.choice(ports)
        d = ids[port]
        kind = rng.random()
        if kind < 0.4:
            n, on = rng.randrange(2), rng.random() < 0.5
            if publish(f"{BASE}/{d}/output/{n}/set", rng.choice([b"ON", b"on", b"1", b"true"]) if on else
                       rng.choice([b"OFF", b"0", b"false"])):
                asked[(port, 1 << n, (1 << n) if on else 0)] += 1
                published["set"] += 1
        elif kind < 0.5:
            if publish(f"{BASE}/{d}/counter/{rng.randrange(12)}/clear", b"PRESS"):
                published["clear"] += 1
        elif kind < 0.55:
            if publish(f"{BASE}/{d}/get", b""):
                published["get"] += 1
        elif kind < 0.6:
            # A retained command: never carried out, and deleted again.
            topic = f"{BASE}/{d}/output/{rng.randrange(2)}/set"
            if publish(topic, b"ON", retain=True) and publish(topic, b"", retain=True):
                published["retained"] += 1
        else:
            topic = rng.choice([f"{BASE}/{d}/output/{rng.randrange(2)}/set", f"{BASE}/{d}/output/00/set",
                                f"{BASE}/{d}/counter/007/clear", f"{BASE}/nosuch/output/0/set",
                                f"{BASE}/{d}/output/\u00e9/set"])
            if publish(topic, rng.choice(garbage)):
                published["bad"] += 1
    time.sleep(rng.uniform(0.02, 0.2))

alive = bridge.poll() is None
samples.append((round(time.time() - start), *proc_figures(bridge.pid)) if alive else (0, 0, 0))
time.sleep(3)
bridge.send_signal(signal.SIGTERM)
code = bridge.wait(timeout=20)
for p in list(sims.values()) + [watcher, broker]:
    p.kill()
    p.wait()

# Every switch a device was asked for, against the commands published.
switched = Counter()
for name in sim_logs:
    port = int(os.path.basename(name).split("-")[1])
    with open(name, errors="replace") as f:
        for line in f:
            if "<- REC_SET_OUTPUT" in line:
                fields = dict(x.split("=") for x in line.split() if "=" in x)
                switched[(port, int(fields["mask"]), int(fields["value"]))] += 1
unasked = {k: v for k, v in switched.items() if v > asked[k]}
with open(os.path.join(work, "watch.log"), errors="replace") as f:
    watched = f.read().splitlines()
errors = sum(1 for line in watched if "/error " in line)
with open(bridge_log.name, errors="replace") as f:
    log_lines = f.read().splitlines()

print(f"chaos soak: {SECONDS:.0f} s, {DEVICES} devices, work files in {work}")
print(f"bridge: {'the same process throughout' if alive else 'ENDED EARLY'}, exit {code} after SIGTERM")
print(f"restarts survived: broker {broker_restarts}, devices {device_restarts}")
print(f"commands published: {dict(published)}; switches the devices carried out: {sum(switched.values())}; "
      f"error messages seen: {errors}")
print(f"log lines: {len(log_lines)}")
print("rss KiB and open files (s, rss, fds): " + " ".join(f"{t}:{r}/{n}" for t, r, n in
                                                           [samples[0], samples[min(3, len(samples) - 1)], samples[-1]]))
print(f"switches no command asked for: {sum(unasked.values())} {unasked if unasked else ''}")
sys.exit(0 if alive and code == 0 and not unasked else 1)
