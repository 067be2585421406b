#!/usr/bin/python3
"""The shipped Grafana dashboard against a real Prometheus server: a private
Prometheus (free loopback port, its own data folder) scrapes a bridge that
polls three simulated devices, and every query of every panel must return
data. Grafana's own variables are given the values Grafana would.

    dashboard_test.py BRIDGE SIMULATOR DASHBOARD.json

Every wait is bounded; everything listens on 127.0.0.1 only."""

import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

BRIDGE, SIM, DASHBOARD = sys.argv[1], sys.argv[2], sys.argv[3]


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def until(what, check, seconds=30):
    end = time.time() + seconds
    while time.time() < end:
        got = check()
        if got:
            return got
        time.sleep(0.25)
    sys.exit("gave up waiting for " + what)


def main():
    work = tempfile.mkdtemp(prefix="ostrak-dashboard-")
    procs = []
    try:
        sim = subprocess.Popen([SIM, "--listen", "127.0.0.1:0", "--devices", "3", "--quiet", "--toggle", "500"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        procs.append(sim)
        ports = []
        while len(ports) < 3:
            line = sim.stdout.readline()
            if not line:
                sys.exit("the simulator did not start")
            m = re.match(r"listening on 127\.0\.0\.1:(\d+)", line)
            if m:
                ports.append(int(m.group(1)))
        toml = ('[mqtt]\nserver = "mqtt://127.0.0.1:1"\n[polling]\ninterval_ms = 200\ntimeout_ms = 150\n'
                '[http]\nlisten = "127.0.0.1:0"\n')
        # One device that is never there, so that failures have a reason.
        for i, port in enumerate(ports + [1]):
            toml += '[[device]]\nid = "dev%d"\naddress = "127.0.0.1:%d"\n' % (i, port)
        with open(os.path.join(work, "bridge.toml"), "w") as f:
            f.write(toml)
        log = open(os.path.join(work, "bridge.log"), "w+")
        bridge = subprocess.Popen([BRIDGE, "--config", os.path.join(work, "bridge.toml")], stdout=log, stderr=subprocess.STDOUT)
        procs.append(bridge)

        def bridge_port():
            log.seek(0)
            m = re.search(r"HTTP on http://127\.0\.0\.1:(\d+)/", log.read())
            return int(m.group(1)) if m else None
        http_port = until("the bridge's HTTP port", bridge_port, 10)
        with open(os.path.join(work, "prometheus.yml"), "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                    "scrape_configs:\n  - job_name: ostrak-bridge\n    static_configs:\n"
                    "      - targets: ['127.0.0.1:%d']\n" % http_port)
        # A free port, taken again should another program get it first.
        for attempt in range(3):
            prom_port = free_port()
            prom = subprocess.Popen(["prometheus", "--config.file=" + os.path.join(work, "prometheus.yml"),
                                     "--storage.tsdb.path=" + os.path.join(work, "data"),
                                     "--web.listen-address=127.0.0.1:%d" % prom_port, "--log.level=warn"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            procs.append(prom)
            time.sleep(1)
            if prom.poll() is None:
                break

        def query(expr):
            url = "http://127.0.0.1:%d/api/v1/query?%s" % (prom_port, urllib.parse.urlencode({"query": expr}))
            try:
                return json.load(urllib.request.urlopen(url, timeout=5))
            except OSError:
                return None

        until("Prometheus to scrape the bridge",
              lambda: (query('up{job="ostrak-bridge"}') or {}).get("data", {}).get("result"))
        time.sleep(6)  # a few scrapes: every rate has two samples or more

        with open(DASHBOARD) as f:
            dash = json.load(f)
        assert dash["uid"] and dash["title"] and dash["panels"], "not a dashboard"
        variables = {"$__rate_interval": "10s", "$__interval": "1s", "$__range": "1m"}
        checked = 0
        for panel in dash["panels"]:
            assert panel["datasource"]["type"] == "prometheus", panel["title"]
            for target in panel["targets"]:
                expr = target["expr"]
                for name, value in variables.items():
                    expr = expr.replace(name, value)
                assert "$" not in expr, "a variable Grafana would fill in: " + expr
                answer = until("data for %r: %s" % (panel["title"], expr),
                               lambda: (lambda a: a and a.get("status") == "success" and a["data"]["result"] and a)(query(expr)),
                               seconds=15)
                checked += 1
        print("dashboard: %d queries of %d panels return data" % (checked, len(dash["panels"])))
    finally:
        for p in reversed(procs):
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
