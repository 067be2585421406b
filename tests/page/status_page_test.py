#!/usr/bin/python3
"""The bridge's status page in headless Chromium: open to anyone without its
switches, a viewer's command refused, an operator's login giving them; every
device shown, an input change shown without a reload, a switch clicked on the
page reaching the device, clearing counters only once confirmed, a killed device shown offline
with why and its values unknown, a device removed by a reload gone from the
page, the bridge stopped shown as unreachable and its return taken, nothing
loaded from elsewhere; a warm standby's page saying so, without a working
switch, and naming the active instance with a link to its page.

    status_page_test.py BRIDGE SIMULATOR [SCREENSHOT.png]

Starts two simulators (two devices and one) and a bridge with HTTP commands
on, on 127.0.0.1 only; every wait is bounded."""

import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request
import base64
import socket
import threading

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select
from selenium.webdriver.support.ui import WebDriverWait

BRIDGE, SIM = sys.argv[1], sys.argv[2]
SHOT = sys.argv[3] if len(sys.argv) > 3 else None
WAIT = 10  # seconds, for anything the page should show


def start_sim(devices):
    p = subprocess.Popen([SIM, "--listen", "127.0.0.1:0", "--devices", str(devices), "--quiet"],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    ports = []
    while len(ports) < devices:
        line = p.stdout.readline()
        if not line:
            sys.exit("the simulator did not start")
        m = re.match(r"listening on 127\.0\.0\.1:(\d+)", line)
        if m:
            ports.append(int(m.group(1)))
    return p, ports


def start_broker(work):
    """A private mosquitto on a free loopback port (never the system's)."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    conf = os.path.join(work, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n" % port)
    p = subprocess.Popen(["/usr/sbin/mosquitto", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return p, port
        except OSError:
            time.sleep(0.05)
    sys.exit("the broker did not start")


def publish(port, topic, payload, retain=True):
    subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-q", "1", "-t", topic, "-m", payload]
                   + (["-r"] if retain else []), check=True, timeout=10)


def console(sim, line):
    sim.stdin.write(line + "\n")
    sim.stdin.flush()


def main():
    work = tempfile.mkdtemp(prefix="ostrak-page-")
    two, two_ports = start_sim(2)
    one, one_ports = start_sim(1)
    password = os.path.join(work, "http-password")
    with open(os.path.join(work, "http-password"), "w") as f:
        f.write("page-test\n")
    os.chmod(password, 0o600)
    viewer_password = os.path.join(work, "viewer-password")
    with open(viewer_password, "w") as f:
        f.write("look\n")
    os.chmod(viewer_password, 0o600)
    devices = [("hall-1", "Hall 1 door", two_ports[0]), ("hall-2", "Hall 2 gate", two_ports[1]),
               ("yard", "Yard pump", one_ports[0])]
    toml = ('[mqtt]\nserver = "mqtt://127.0.0.1:1"\nbase_topic = "plant/<hall1>"\n'  # no broker: the page needs none
            '[polling]\ninterval_ms = 100\ntimeout_ms = 300\n'
            '[http]\nlisten = "127.0.0.1:0"\ncommands = true\nusername = "op"\npassword_file = "%s"\n'
            '[[http.user]]\nname = "viewer"\nrole = "viewer"\npassword_file = "%s"\n' % (password, viewer_password))
    for id_, name, port in devices:
        toml += '\n[[device]]\nid = "%s"\nname = "%s"\naddress = "127.0.0.1:%d"\n' % (id_, name, port)
    config = os.path.join(work, "bridge.toml")
    with open(config, "w") as f:
        f.write(toml)
    # Appending: the bridge shares this file's offset, and the test's own
    # seek(0) to read it must not make the bridge write over its first lines.
    log = open(os.path.join(work, "bridge.log"), "a+")
    bridge = subprocess.Popen([BRIDGE, "--config", config], stdout=log, stderr=subprocess.STDOUT)
    driver = None
    others = []  # the broker and the beats of the standby's part
    try:
        port = None
        for _ in range(250):
            log.seek(0)
            m = re.search(r"HTTP on http://127\.0\.0\.1:(\d+)/", log.read())
            if m:
                port = int(m.group(1))
                break
            time.sleep(0.02)
        assert port, "the bridge did not start its HTTP server"
        origin = "http://127.0.0.1:%d" % port
        auth = "Basic " + base64.b64encode(b"op:page-test").decode()

        def device(id_):
            req = urllib.request.Request(origin + "/api/v1/devices/" + id_)
            return json.load(urllib.request.urlopen(req, timeout=5))

        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                  "--window-size=1280,520", "--no-first-run", "--disable-background-networking"):
            options.add_argument(a)
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        wait = WebDriverWait(driver, WAIT)

        def row(id_):
            return driver.find_element(By.CSS_SELECTOR, '[data-device="%s"]' % id_)

        # Anyone sees the plant, without a switch, and is offered the login.
        driver.get(origin + "/")
        wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "[data-device]")) == 3)
        wait.until(lambda d: "online" in row("hall-1").text and "out1 OFF" in row("hall-1").text)
        assert not driver.find_elements(By.CSS_SELECTOR, "[data-output], [data-clear]")
        assert driver.find_element(By.ID, "login").text == "Log in to switch"
        # A viewer's command from the page is refused, and reaches no device.
        refused = driver.execute_async_script(
            "var done = arguments[0];"
            "fetch('/api/v1/devices/hall-1/outputs/1', {method: 'POST', body: '{\"on\": true}', headers: "
            "{'Content-Type': 'application/json', 'Authorization': 'Basic ' + btoa('viewer:look')}})"
            ".then(function (r) { return r.text().then(function (t) { done([r.status, t]); }); })"
            ".catch(function (e) { done([0, String(e)]); });")
        assert refused[0] == 403 and "viewer" in refused[1], refused
        time.sleep(0.5)
        assert device("hall-1")["state"]["output1"] is False

        # "Log in to switch": the browser asks for the login (here: answers
        # with the one in the address, as a user would in its prompt), keeps
        # it, and is sent back to the page. Chromium keeps a login from an
        # address in that address too, which a user's typed one never is: the
        # page is opened as the user has it, and has its switches.
        driver.get("http://op:page-test@127.0.0.1:%d/login" % port)
        wait.until(lambda d: d.execute_script("return location.pathname") == "/")
        driver.get(origin + "/")
        wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, '[data-device="hall-1"] [data-output="1"]'))
        assert "signed in as op" in driver.find_element(By.ID, "who").text
        assert not driver.find_elements(By.ID, "login")

        # The plant's name (its base topic, as text) in the title and the heading.
        assert driver.title == "plant/<hall1> · ostrak-bridge", driver.title
        assert driver.find_element(By.TAG_NAME, "h1").text.startswith("plant/<hall1>")

        # Every device, online, with its name and values; the page hears the bridge.
        wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "[data-device]")) == 3)
        wait.until(lambda d: d.execute_script("return document.documentElement.getAttribute('data-bridge')") == "live")
        # At 1400×900, rows this tall show at least 25 devices below the headings.
        driver.set_window_size(1400, 900)
        top, height, inner = driver.execute_script(
            "var r = document.querySelector('[data-device]').getBoundingClientRect();"
            "return [r.top, r.height, window.innerHeight];")
        assert (inner - top) // height >= 25, (top, height, inner)
        driver.set_window_size(1280, 520)
        for id_, name, _ in devices:
            wait.until(lambda d: "online" in row(id_).text and "in0 OFF" in row(id_).text)
            text = row(id_).text
            assert id_ in text and name in text, text
            assert "out1 OFF" in text and "0 0 0 0 0 0 0 0 0 0 0 0" in text, text
        driver.execute_script("window.ostrakMark = 1")  # gone if the page reloads

        # An input changes and a counter counts at the device: shown, no reload.
        console(two, "@1 set 0 1")
        console(two, "@1 pulse 1 3")
        wait.until(lambda d: "in0 ON" in row("hall-2").text and "1 3 0 0" in row("hall-2").text)
        assert "in0 OFF" in row("hall-1").text

        # Inputs are shown as lamps, not as buttons like the outputs.
        assert not row("hall-1").find_elements(By.CSS_SELECTOR, "td:nth-child(3) button")
        assert len(row("hall-1").find_elements(By.CSS_SELECTOR, "td:nth-child(3) .lamp")) == 2
        # A switch clicked on the page reaches the device; the page shows
        # what the device says.
        button = row("hall-1").find_element(By.CSS_SELECTOR, '[data-output="1"]')
        assert button.get_attribute("aria-pressed") == "false"
        assert button.get_attribute("aria-label").startswith("Output 1 of hall-1")
        button.click()
        wait.until(lambda d: row("hall-1").find_element(By.CSS_SELECTOR, '[data-output="1"]')
                   .get_attribute("aria-pressed") == "true")
        assert device("hall-1")["state"]["output1"] is True
        assert device("hall-2")["state"]["output1"] is False
        # And with the keyboard: focus the switch and press Enter.
        driver.execute_script("arguments[0].focus()", button)
        button.send_keys("\n")
        wait.until(lambda d: device("hall-1")["state"]["output1"] is False)
        wait.until(lambda d: "out1 OFF" in row("hall-1").text)
        # Clearing the counters: asked first, naming the device; refused, nothing.
        row("hall-2").find_element(By.CSS_SELECTOR, '[data-clear="all"]').click()
        alert = wait.until(lambda d: d.switch_to.alert)
        assert "hall-2" in alert.text and "Hall 2 gate" in alert.text, alert.text
        alert.dismiss()
        time.sleep(0.5)
        assert device("hall-2")["state"]["counters"][1] == 3
        # One counter, chosen beside the button: only that one is cleared.
        Select(row("hall-2").find_element(By.TAG_NAME, "select")).select_by_value("1")
        row("hall-2").find_element(By.CSS_SELECTOR, '[data-clear="1"]').click()
        alert = wait.until(lambda d: d.switch_to.alert)
        assert "counter 1 of hall-2" in alert.text, alert.text
        alert.accept()
        wait.until(lambda d: device("hall-2")["state"]["counters"][1] == 0)
        assert device("hall-2")["state"]["counters"][0] == 1
        wait.until(lambda d: "1 0 0 0 0 0 0 0 0 0 0 0" in row("hall-2").text)
        Select(row("hall-2").find_element(By.TAG_NAME, "select")).select_by_value("all")
        row("hall-2").find_element(By.CSS_SELECTOR, '[data-clear="all"]').click()
        wait.until(lambda d: d.switch_to.alert).accept()
        wait.until(lambda d: "0 0 0 0 0 0 0 0 0 0 0 0" in row("hall-2").text)
        assert device("hall-2")["state"]["counters"][0] == 0

        # A device killed: offline, and first once asked to be.
        one.kill()
        one.wait(5)
        wait.until(lambda d: "offline" in row("yard").text)
        assert "offline" in row("yard").get_attribute("class")
        # ... since when and why, its last values unknown, its controls off.
        wait.until(lambda d: re.search(r"offline since \d\d:\d\d:\d\d \(\d+ s\): (closed|reset|refused)", row("yard").text))
        # Why it stays offline, as the API says it: nobody listens there now.
        wait.until(lambda d: row("yard").text.find(": refused") > 0 and device("yard")["reason"] == "refused")
        assert "in0 ?" in row("yard").text and "out1 ?" in row("yard").text, row("yard").text
        assert all(not b.is_enabled() for b in row("yard").find_elements(By.CSS_SELECTOR, "button"))
        assert all(b.is_enabled() for b in row("hall-1").find_elements(By.CSS_SELECTOR, "button"))
        driver.find_element(By.ID, "offlineFirst").click()
        first = driver.find_elements(By.CSS_SELECTOR, "[data-device]")[0]
        assert first.get_attribute("data-device") == "yard", first.get_attribute("data-device")
        # The offline count shows the offline devices alone, and then all again.
        driver.find_element(By.ID, "offlineCount").click()
        wait.until(lambda d: [r.get_attribute("data-device") for r in
                              d.find_elements(By.CSS_SELECTOR, "[data-device]") if r.is_displayed()] == ["yard"])
        driver.find_element(By.ID, "offlineCount").click()
        wait.until(lambda d: len([r for r in d.find_elements(By.CSS_SELECTOR, "[data-device]") if r.is_displayed()]) == 3)

        # The filter narrows the list.
        driver.find_element(By.ID, "filter").send_keys("gate")
        wait.until(lambda d: [r.get_attribute("data-device") for r in
                              d.find_elements(By.CSS_SELECTOR, "[data-device]") if r.is_displayed()] == ["hall-2"])
        driver.find_element(By.ID, "filter").clear()
        driver.find_element(By.ID, "filter").send_keys(" ")  # an input event with nothing to match
        wait.until(lambda d: len([r for r in d.find_elements(By.CSS_SELECTOR, "[data-device]") if r.is_displayed()]) == 3)

        # A reload of the bridge's file without the yard: its row goes.
        with open(config, "w") as f:
            f.write(toml.replace('\n[[device]]\nid = "yard"\nname = "Yard pump"\naddress = "127.0.0.1:%d"\n' % one_ports[0], ""))
        bridge.send_signal(signal.SIGHUP)
        wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "[data-device]")) == 2)
        assert not driver.find_elements(By.CSS_SELECTOR, '[data-device="yard"]')

        # The bridge stops: within 3 s the page says so, and shows nothing as known.
        bridge.terminate()
        bridge.wait(10)
        stopped = time.time()
        wait.until(lambda d: d.execute_script("return document.documentElement.getAttribute('data-bridge')") == "unreachable")
        assert time.time() - stopped < 5
        banner = driver.find_element(By.ID, "banner")
        assert banner.is_displayed() and re.match(r"bridge unreachable since \d\d:\d\d:\d\d$", banner.text), banner.text
        wait.until(lambda d: d.find_element(By.ID, "summary").text == "2 devices, state unknown")
        for id_ in ("hall-1", "hall-2"):
            assert "unknown" in row(id_).text, row(id_).text
            assert all(not b.is_enabled() for b in row(id_).find_elements(By.CSS_SELECTOR, "button"))
        if SHOT:
            driver.save_screenshot(SHOT.replace(".png", "-unreachable.png"))
        # Back on its port: the page takes everything again.
        with open(config) as f:
            again = f.read().replace('listen = "127.0.0.1:0"', 'listen = "127.0.0.1:%d"' % port)
        with open(config, "w") as f:
            f.write(again)
        bridge = subprocess.Popen([BRIDGE, "--config", config], stdout=log, stderr=subprocess.STDOUT)
        wait.until(lambda d: d.execute_script("return document.documentElement.getAttribute('data-bridge')") == "live")
        wait.until(lambda d: "online" in row("hall-1").text and "online" in row("hall-2").text)
        assert not driver.find_element(By.ID, "banner").is_displayed()
        assert all(b.is_enabled() for b in row("hall-1").find_elements(By.CSS_SELECTOR, "button"))

        # Still the same page, and nothing came from anywhere else.
        assert driver.execute_script("return window.ostrakMark") == 1, "the page was reloaded"
        loaded = driver.execute_script(
            "return performance.getEntriesByType('resource').map(function (e) { return e.name; })")
        assert all(u.startswith(origin + "/") for u in loaded), loaded
        # "Offline first" and the filter are kept across a reload of the page.
        driver.find_element(By.ID, "filter").clear()
        driver.find_element(By.ID, "filter").send_keys("hall")
        driver.refresh()
        wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "[data-device]")) == 2)
        assert driver.find_element(By.ID, "offlineFirst").is_selected()
        assert driver.find_element(By.ID, "filter").get_attribute("value") == "hall"
        driver.find_element(By.ID, "filter").clear()
        driver.find_element(By.ID, "filter").send_keys(" ")
        if SHOT:
            driver.save_screenshot(SHOT)

        # One of a standby pair, warm, whose group has an active instance b
        # (played here: its presence, its record and its beats on a private
        # broker): its page says it is the standby, names b and links to
        # b's page, still shows what it reads from the devices, and offers
        # no switch.
        bridge.terminate()
        bridge.wait(10)
        broker, broker_port = start_broker(work)
        others.append(broker)
        role = "plant/<hall1>/bridge/standby/hall1"
        publish(broker_port, role + "/member/b", '{"priority":300,"preempt":false,"role":"active","session":777,'
                '"epoch":5,"page":"http://bridge-b.plant.example:8080/"}')
        publish(broker_port, role + "/active", '{"instance":"b","session":777,"epoch":5,"priority":300,"handover":false}')
        beats = subprocess.Popen(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker_port), "-t", role + "/beat/b", "-l"],
                                 stdin=subprocess.PIPE, text=True)
        others.append(beats)
        beating = threading.Event()

        def beat():
            while not beating.wait(0.25):
                try:
                    beats.stdin.write("777 1\n")
                    beats.stdin.flush()
                except (BrokenPipeError, ValueError):
                    return
        threading.Thread(target=beat, daemon=True).start()
        with open(config, "w") as f:
            f.write(again.replace("mqtt://127.0.0.1:1", "mqtt://127.0.0.1:%d" % broker_port)
                    + '\n[standby]\ngroup = "hall1"\ninstance = "a"\nwarm = true\n')
        bridge = subprocess.Popen([BRIDGE, "--config", config], stdout=log, stderr=subprocess.STDOUT)
        wait.until(lambda d: d.execute_script("return document.documentElement.getAttribute('data-bridge')") == "live")
        notice = driver.find_element(By.ID, "standby")
        wait.until(lambda d: notice.is_displayed())
        assert notice.text.startswith("This instance is the standby of its group"), notice.text
        wait.until(lambda d: "online" in row("hall-1").text and "online" in row("hall-2").text)
        wait.until(lambda d: all(not b.is_enabled() for b in d.find_elements(By.CSS_SELECTOR, "[data-device] button")))
        assert driver.find_elements(By.CSS_SELECTOR, "[data-device] button")
        # The page checks /readyz every 5 s: b is named within two checks.
        WebDriverWait(driver, 12).until(lambda d: d.find_element(By.ID, "standby-active").is_displayed())
        assert "The active instance is b: its page." in notice.text, notice.text
        link = driver.find_element(By.ID, "standby-link")
        assert link.get_attribute("href") == "http://bridge-b.plant.example:8080/", link.get_attribute("href")
        if SHOT:
            driver.save_screenshot(SHOT.replace(".png", "-standby.png"))
        beating.set()
        beats.stdin.close()
        beats.wait(5)
        broker.terminate()
        broker.wait(5)
        print("status page: all good")
    except Exception:
        log.seek(0)
        sys.stderr.write("bridge log:\n" + log.read())
        if driver:
            for r in driver.find_elements(By.CSS_SELECTOR, "[data-device]"):
                sys.stderr.write("row: " + r.text.replace("\n", " | ") + "\n")
        raise
    finally:
        if driver:
            driver.quit()
        bridge.terminate()
        bridge.wait(10)
        for p in [two, one] + others:
            if p.poll() is None:
                p.kill()
                p.wait(5)


if __name__ == "__main__":
    main()
