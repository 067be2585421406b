#!/usr/bin/python3
"""The bridge's HTTP side under abuse, on loopback: for each attack, what was
done (how many, for how long) and the bridge's resident memory, open files
and device-ticks answered a second, before, during and after it. Devices
at a 100 ms interval, from the simulator.

    bench/http_abuse.py BIN_DIR DEVICES [ATTACK,...]   (first, slots, logins, readers, tls; default all)

Prints one Markdown table row an attack; for the attacks that aim at other
clients, /healthz from an address of its own is probed while they last
(answered within 3 s, and its median time)."""

import os
import re
import selectors
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

BIN, DEVICES = sys.argv[1], int(sys.argv[2])
ONLY = set(sys.argv[3].split(",")) if len(sys.argv) > 3 else {"first", "slots", "logins", "readers", "tls"}


def raise_files():
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


class Plant:
    def __init__(self, n, tls=False):
        self.n = n
        self.work = tempfile.mkdtemp(prefix="ostrak-http-abuse-")
        self.sim = subprocess.Popen([BIN + "/ostrak-device-sim", "--listen", "127.0.0.1:0", "--devices", str(n), "--quiet"],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        ports = []
        while len(ports) < n:
            m = re.match(r"listening on 127\.0\.0\.1:(\d+)", self.sim.stdout.readline())
            if m:
                ports.append(int(m.group(1)))
        threading.Thread(target=lambda: [None for _ in self.sim.stdout], daemon=True).start()
        with open(os.path.join(self.work, "pw"), "w") as f:
            f.write("right\n")
        os.chmod(os.path.join(self.work, "pw"), 0o600)
        toml = ('[mqtt]\nserver = "mqtt://127.0.0.1:1"\n[homeassistant]\ndiscovery = false\n'
                '[polling]\ninterval_ms = 100\ntimeout_ms = 1000\n[http]\nlisten = "127.0.0.1:0"\n'
                'commands = true\nusername = "op"\npassword_file = "%s"\n' % os.path.join(self.work, "pw"))
        self.tls = tls
        if tls:
            key, cert = os.path.join(self.work, "http.key"), os.path.join(self.work, "http.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
                            "-days", "2", "-keyout", key, "-out", cert], check=True, capture_output=True)
            os.chmod(key, 0o600)
            toml += 'cert_file = "%s"\nkey_file = "%s"\n' % (cert, key)
        for i, port in enumerate(ports):
            toml += '[[device]]\nid = "dev%d"\naddress = "127.0.0.1:%d"\n' % (i, port)
        config = os.path.join(self.work, "bridge.toml")
        with open(config, "w") as f:
            f.write(toml)
        self.log = open(os.path.join(self.work, "bridge.log"), "w+")
        self.bridge = subprocess.Popen([BIN + "/ostrak-bridge", "--config", config], stdout=self.log, stderr=subprocess.STDOUT)
        for _ in range(500):
            self.log.seek(0)
            m = re.search(r"HTTP on https?://127\.0\.0\.1:(\d+)/", self.log.read())
            if m:
                self.port = int(m.group(1))
                break
            time.sleep(0.02)
        deadline = time.time() + 60
        while time.time() < deadline and 'ostrak_device_up{device="dev%d"} 1' % (n - 1) not in self.get("/metrics", 10):
            time.sleep(0.2)
        time.sleep(1)

    def get(self, path, timeout=10, source="127.0.0.1"):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout, source_address=(source, 0))
        if self.tls:
            context = ssl.create_default_context()
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            s = context.wrap_socket(s)
        s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" % path).encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        s.close()
        return data.decode(errors="replace")

    def rss_mib(self):
        with open("/proc/%d/statm" % self.bridge.pid) as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20

    def files(self):
        return len(os.listdir("/proc/%d/fd" % self.bridge.pid))

    def ticks(self):
        # Ticks answered in full, from five devices spread over the plant
        # (they all poll alike), scaled to all: reading every device's JSON
        # (a megabyte at 2,000) would take a core of this client's own.
        sample = sorted({0, self.n // 4, self.n // 2, 3 * self.n // 4, self.n - 1})
        total = 0
        for i in sample:
            m = re.search(r'"ticks_answered":(\d+)', self.get("/api/v1/devices/dev%d" % i, 20))
            total += int(m.group(1)) if m else 0
        return total * self.n / len(sample)

    def close(self):
        self.bridge.terminate()
        self.bridge.wait(10)
        self.sim.kill()
        self.sim.wait(5)


def state(plant, seconds=2.0):
    """RSS (MiB), open files, and device-ticks answered a second over `seconds`."""
    t0, a = time.time(), plant.ticks()
    time.sleep(seconds)
    b, t1 = plant.ticks(), time.time()
    return plant.rss_mib(), plant.files(), (b - a) / (t1 - t0)


def row(what, before, during, after):
    f = lambda s: "%.1f MiB, %d files, %.0f ticks/s" % s
    print("| %s | %s | %s | %s |" % (what, f(before), f(during), f(after)), flush=True)


def held_connections(plant, n, seconds):
    socks = []
    for i in range(n):
        s = socket.socket()
        s.setblocking(False)
        s.bind(("127.0.0.%d" % (10 + i % 20), 0))
        try:
            s.connect(("127.0.0.1", plant.port))
        except BlockingIOError:
            pass
        socks.append(s)
    time.sleep(2)
    during = state(plant)
    time.sleep(max(0, seconds - 4))
    for s in socks:
        s.close()
    return during


def slow_clients(plant, n, seconds):
    socks = []
    for i in range(n):
        s = socket.create_connection(("127.0.0.1", plant.port), source_address=("127.0.0.%d" % (30 + i % 8), 0))
        socks.append(s)
    stop = time.time() + seconds
    during = None
    request = b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"x" * 200
    k = 0
    while time.time() < stop:
        for s in socks:
            try:
                s.send(request[k % len(request):k % len(request) + 1])
            except OSError:
                pass
        k += 1
        if during is None and time.time() > stop - seconds / 2:
            during = state(plant, 1.0)
        time.sleep(1)
    for s in socks:
        s.close()
    return during


def stuck_readers(plant, n, seconds):
    socks = []
    for i in range(n):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.bind(("127.0.0.%d" % (40 + i % 8), 0))
        s.connect(("127.0.0.1", plant.port))
        s.sendall(b"GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        socks.append(s)
    peak = 0
    stop = time.time() + seconds
    while time.time() < stop:
        plant.sim.stdin.write("@* pulse 0 1\n")
        plant.sim.stdin.flush()
        peak = max(peak, plant.rss_mib())
        time.sleep(0.2)
    during = state(plant, 1.0)
    for s in socks:
        s.close()
    return (peak, during[1], during[2])


def bad_requests(plant, n):
    kinds = [b"GET /metrics%00 HTTP/1.1\r\nHost: x\r\n\r\n",
             b"POST /api/v1/devices/dev0/outputs/0 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
             b"GET /healthz HTTP/1.1\r\n\r\n", b"HELLO\r\n\r\n", b"GET /metrics HTTP/1.1\r\nHost: evil.example\r\n\r\n"]
    t, a = time.time(), plant.ticks()
    mid = None
    for i in range(n):
        s = socket.create_connection(("127.0.0.1", plant.port))
        s.sendall(kinds[i % len(kinds)])
        s.recv(4096)
        s.close()
        if i == n // 2:
            mid = (plant.rss_mib(), plant.files())
    took = time.time() - t
    return (mid[0], mid[1], (plant.ticks() - a) / took), took


def logins(plant, n):
    import base64
    auth = base64.b64encode(b"op:wrong").decode()
    s = None
    for i in range(n):
        s = socket.create_connection(("127.0.0.1", plant.port), source_address=("127.0.0.%d" % (50 + i % 4), 0))
        s.sendall(("POST /api/v1/devices/dev0/counters/clear HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic %s\r\n"
                   "Content-Type: application/json\r\nContent-Length: 0\r\nConnection: close\r\n\r\n" % auth).encode())
        s.recv(4096)
        s.close()


class Probe:
    """/healthz from an address no attack uses, every 0.5 s while it runs."""

    def __init__(self, plant):
        self.plant, self.times, self.failed, self.stop = plant, [], 0, False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop:
            t = time.time()
            try:
                ok = self.plant.get("/healthz", 3, "127.0.0.250").startswith("HTTP/1.1 200")
            except OSError:
                ok = False
            if ok:
                self.times.append(time.time() - t)
            else:
                self.failed += 1
            time.sleep(0.5)

    def end(self):
        self.stop = True
        self.thread.join()
        n = len(self.times) + self.failed
        median = "%.0f ms" % (1000 * statistics.median(self.times)) if self.times else "none"
        return "/healthz from another address: %d of %d in 3 s, median %s" % (len(self.times), n, median)


def tcp_mem_mib():
    with open("/proc/net/sockstat") as f:
        for line in f:
            if line.startswith("TCP:"):
                return int(line.split()[-1]) * os.sysconf("SC_PAGE_SIZE") / 2**20
    return 0.0


def slots_full(plant, n, addresses, seconds):
    """n connections from `addresses` addresses that send nothing, each
    opened again as soon as the bridge closes it."""
    sel = selectors.DefaultSelector()

    def open_one(i):
        s = socket.socket()
        s.setblocking(False)
        s.bind(("127.0.1.%d" % (1 + i % addresses), 0))
        try:
            s.connect(("127.0.0.1", plant.port))
        except BlockingIOError:
            pass
        sel.register(s, selectors.EVENT_READ, i)

    for i in range(n):
        open_one(i)
    probe = Probe(plant)
    reopened = 0
    stop = time.time() + seconds
    during = None
    while time.time() < stop:
        for key, _ in sel.select(0.2):
            try:
                gone = key.fileobj.recv(4096, socket.MSG_DONTWAIT) == b""
            except BlockingIOError:
                gone = False
            except OSError:
                gone = True
            if gone:
                sel.unregister(key.fileobj)
                key.fileobj.close()
                open_one(key.data)
                reopened += 1
        if during is None and time.time() > stop - seconds / 2:
            during = state(plant, 1.0)
    for key in list(sel.get_map().values()):
        key.fileobj.close()
    return during, reopened, probe.end()


def logins_from_everywhere(plant, n):
    """One wrong login from each of n addresses (127.1.0.0 on)."""
    import base64
    auth = base64.b64encode(b"op:wrong").decode()
    request = ("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic %s\r\nConnection: close\r\n\r\n" %
               auth).encode()
    probe = Probe(plant)
    t, a = time.time(), plant.ticks()
    for i in range(n):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")  # no TIME_WAIT left
        s.bind(("127.%d.%d.%d" % (1 + i // 65025, (i // 255) % 255, 1 + i % 255), 0))
        s.connect(("127.0.0.1", plant.port))
        s.sendall(request)
        s.recv(4096)
        s.close()
    took = time.time() - t
    ticks = (plant.ticks() - a) / took
    return (plant.rss_mib(), plant.files(), ticks), took, probe.end()


def slow_readers(plant, n, seconds):
    """n connections that ask for /metrics three times at once and read nothing."""
    base = tcp_mem_mib()
    socks = []
    request = b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" * 3
    for i in range(n):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.bind(("127.0.2.%d" % (1 + i % 32), 0))
        s.connect(("127.0.0.1", plant.port))
        s.sendall(request)
        socks.append(s)
    probe = Probe(plant)
    time.sleep(seconds / 2)
    during = state(plant, 1.0)
    kernel = tcp_mem_mib() - base
    time.sleep(seconds / 2)
    for s in socks:
        s.close()
    return during, kernel, probe.end()


def half_open_tls(plant, n):
    """n TLS handshakes begun (the client's hello sent, the server's read)
    and never finished, then closed."""
    socks = []
    for i in range(n):
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        raw = socket.create_connection(("127.0.0.1", plant.port), source_address=("127.0.3.%d" % (1 + i % 16), 0))
        raw.setblocking(False)
        s = context.wrap_socket(raw, do_handshake_on_connect=False)
        try:
            s.do_handshake()
        except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
            pass
        socks.append(s)
    time.sleep(1)
    during = (plant.rss_mib(), plant.files(), state(plant, 1.0)[2])
    for s in socks:
        s.close()
    return during


def main():
    raise_files()
    if "first" in ONLY:
        first()
    others()


def first():
    plant = Plant(DEVICES)
    try:
        print("| attack on %d devices | before | during | after |" % DEVICES)
        print("|---|---|---|---|")
        before = state(plant)
        during = held_connections(plant, 1000, 8)
        row("1,000 connections held 8 s from 20 addresses, then closed", before, during, state(plant))
        before = state(plant)
        during = slow_clients(plant, 500, 15)
        row("500 clients from 8 addresses sending a header byte a second, 15 s", before, during, state(plant))
        before = state(plant)
        peak, files, ticks = stuck_readers(plant, 64, 15)
        time.sleep(3)
        after = state(plant)
        row("64 event readers that never read (every counter moving), 15 s; during: peak RSS", before,
            (peak, files, ticks), after)
        before = state(plant)
        mid, took = bad_requests(plant, 10000)
        row("10,000 bad requests (NUL path, two lengths, no Host, not HTTP, a foreign name) in %.1f s" % took, before,
            mid, state(plant))
        before = state(plant)
        t, a = time.time(), plant.ticks()
        logins(plant, 1000)
        took = time.time() - t
        row("1,000 wrong logins from 4 addresses in %.1f s" % took, before,
            (plant.rss_mib(), plant.files(), (plant.ticks() - a) / took), state(plant))
        m = plant.get("/metrics")
        codes = {}
        for code, n in re.findall(r'ostrak_http_requests_total\{route="[^"]*",code="(\d+)"\} (\d+)', m):
            codes[code] = codes.get(code, 0) + int(n)
        print("\nlogin failures counted: %s; answers by code (every route): %s" % (
            re.search(r"ostrak_http_login_failures_total (\d+)", m).group(1),
            ", ".join("%s %d" % (c, codes[c]) for c in sorted(codes))))
    finally:
        plant.close()


def others():
    """Attacks on other clients' share and on memory: a fresh bridge each."""
    notes = []
    print("\n| attack on %d devices | before | during | after |" % DEVICES)
    print("|---|---|---|---|")
    if "slots" in ONLY:
        plant = Plant(DEVICES)
        try:
            before = state(plant)
            during, reopened, probed = slots_full(plant, 2000, 32, 12)
            row("2,000 connections from 32 addresses that send nothing, each reopened when closed, 12 s", before, during,
                state(plant))
            notes.append("slots full: %d connections closed by the bridge and reopened; %s" % (reopened, probed))
        finally:
            plant.close()
    if "logins" in ONLY:
        plant = Plant(DEVICES)
        try:
            before = state(plant)
            during, took, probed = logins_from_everywhere(plant, 50000)
            row("50,000 wrong logins from 50,000 addresses in %.1f s" % took, before, during, state(plant))
            notes.append("wrong logins from everywhere: %s" % probed)
        finally:
            plant.close()
    if "readers" in ONLY:
        plant = Plant(DEVICES)
        try:
            before = state(plant)
            during, kernel, probed = slow_readers(plant, 128, 10)
            row("128 connections asking /metrics three times and reading nothing, 10 s", before, during, state(plant, 3.0))
            notes.append("slow readers: kernel TCP memory +%.1f MiB while they held; %s" % (kernel, probed))
        finally:
            plant.close()
    if "tls" in ONLY:
        plant = Plant(DEVICES, tls=True)
        try:
            before = state(plant)
            during = half_open_tls(plant, 900)
            time.sleep(5)
            row("HTTPS: 900 handshakes begun and never finished, then closed", before, during, state(plant))
        finally:
            plant.close()
    print()
    for n in notes:
        print(n)


main()
