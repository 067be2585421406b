#!/usr/bin/python3
"""The shipped Grafana dashboard, alert rules and the bridge guide's scrape job
against a real Prometheus server: a private Prometheus (free loopback port,
its own data folder), configured with the bridge guide's (docs/bridge.md) scrape_configs block and
the shipped rules, scrapes a bridge that polls three simulated devices and
a second one that stands by. Every job name the rules and the dashboard ask
for is the guide's, every query of every panel returns data, and the
broker panel counts a standby as fine. Grafana's own variables are given
the values Grafana would.

    dashboard_test.py BRIDGE SIMULATOR DASHBOARD.json docs/bridge.md RULES.yml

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

BRIDGE, SIM, DASHBOARD, README, RULES = sys.argv[1:6]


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
        # The second bridge is one of a standby pair that stands by (no
        # broker: it never becomes active).
        standby = toml.replace('[http]', '[standby]\ngroup = "hall1"\ninstance = "b"\n[http]')
        ports = []
        for name, text in (("bridge", toml), ("standby", standby)):
            with open(os.path.join(work, name + ".toml"), "w") as f:
                f.write(text)
            # Appending: the bridge shares the file's offset with our seek(0).
            log = open(os.path.join(work, name + ".log"), "a+")
            procs.append(subprocess.Popen([BRIDGE, "--config", os.path.join(work, name + ".toml")], stdout=log,
                                          stderr=subprocess.STDOUT))

            def bridge_port(log=log):
                log.seek(0)
                m = re.search(r"HTTP on http://127\.0\.0\.1:(\d+)/", log.read())
                return int(m.group(1)) if m else None
            ports.append(until("the %s's HTTP port" % name, bridge_port, 10))
        http_port, standby_port = ports
        # The guide's scrape job, as an operator copies it; its job name is
        # the one the rules and the dashboard ask for.
        with open(README) as f:
            block = re.search(r"```\n(scrape_configs:\n.*?)```", f.read(), re.S).group(1)
        job = re.search(r"job_name: (\S+)", block).group(1)
        with open(RULES) as f:
            rule_jobs = set(re.findall(r'job="([^"]+)"', f.read()))
        with open(DASHBOARD) as f:
            dash_jobs = set(re.findall(r'job=\\"([^"\\]+)\\"', f.read()))
        assert rule_jobs == {job}, "the rules ask for job %s, the guide names %s" % (rule_jobs, job)
        assert dash_jobs <= {job}, "the dashboard asks for job %s, the guide names %s" % (dash_jobs, job)
        block = re.sub(r'targets: \[[^\]]*\]', "targets: ['127.0.0.1:%d', '127.0.0.1:%d']" % (http_port, standby_port), block)
        with open(os.path.join(work, "prometheus.yml"), "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\nrule_files: ['%s']\n" % RULES + block)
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

        until("Prometheus to scrape both bridges",
              lambda: len((query('up{job="%s"} == 1' % job) or {}).get("data", {}).get("result", [])) == 2)
        until("Prometheus to load the shipped rules",
              lambda: [g for g in (json.load(urllib.request.urlopen(
                  "http://127.0.0.1:%d/api/v1/rules" % prom_port, timeout=5)).get("data", {}).get("groups", []))
                  if g["name"] == "ostrak"])
        time.sleep(6)  # a few scrapes: every rate has two samples or more

        with open(DASHBOARD) as f:
            dash = json.load(f)
        assert dash["uid"] and dash["title"] and dash["panels"], "not a dashboard"
        # "All" devices, as Grafana fills in the variable's allValue.
        variables = {"$__rate_interval": "10s", "$__interval": "1s", "$__range": "1m", "$device": ".*"}
        assert [v for v in dash["templating"]["list"] if v["name"] == "device"], "no device variable"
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
                if panel["title"] == "Broker connected":
                    # Neither bridge reaches a broker: the plain one is not
                    # connected (0), the standby needs no connection (1).
                    values = {r["metric"]["instance"]: r["value"][1] for r in answer["data"]["result"]}
                    assert values == {"127.0.0.1:%d" % http_port: "0", "127.0.0.1:%d" % standby_port: "1"}, values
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
