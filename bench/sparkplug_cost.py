#!/usr/bin/python3
"""What Sparkplug B costs beside Home Assistant's topics, on loopback: the
bridge's CPU with and without a [sparkplug] section, polling DEVICES
simulated devices at 100 ms whose inputs flip every second, and the bytes
of a DDATA against the JSON state message for the same changes.

    bench/sparkplug_cost.py BIN_DIR DEVICES [SECONDS] [ROUNDS]

Without and with Sparkplug in turn, ROUNDS times each (default 3), so that
the machine's own drift falls on both. A private mosquitto on a free port;
prints a Markdown table."""

import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

BIN, DEVICES = sys.argv[1], int(sys.argv[2])
SECONDS = float(sys.argv[3]) if len(sys.argv) > 3 else 20.0
ROUNDS = int(sys.argv[4]) if len(sys.argv) > 4 else 3
TICK = os.sysconf("SC_CLK_TCK")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def raise_files():
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


raise_files()
work = tempfile.mkdtemp(prefix="ostrak-spb-cost-")
broker_port = free_port()
with open(os.path.join(work, "mosquitto.conf"), "w") as f:
    f.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\nmax_queued_messages 100000\n" % broker_port)
broker = subprocess.Popen(["/usr/sbin/mosquitto", "-c", os.path.join(work, "mosquitto.conf")],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
sim = subprocess.Popen([BIN + "/ostrak-device-sim", "--listen", "127.0.0.1:0", "--devices", str(DEVICES), "--quiet",
                        "--toggle", "1000"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True)
ports = []
while len(ports) < DEVICES:
    m = re.match(r"listening on 127\.0\.0\.1:(\d+)", sim.stdout.readline())
    if m:
        ports.append(int(m.group(1)))
threading.Thread(target=lambda: [None for _ in sim.stdout], daemon=True).start()


def config(sparkplug):
    t = ('[mqtt]\nserver = "mqtt://127.0.0.1:%d"\nclient_id = "cost"\n[polling]\ninterval_ms = 100\ntimeout_ms = 1000\n'
         '[http]\nlisten = ""\n' % broker_port)
    if sparkplug:
        t += '[sparkplug]\ngroup_id = "plant1"\nedge_node_id = "hall1"\n'
    for i, port in enumerate(ports):
        t += '[[device]]\nid = "dev%d"\naddress = "127.0.0.1:%d"\n' % (i, port)
    path = os.path.join(work, "bridge-%d.toml" % sparkplug)
    with open(path, "w") as f:
        f.write(t)
    return path


def sizes(pattern, seconds):
    """Payload lengths on `pattern` for `seconds` (the bridge's own state left out)."""
    sub = subprocess.Popen(["mosquitto_sub", "-p", str(broker_port), "-t", pattern, "-F", "%t %l", "-W", str(int(seconds))],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    out = sub.communicate()[0]
    return [int(line.split()[1]) for line in out.splitlines() if line and not line.startswith("ostrak/bridge/")]


rows = []
for sparkplug in [False, True] * ROUNDS:
    bridge = subprocess.Popen([BIN + "/ostrak-bridge", "--config", config(sparkplug), "--state-dir", work],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(10)  # every device online, the births out
    t0, c0 = time.time(), cpu_seconds(bridge.pid)
    payloads = {}
    threads = []
    if sparkplug and not any(r[0] for r in rows):
        for pattern in ("spBv1.0/plant1/DDATA/#", "ostrak/+/state"):
            th = threading.Thread(target=lambda p=pattern: payloads.__setitem__(p, sizes(p, 5)))
            th.start()
            threads.append(th)
    time.sleep(SECONDS)
    c1, t1 = cpu_seconds(bridge.pid), time.time()
    for th in threads:
        th.join()
    bridge.terminate()
    bridge.wait(10)
    rows.append((sparkplug, 100.0 * (c1 - c0) / (t1 - t0), payloads))

print("| %d devices at 100 ms, inputs flipping every second | bridge CPU (of one core), each run of %d s | median |"
      % (DEVICES, SECONDS))
print("|---|---|---|")
for mode in (False, True):
    cpus = [cpu for sparkplug, cpu, _ in rows if sparkplug == mode]
    print("| %s | %s | %.1f %% |" % ("Home Assistant topics and Sparkplug B" if mode else "Home Assistant topics only",
                                   ", ".join("%.1f %%" % c for c in cpus), sorted(cpus)[len(cpus) // 2]))
p = next(r[2] for r in rows if r[0])
dd, st = p.get("spBv1.0/plant1/DDATA/#", []), p.get("ostrak/+/state", [])
if dd and st:
    print()
    print("| message | count in 5 s | mean bytes | min | max |")
    print("|---|---|---|---|---|")
    print("| Sparkplug DDATA | %d | %.1f | %d | %d |" % (len(dd), sum(dd) / len(dd), min(dd), max(dd)))
    print("| JSON state (`B/<id>/state`) | %d | %.1f | %d | %d |" % (len(st), sum(st) / len(st), min(st), max(st)))
sim.kill()
broker.kill()
