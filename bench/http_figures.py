#!/usr/bin/python3
"""The bridge's HTTP side, measured: /metrics scrape time (median, p99) and
size, the bridge's CPU with one scrape a second and 10 event readers against
none, and an input change at the device to the page in headless Chromium
showing it (p50, p99). Devices at a 100 ms interval, all on 127.0.0.1.

    bench/http_figures.py BIN_DIR SECONDS DEVICES...

Prints one Markdown table row a figure."""

import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

BIN, SECONDS, COUNTS = sys.argv[1], float(sys.argv[2]), [int(n) for n in sys.argv[3:]]


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def threads(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


class Plant:
    def __init__(self, n):
        self.work = tempfile.mkdtemp(prefix="ostrak-http-bench-")
        self.sim = subprocess.Popen([BIN + "/ostrak-device-sim", "--listen", "127.0.0.1:0", "--devices", str(n), "--quiet"],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        ports = []
        while len(ports) < n:
            m = re.match(r"listening on 127\.0\.0\.1:(\d+)", self.sim.stdout.readline())
            if m:
                ports.append(int(m.group(1)))
        # The console's answers are read away, so that they never block it.
        threading.Thread(target=lambda: [None for _ in self.sim.stdout], daemon=True).start()
        toml = ('[mqtt]\nserver = "mqtt://127.0.0.1:1"\n[homeassistant]\ndiscovery = false\n'
                '[polling]\ninterval_ms = 100\ntimeout_ms = 1000\n[http]\nlisten = "127.0.0.1:0"\n')
        for i, port in enumerate(ports):
            toml += '[[device]]\nid = "dev%d"\naddress = "127.0.0.1:%d"\n' % (i, port)
        config = os.path.join(self.work, "bridge.toml")
        with open(config, "w") as f:
            f.write(toml)
        self.log = open(os.path.join(self.work, "bridge.log"), "w+")
        self.bridge = subprocess.Popen([BIN + "/ostrak-bridge", "--config", config], stdout=self.log, stderr=subprocess.STDOUT)
        self.port = None
        for _ in range(500):
            self.log.seek(0)
            m = re.search(r"HTTP on http://127\.0\.0\.1:(\d+)/", self.log.read())
            if m:
                self.port = int(m.group(1))
                break
            time.sleep(0.02)
        self.url = "http://127.0.0.1:%d" % self.port
        deadline = time.time() + 30
        while time.time() < deadline and 'ostrak_device_up{device="dev%d"} 1' % (n - 1) not in self.get("/metrics"):
            time.sleep(0.2)
        time.sleep(1)

    def get(self, path):
        return urllib.request.urlopen(self.url + path, timeout=10).read().decode()

    def console(self, line):
        self.sim.stdin.write(line + "\n")
        self.sim.stdin.flush()

    def close(self):
        self.bridge.terminate()
        self.bridge.wait(10)
        self.sim.kill()
        self.sim.wait(5)


def scrapes(plant, n):
    times, size = [], 0
    for _ in range(100):
        t = time.perf_counter()
        body = plant.get("/metrics")
        times.append((time.perf_counter() - t) * 1000)
        size = len(body)
    goal = "median under 50 ms" if n == 200 else ""
    print("| /metrics scrape at %d devices | median %.1f ms, p99 %.1f ms, %d KiB | | | %s |"
          % (n, statistics.median(times), pct(times, 99), size // 1024, goal))


def readers(plant, count, stop):
    def read():
        s = socket.create_connection(("127.0.0.1", plant.port))
        s.sendall(b"GET /api/v1/events HTTP/1.1\r\nHost: x\r\n\r\n")
        s.settimeout(0.5)
        while not stop.is_set():
            try:
                if not s.recv(65536):
                    return
            except socket.timeout:
                pass
        s.close()
    ts = [threading.Thread(target=read, daemon=True) for _ in range(count)]
    for t in ts:
        t.start()
    return ts


def cpu(plant, n):
    def measure(observed):
        stop = threading.Event()
        ts = []
        if observed:
            ts = readers(plant, 10, stop)
            def scrape():
                while not stop.is_set():
                    plant.get("/metrics")
                    stop.wait(1)
            ts.append(threading.Thread(target=scrape, daemon=True))
            ts[-1].start()
            time.sleep(1)
        before = cpu_seconds(plant.bridge.pid)
        t = time.time()
        # Counters move a little, so that the streams carry events.
        while time.time() - t < SECONDS:
            plant.console("@* pulse 0 1")
            time.sleep(1)
        used = (cpu_seconds(plant.bridge.pid) - before) / (time.time() - t) * 100
        n_threads = threads(plant.bridge.pid)
        stop.set()
        for th in ts:
            th.join(2)
        return used, n_threads
    quiet, _ = measure(False)
    busy, n_threads = measure(True)
    goal = "at most 5 points more, one thread" if n == 200 else ""
    print("| bridge CPU at %d devices: 1 scrape/s and 10 event readers against none | %.1f %% (%d threads) | %.1f %% | +%.1f points | %s |"
          % (n, busy, n_threads, quiet, busy - quiet, goal))


def latency(plant, n):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"):
        options.add_argument(a)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        driver.get(plant.url + "/")
        deadline = time.time() + 30
        while time.time() < deadline and driver.execute_script(
                "return document.querySelectorAll('[data-device]').length") < n:
            time.sleep(0.2)
        # The page notes when the input's text changes on the device's row.
        driver.execute_script("""
          window.seen = [];
          var cell = document.querySelector('[data-device="dev0"] .bit');
          new MutationObserver(function () { window.seen.push(Date.now()); })
            .observe(cell, {childList: true, characterData: true, subtree: true});""")
        lags = []
        for i in range(40):
            before = len(driver.execute_script("return window.seen"))
            t = time.time() * 1000
            plant.console("@0 set 0 %d" % ((i + 1) % 2))
            while True:
                seen = driver.execute_script("return window.seen")
                if len(seen) > before:
                    lags.append(seen[before] - t)
                    break
                time.sleep(0.005)
            time.sleep(0.25)
        print("| input change at the device to the page showing it, %d devices | p50 %.0f ms, p99 %.0f ms | "
              "the poll interval: 100 ms | | |" % (n, statistics.median(lags), pct(lags, 99)))
    finally:
        driver.quit()


for n in COUNTS:
    plant = Plant(n)
    try:
        scrapes(plant, n)
        cpu(plant, n)
        latency(plant, n)
    finally:
        plant.close()
