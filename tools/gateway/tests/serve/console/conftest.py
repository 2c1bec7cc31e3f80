# The console's browser tests run against the real thing: a mosquitto broker, varnel-sim readers
# and varneld, each a process of the test's own on free loopback ports, stopped by its pid, and a
# headless Chromium driven through chromium-driver.
import json
import os
import re
import signal
import socket
import subprocess
import tempfile
import time
import types
import urllib.request
from pathlib import Path

import pytest
from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.chrome.service import Service

VARNELD = os.environ.get("VARNELD", "varneld")
VARNEL_SIM = os.environ.get("VARNEL_SIM", "varnel-sim")
MOSQUITTO = os.environ.get("MOSQUITTO", "/usr/sbin/mosquitto")
SCREENSHOTS = Path(os.environ.get("CONSOLE_SCREENSHOTS", tempfile.gettempdir()))

# An SGTIN-96 whose identity the page shows beside the EPC.
SGTIN = "3074257BF7194E4000001A85"


def wait_for(check, timeout, what):
    """Polls until check() is true; fails naming `what` after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            value = check()
        except StaleElementReferenceException:
            value = None  # the page redrew what check() was reading: look again
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"not within {timeout} s: {what}")
        time.sleep(0.05)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepting(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


class Child:
    def __init__(self, args, log):
        self.args = args
        self.log = log
        self.process = None
        self.start()

    def start(self):
        with open(self.log, "ab") as out:
            self.process = subprocess.Popen(self.args, stdout=out, stderr=subprocess.STDOUT)

    def stop(self, sig=signal.SIGTERM):
        if self.process and self.process.poll() is None:
            self.process.send_signal(sig)
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None


class Sim:
    def __init__(self, directory, name, tags=5, tag_file=None):
        self.port = free_port()
        args = [VARNEL_SIM, "--tcp", f"127.0.0.1:{self.port}", "--scan-time", "1", "--seed", "7"]
        args += ["--tag-file", tag_file] if tag_file else ["--tags", str(tags)]
        self.child = Child(args, directory / f"sim-{name}.log")
        wait_for(lambda: accepting(self.port), 10, f"varnel-sim {name} listens")

    def kill(self):
        self.child.stop(signal.SIGKILL)

    def start(self):
        self.child.start()
        wait_for(lambda: accepting(self.port), 10, "varnel-sim listens again")


def free_port_run(count):
    """The first of `count` consecutive free loopback ports, below the kernel's outgoing range."""
    for base in range(20000, 30000, count + 7):
        try:
            held = []
            for port in range(base, base + count):
                s = socket.socket()
                held.append(s)
                s.bind(("127.0.0.1", port))
            return base
        except OSError:
            continue
        finally:
            for s in held:
                s.close()
    raise RuntimeError(f"no {count} consecutive free ports")


class SimFleet:
    """One varnel-sim with `count` readers on consecutive ports."""

    def __init__(self, directory, count, tags=2):
        self.base = free_port_run(count)
        self.count = count
        args = [VARNEL_SIM, "--tcp", f"127.0.0.1:{self.base}", "--readers", str(count),
                "--scan-time", "1", "--seed", "11", "--tags", str(tags)]
        self.child = Child(args, directory / "sim-fleet.log")
        wait_for(lambda: accepting(self.base + count - 1), 20, "the fleet's varnel-sim listens")

    def port(self, index):
        return self.base + index

    def kill(self):
        self.child.stop(signal.SIGKILL)


class Gateway:
    """varneld with readers `sims` (name -> Sim), on an HTTP port of its choosing."""

    def __init__(self, directory, broker_port, sims, token=None, name="dock1"):
        self.directory = directory
        self.token = token
        config = directory / "varneld.toml"
        # Each gateway its own name: the name makes the MQTT client id, and two sessions under
        # one id on one broker take it from each other in turn.
        lines = [f'[gateway]\nname = "{name}"\n', f'[mqtt]\nurl = "mqtt://127.0.0.1:{broker_port}"\n',
                 '[http]\nlisten = "127.0.0.1:0"\n']
        if token:
            token_file = directory / "token"
            token_file.write_text(token + "\n")
            token_file.chmod(0o600)
            lines.append(f'token_file = "{token_file}"\n')
        lines.append(f'[queue]\npath = "{directory / "queue.db"}"\n')
        lines.append("[reconnect]\ninitial_ms = 100\nmax_ms = 400\n[inventory]\ninterval_ms = 50\n")
        for name, sim in sims.items():
            lines.append(f'[[reader]]\nname = "{name}"\nuri = "tcp://127.0.0.1:{sim.port}"\n')
        config.write_text("".join(lines))
        self.log = directory / "varneld.log"
        self.child = Child([VARNELD, "--config", str(config)], self.log)
        match = wait_for(lambda: re.search(r"http://127\.0\.0\.1:(\d+)", self.log.read_text()), 10,
                         "varneld listens")
        self.url = f"http://127.0.0.1:{match.group(1)}"

    def api(self, method, path, body=None):
        request = urllib.request.Request(self.url + path, method=method,
                                         data=None if body is None else json.dumps(body).encode())
        if body is not None:
            request.add_header("Content-Type", "application/json")
        if self.token:
            request.add_header("Authorization", "Bearer " + self.token)
        with urllib.request.urlopen(request, timeout=30) as response:
            return json.loads(response.read())

    def reader(self, name):
        return self.api("GET", f"/api/v1/readers/{name}")

    def stop(self):
        self.child.stop()


@pytest.fixture(scope="session")
def directory():
    with tempfile.TemporaryDirectory(prefix="varneld-console-") as path:
        yield Path(path)


@pytest.fixture(scope="session")
def broker(directory):
    port = free_port()
    config = directory / "mosquitto.conf"
    config.write_text(f"listener {port} 127.0.0.1\nallow_anonymous true\n")
    child = Child([MOSQUITTO, "-c", str(config)], directory / "mosquitto.log")
    wait_for(lambda: accepting(port), 10, "mosquitto listens")
    yield port
    child.stop()


@pytest.fixture(scope="session")
def sims(directory):
    tag_file = directory / "tags.json"
    tag_file.write_text(json.dumps({"tags": [{"kind": "gen2", "epc": SGTIN, "antenna": 1},
                                             {"kind": "gen2", "epc": "E2000017221101441890ABCD",
                                              "antenna": 2}]}))
    readers = {"door1": Sim(directory, "door1", tag_file=str(tag_file)),
               "door2": Sim(directory, "door2", tags=8),
               "dock3": Sim(directory, "dock3", tags=3)}
    yield readers
    for sim in readers.values():
        sim.kill()


@pytest.fixture(scope="session")
def gateway(directory, broker, sims):
    path = directory / "open"
    path.mkdir()
    running = Gateway(path, broker, sims)
    yield running
    running.stop()


@pytest.fixture(scope="session")
def fleet(directory, broker):
    """255 readers, as a site runs them: 250 answer, five (spread over the names) are down."""
    path = directory / "fleet"
    path.mkdir()
    sims = SimFleet(path, 250)
    readers = {f"dock-{i + 1:03}": types.SimpleNamespace(port=sims.port(i)) for i in range(250)}
    down = ["dock-040b", "dock-120b", "dock-200b", "dock-245b", "dock-250b"]
    closed = []  # bound, never listening: a connection there is refused
    for name in down:
        closed.append(socket.socket())
        closed[-1].bind(("127.0.0.1", 0))
        readers[name] = types.SimpleNamespace(port=closed[-1].getsockname()[1])
    running = Gateway(path, broker, readers, name="fleet")
    running.down = down
    yield running
    running.stop()
    sims.kill()
    for s in closed:
        s.close()


@pytest.fixture(scope="session")
def guarded(directory, broker):
    path = directory / "guarded"
    path.mkdir()
    sim = Sim(path, "gate1", tags=2)
    running = Gateway(path, broker, {"gate1": sim}, token="t0ken-" + os.urandom(12).hex(),
                      name="gate")
    yield running
    running.stop()
    sim.kill()


def make_browser(width, height):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--no-first-run", "--disable-extensions", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync", "--disable-default-apps",
                     "--no-pings", "--disable-domain-reliability",
                     "--disable-client-side-phishing-detection",
                     # No name resolves: the page and the browser reach loopback only.
                     "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                     f"--window-size={width},{height}"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(30)
    if width < 500:
        # Below the smallest window headless Chromium makes: a phone's viewport, emulated.
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                               {"width": width, "height": height, "deviceScaleFactor": 1,
                                "mobile": True})
    return driver


@pytest.fixture
def browser():
    driver = make_browser(1920, 1080)
    yield driver
    driver.quit()


@pytest.fixture
def screenshots():
    SCREENSHOTS.mkdir(parents=True, exist_ok=True)
    return SCREENSHOTS
