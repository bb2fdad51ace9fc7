#!/usr/bin/env python3
"""The dashboard of `orvex serve --http`, against orvex-sim.

Usage: dashboard_test.py ORVEX ORVEX_SIM [SCREENSHOT_DIR]

The API's security rules are checked with plain HTTP requests; the page is
driven in headless Chromium (python3-selenium with chromium-driver), which is
skipped with a reason where Chromium cannot start. Everything runs inside a
private network namespace (the sharing server that serve starts announces
itself by broadcast); without one, the whole test is skipped.
"""
import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tool_support  # noqa: E402
from tool_support import IN_NETNS, Sim  # noqa: E402

SHOTS = sys.argv[3] if len(sys.argv) > 3 else tempfile.gettempdir()
PORT_CMD, ENABLED, LED_CMD, LED = 37, 5, 3, 4  # port[i].enabled and system.led on the wire


class Served:
    """orvex serve over one simulated module, with the dashboard on a free loopback port."""

    def __init__(self, sim):
        self.proc = subprocess.Popen([tool_support.ORVEX, "serve", *sim.tcp, "--http", "127.0.0.1:0"],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for _ in range(5):
            line = self.proc.stdout.readline()
            m = re.match(r"dashboard at http://([0-9.]+):(\d+)/", line)
            if m:
                self.host, self.port = m.group(1), int(m.group(2))
                break
        else:
            raise RuntimeError("serve printed no dashboard address: " + self.proc.stderr.read())
        self.url = "http://%s:%d/" % (self.host, self.port)
        page = self.request("GET", "/")[1]
        self.token = re.search(r'name="orvex-token" content="([0-9a-f]+)"', page).group(1)

    def request(self, method, path, body=None, headers=None, host=None):
        c = http.client.HTTPConnection(self.host, self.port, timeout=10)
        h = {"Host": host or "%s:%d" % (self.host, self.port)}
        h.update(headers or {})
        c.request(method, path, body=body, headers=h)
        r = c.getresponse()
        data = r.read().decode("utf-8", "replace")
        c.close()
        return r.status, data

    def post(self, path, body, token=True, headers=None):
        h = {"Content-Type": "application/json"}
        if token:
            h["X-Orvex-Token"] = self.token
        h.update(headers or {})
        return self.request("POST", path, body if isinstance(body, str) else json.dumps(body), h)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()
        self.proc.stderr.close()


@unittest.skipUnless(IN_NETNS, "needs a private network namespace (unshare -rn): serve's sharing server broadcasts")
class Api(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Sim()
        cls.served = Served(cls.sim)
        cls.base = "/api/modules/" + cls.sim.hub

    @classmethod
    def tearDownClass(cls):
        cls.served.stop()
        cls.sim.stop()

    def enabled3(self):
        return self.sim.command("get 2 %d %d 3" % (PORT_CMD, ENABLED))

    def test_module_list_and_entities(self):
        status, body = self.served.request("GET", "/api/modules")
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)[0]["serial"], self.sim.hub)
        status, body = self.served.request("GET", self.base)
        entities = {e["class"]: e for e in json.loads(body)["entities"]}
        self.assertEqual(entities["port"]["count"], 8)
        self.assertIn("enabled", [o["name"] for o in entities["port"]["options"]])

    def test_a_valid_set_reaches_the_module(self):
        for value in (0, 1):
            status, body = self.served.post(self.base + "/set", {"path": "port[3].enabled", "value": value})
            self.assertEqual(status, 200, body)
            self.assertEqual(self.enabled3(), "ok %d" % value)

    def test_changes_without_the_token_or_from_elsewhere_are_refused(self):
        before = self.enabled3()
        change = {"path": "port[3].enabled", "value": 0 if before == "ok 1" else 1}
        cases = [
            ("no token", dict(token=False)),
            ("wrong token", dict(token=False, headers={"X-Orvex-Token": "0" * 32})),
            ("other origin", dict(headers={"Origin": "http://evil.example"})),
        ]
        for name, kw in cases:
            with self.subTest(name):
                status, _ = self.served.post(self.base + "/set", change, **kw)
                self.assertEqual(status, 403)
        status, _ = self.served.request("POST", self.base + "/set", json.dumps(change),
                                        {"X-Orvex-Token": self.served.token}, host="evil.example:%d" % self.served.port)
        self.assertEqual(status, 403)
        self.assertEqual(self.enabled3(), before)

    def test_reads_under_another_host_name_are_refused(self):
        # A rebinding site reaches 127.0.0.1 under its own name: nothing is answered, not even the page.
        for path in ("/", "/api/modules"):
            status, _ = self.served.request("GET", path, host="evil.example:%d" % self.served.port)
            self.assertEqual(status, 403)
        status, _ = self.served.request("GET", "/api/modules", host="localhost:%d" % self.served.port)
        self.assertEqual(status, 200)

    def test_malformed_input_gets_a_clear_error_and_changes_nothing(self):
        before = self.enabled3()
        cases = [
            "not json",
            "[1, 2]",
            {"value": 1},
            {"path": 7, "value": 1},
            {"path": "port[3].nothing", "value": 1},
            {"path": "nothing.enabled", "value": 1},
            {"path": "port[99].enabled", "value": 1},
            {"path": "port[3].enabled", "value": "1"},
            {"path": "port[3].enabled", "value": 256},
            {"path": "port[3].enabled", "value": -1},
            {"path": "port[3].enabled", "value": 1.5},
            {"path": "port[3].vbusVoltage", "value": 1},  # read-only
        ]
        for body in cases:
            with self.subTest(body=body):
                status, answer = self.served.post(self.base + "/set", body)
                self.assertEqual(status, 400, answer)
                self.assertIn("description", json.loads(answer)["error"])
        self.assertEqual(self.enabled3(), before)
        status, _ = self.served.post("/api/modules/12345678/set", {"path": "port[3].enabled", "value": 1})
        self.assertEqual(status, 404)

    def test_a_refused_value_answers_the_module_error(self):
        status, body = self.served.post(self.base + "/set", {"path": "system.led", "value": 5})
        self.assertEqual(status, 409)
        self.assertEqual(json.loads(body)["error"]["name"], "aErrRange")

    def test_only_the_pages_own_files_are_served(self):
        for path in ("/../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd", "/app.js/../../../etc/passwd",
                     "/index.html", "/dashboard/app.js", "/etc/passwd"):
            with self.subTest(path=path):
                status, body = self.served.request("GET", path)
                self.assertEqual(status, 404)
                self.assertNotIn("root:", body)
        for path in ("/", "/app.js", "/style.css", "/chart.js"):
            self.assertEqual(self.served.request("GET", path)[0], 200, path)

    def test_streamed_samples_and_power_delivery_records(self):
        status, body = self.served.post(self.base + "/stream", {"path": "port[0].vbusCurrent", "enable": True})
        self.assertEqual(status, 200, body)
        deadline = time.time() + 10
        samples = []
        while time.time() < deadline and not samples:
            time.sleep(0.2)
            samples = json.loads(self.served.request("GET", self.base + "/samples?since=0")[1])
            samples = samples.get("port.vbusCurrent", {}).get("samples", [])
        self.assertTrue(samples)
        self.assertEqual(self.served.post(self.base + "/stream", {"path": "port[0].vbusCurrent", "enable": "yes"})[0],
                         400)


    def test_the_meter_behind_the_hub_is_listed_and_served(self):
        # Fault: only the module at the link's own address was served; the meter at address 4 behind the hub was
        # neither in the list nor reachable (404).
        modules = {m["serial"]: m for m in json.loads(self.served.request("GET", "/api/modules")[1])}
        self.assertIn(self.sim.meter, modules)
        meter = modules[self.sim.meter]
        self.assertEqual((meter["model"], meter["address"], meter["behind"], meter["status"], meter["served"]),
                         ("PdMeter3", 4, self.sim.hub, "connected", True))
        self.assertEqual(modules[self.sim.hub]["address"], 2)
        status, body = self.served.request("GET", "/api/modules/" + self.sim.meter)
        self.assertEqual(status, 200, body)
        entities = {e["class"]: e for e in json.loads(body)["entities"]}
        self.assertEqual(entities["powerDelivery"]["count"], 2)
        rows = json.loads(self.served.request("GET", "/api/modules/%s/values?entity=system" % self.sim.meter)[1])
        serial = [r for r in rows if r["option"] == "serialNumber"][0]
        self.assertEqual(serial["value"], int(self.sim.meter, 16))  # the meter answers, not the hub

    def test_values_carry_their_unit_and_stay_exact_integers(self):
        # Fault: values reached the page as raw integers without a unit (5012000 for 5.012 V).
        rows = json.loads(self.served.request("GET", self.base + "/values?entity=port&index=3")[1])
        by = {r["option"]: r for r in rows}
        cases = [("vbusVoltage", 5012000, "5.012 V", "V"), ("vbusCurrent", 152000, "152 mA", "A"),
                 ("currentLimit", 2000000, "2 A", "A")]
        for option, raw, text, unit in cases:
            with self.subTest(option=option):
                self.assertEqual((by[option]["value"], by[option]["text"], by[option]["unit"]), (raw, text, unit))
        status, body = self.served.request("GET", self.base)
        port = [e for e in json.loads(body)["entities"] if e["class"] == "port"][0]
        unit = [o for o in port["options"] if o["name"] == "vbusVoltage"][0]["unit"]
        self.assertEqual((unit["symbol"], unit["exponent"]), ("V", -6))

    def test_measured_values_read_rounded_on_the_page_and_stay_exact_in_text(self):
        # Fault: the page showed a drifting temperature with every digit of its exact value ("34.290706 °C").
        rows = json.loads(self.served.request("GET", self.base + "/values?entity=system&index=0")[1])
        t = {r["option"]: r for r in rows}["temperature"]
        self.assertRegex(t["reading"], r"^\d+(\.\d{1,2})? \u00b0C$")
        self.assertAlmostEqual(float(t["reading"].split()[0]), t["scaled"], delta=0.01)
        self.assertEqual(float(t["text"].split()[0]), t["scaled"])  # the exact value stays in "text"

    def test_the_port_overview_has_switch_volts_amps_watts_and_limit(self):
        status, body = self.served.request("GET", self.base + "/ports")
        self.assertEqual(status, 200, body)
        data = json.loads(body)
        self.assertEqual(data["status"], "connected")
        self.assertEqual([p["port"] for p in data["ports"]], list(range(8)))
        p = data["ports"][3]
        self.assertEqual((p["vbusVoltage"]["text"], p["vbusCurrent"]["text"], p["currentLimit"]["text"]),
                         ("5.012 V", "152 mA", "2 A"))
        self.assertAlmostEqual(p["power"]["scaled"], 5.012 * 0.152, places=9)
        self.assertTrue(p["power"]["text"].endswith("W"), p["power"])
        self.assertIn(p["enabled"]["value"], (0, 1))
        status, body = self.served.request("GET", "/api/modules/%s/ports" % self.sim.meter)
        self.assertEqual([q["port"] for q in json.loads(body)["ports"]], [0, 1])

    def test_power_delivery_records_are_decoded_with_times_in_seconds(self):
        # Fault: records showed the module's raw timestamp and the payload in hex only.
        meter = "/api/modules/" + self.sim.meter
        status, body = self.served.post(meter + "/pdlog", {"enable": True, "channel": 0})
        self.assertEqual(status, 200, body)
        try:
            deadline = time.time() + 15
            records = []
            while time.time() < deadline and not any(r.get("objects") for r in records):
                time.sleep(0.3)
                records += json.loads(self.served.request("GET", meter + "/pdlog?since=%d" % len(records))[1])["records"]
            decoded = [r for r in records if r.get("objects")]
            self.assertTrue(decoded, records[:5])
            self.assertEqual(records[0]["time"], 0)
            self.assertTrue(all(0 <= r["time"] < 600 for r in records), [r["time"] for r in records])
            self.assertTrue(any(re.search(r"\d V", o["text"]) for r in decoded for o in r["objects"]), decoded[:3])
        finally:
            self.served.post(meter + "/pdlog", {"enable": False})

    def test_a_refused_start_leaves_the_running_power_delivery_log_alone(self):
        # Fault: a start with a wrong channel stopped the log that was running (and reset its clock) before it
        # was refused with 400.
        meter = "/api/modules/" + self.sim.meter
        status, body = self.served.post(meter + "/pdlog", {"enable": True, "channel": 0})
        self.assertEqual(status, 200, body)
        try:
            for refused in ({"enable": True}, {"enable": True, "channel": 32}, {"enable": True, "channel": -1},
                            {"enable": True, "channel": "0"}):
                with self.subTest(body=refused):
                    status, body = self.served.post(meter + "/pdlog", refused)
                    self.assertEqual(status, 400, body)
                    self.assertIn("channel", json.loads(body)["error"]["description"])
                    self.assertTrue(json.loads(self.served.request("GET", meter + "/pdlog")[1])["active"])
        finally:
            self.served.post(meter + "/pdlog", {"enable": False})
        self.assertFalse(json.loads(self.served.request("GET", meter + "/pdlog")[1])["active"])

    def test_a_value_streamed_here_is_current_while_its_samples_come(self):
        # Fault: a value this dashboard streamed was marked stale whenever another read (the overview, the option
        # table, the metrics round) had taken the cache's last sample first: on the page a live stream's value
        # was greyed and struck through on every other refresh, its port's power a dash.
        path = "port[2].vbusCurrent"
        status, body = self.served.post(self.base + "/stream", {"path": path, "enable": True})
        self.assertEqual(status, 200, body)
        try:
            deadline = time.time() + 10
            while time.time() < deadline and not json.loads(self.served.request(
                    "GET", self.base + "/samples?since=0")[1]).get(path, {}).get("samples"):
                time.sleep(0.2)
            for _ in range(10):
                # Reads in quick pairs, so that the second of a pair finds the sample taken by the first.
                ports = json.loads(self.served.request("GET", self.base + "/ports")[1])["ports"]
                values = json.loads(self.served.request("GET", self.base + "/values?entity=port&index=2")[1])
                for cell in (ports[2]["vbusCurrent"], ports[2]["power"], [r for r in values if r["path"] == path][0]):
                    self.assertNotIn("stale", cell)
                    self.assertIn("text", cell)
        finally:
            self.served.post(self.base + "/stream", {"path": path, "enable": False})

@unittest.skipUnless(IN_NETNS, "needs a private network namespace (unshare -rn): serve's sharing server broadcasts")
class NoRandomness(unittest.TestCase):
    """The page's token guards every change; one made without the kernel's randomness could be guessed."""

    @unittest.skipUnless(os.environ.get("ORVEX_NO_RANDOM"), "no preload without randomness was built")
    def test_without_randomness_the_dashboard_does_not_start(self):
        sim = Sim()
        try:
            env = {k: v for k, v in os.environ.items() if k != "ORVEX_TARGET"}
            # A sanitizer's runtime must come first; the preload comes after it.
            env["LD_PRELOAD"] = os.environ["ORVEX_NO_RANDOM"]
            env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
            r = tool_support.orvex("serve", *sim.tcp, "--http", "127.0.0.1:0", env=env, timeout=60)
            self.assertEqual(r.returncode, 3, r.stdout + r.stderr)
            self.assertIn("no random bytes", r.stderr)
            self.assertNotIn("dashboard at", r.stdout)
        finally:
            sim.stop()


class SlowClients(unittest.TestCase):
    """Fault: the dashboard served every connection from a fixed pool of max(8, cores - 1) threads, so 14 clients
    that trickled a request a byte at a time froze it (every request timed out while they trickled), and 40 idle
    connections stalled it for seconds. Here idle and trickling connections stay open while the page's API and a
    sharing client are used."""

    IDLE = 40
    TRICKLING = max(14, (os.cpu_count() or 1) + 1)  # more than such a pool has threads, whatever the machine

    def test_the_api_and_sharing_clients_answer_past_idle_and_trickling_connections(self):
        sim = Sim()
        served = Served(sim)
        stop = threading.Event()
        sockets = []
        try:
            for _ in range(self.IDLE):
                sockets.append(socket.create_connection((served.host, served.port), timeout=10))
            trickling = [socket.create_connection((served.host, served.port), timeout=10)
                         for _ in range(self.TRICKLING)]
            sockets += trickling

            def trickle():
                # A request line, then one header byte at a time, well inside any read time-out; never finished.
                for s in trickling:
                    s.sendall(b"GET /api/modules HTTP/1.1\r\nX-Slow: ")
                while not stop.wait(0.5):
                    for s in trickling:
                        try:
                            s.sendall(b"a")
                        except OSError:
                            pass  # a server that closes a slow client is fine too

            t = threading.Thread(target=trickle)
            t.start()
            try:
                time.sleep(1)  # every slow connection has reached the server and sent something
                # http.client's time-out (10 s) bounds each request: a frozen dashboard fails here.
                base = "/api/modules/" + sim.hub
                cases = [("/api/modules", sim.hub), (base, '"port"'), (base + "/values?entity=port&index=3",
                                                                        "port[3].enabled")]
                for path, expected in cases:
                    with self.subTest(path=path):
                        status, body = served.request("GET", path)
                        self.assertEqual(status, 200, body)
                        self.assertIn(expected, body)
                # A program that reaches the module through serve's sharing server still gets its answer.
                r = subprocess.run([tool_support.ORVEX, "get", sim.hub, "system.serialNumber"], capture_output=True,
                                   text=True, timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(int(r.stdout.strip()), int(sim.hub, 16))
                status, _ = served.request("GET", "/api/modules")
                self.assertEqual(status, 200)
            finally:
                stop.set()
                t.join()
        finally:
            for s in sockets:
                s.close()
            served.stop()
            sim.stop()


def chrome():
    """A headless Chromium driven by selenium, or the reason there is none."""
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        return None, "python3-selenium is not installed"
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    driver = shutil.which("chromedriver")
    if not browser or not driver:
        return None, "chromium or chromedriver is not installed"
    opts = webdriver.ChromeOptions()
    opts.binary_location = browser
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--window-size=1200,1600",
                 "--user-data-dir=" + tempfile.mkdtemp(prefix="orvex-chromium-")):
        opts.add_argument(flag)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        opts.add_argument("--no-sandbox")  # Chromium refuses to start as root otherwise
    try:
        return webdriver.Chrome(service=Service(driver), options=opts), None
    except Exception as e:  # noqa: BLE001 - any start failure means: no browser here
        return None, "chromium cannot start here: %s" % str(e).splitlines()[0]


@unittest.skipUnless(IN_NETNS, "needs a private network namespace (unshare -rn): serve's sharing server broadcasts")
class Page(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.driver, why = chrome()
        if not cls.driver:
            raise unittest.SkipTest(why)
        cls.sim = Sim()
        cls.served = Served(cls.sim)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.served.stop()
        cls.sim.stop()

    def wait(self, what, seconds=15):
        deadline = time.time() + seconds
        while time.time() < deadline:
            result = what()
            if result:
                return result
            time.sleep(0.1)
        self.fail("timed out waiting")

    def open(self, page=""):
        """A fresh page (nothing left over from an earlier test's plot or log)."""
        self.driver.get("about:blank")
        self.driver.get(self.served.url + page)

    def shot(self, name, whole=True):
        # The whole page, as tall as it is, so that the plot and the log below the fold are seen too; or the
        # window as a user first sees it.
        d = self.driver
        if not whole:
            d.execute_script("window.scrollTo(0, 0)")
            d.save_screenshot(os.path.join(SHOTS, "dashboard-%s.png" % name))
            return
        size = d.get_window_size()
        height = d.execute_script("return document.documentElement.scrollHeight")
        d.set_window_size(size["width"], max(size["height"], min(height + 120, 6000)))
        d.execute_script("window.scrollTo(0, 0)")
        d.save_screenshot(os.path.join(SHOTS, "dashboard-%s.png" % name))
        d.set_window_size(size["width"], size["height"])

    def test_the_page_lists_sets_plots_and_shows_refusals(self):
        from selenium.webdriver.common.by import By
        d = self.driver
        d.get(self.served.url)
        row = self.wait(lambda: d.find_elements(By.CSS_SELECTOR, '#modules tr[data-serial="%s"]' % self.sim.hub))
        self.assertIn("HubTwoByFour", row[0].text)
        self.shot("modules")

        d.get(self.served.url + "#module/" + self.sim.hub)
        self.wait(lambda: d.find_elements(By.CSS_SELECTOR, 'button[data-entity="port[3]"]'))[0].click()
        field = self.wait(lambda: d.find_elements(By.CSS_SELECTOR, 'input[data-path="port[3].enabled"]'))[0]
        field.send_keys("0")
        d.find_element(By.CSS_SELECTOR, 'button[data-path="port[3].enabled"]').click()
        self.wait(lambda: self.sim.command("get 2 %d %d 3" % (PORT_CMD, ENABLED)) == "ok 0")

        # A value the page's own check refuses never leaves it; one the module refuses shows its error.
        d.find_element(By.CSS_SELECTOR, 'button[data-entity="system[0]"]').click()
        led = self.wait(lambda: d.find_elements(By.CSS_SELECTOR, 'input[data-path="system.led"]'))[0]
        led.send_keys("300")
        d.find_element(By.CSS_SELECTOR, 'button[data-path="system.led"]').click()
        self.wait(lambda: "out of range" in d.find_element(By.ID, "error").text)
        led = d.find_element(By.CSS_SELECTOR, 'input[data-path="system.led"]')
        led.clear()
        led.send_keys("5")
        d.find_element(By.CSS_SELECTOR, 'button[data-path="system.led"]').click()
        self.wait(lambda: "aErrRange" in d.find_element(By.ID, "error").text)
        self.assertEqual(self.sim.command("get 2 %d %d 0" % (LED_CMD, LED)), "ok 1")
        self.shot("refused")

        d.find_element(By.ID, "plot-path").send_keys("port[0].vbusCurrent")
        d.find_element(By.ID, "plot-add").click()
        points = self.wait(lambda: d.execute_script(
            "const c = Chart.getChart(document.getElementById('plot'));"
            "return c && c.data.datasets.length ? c.data.datasets[0].data.length : 0;"))
        self.assertGreater(points, 0)
        self.shot("plot")

    def test_the_hub_panel_switches_a_port_and_shows_values_with_units(self):
        # Fault: a hub's page was a register table: no port overview, raw integers without units.
        from selenium.webdriver.common.by import By
        d = self.driver
        self.open("#module/" + self.sim.hub)
        row = self.wait(lambda: d.find_elements(By.CSS_SELECTOR, '#overview tr[data-port="3"]'))[0]
        self.wait(lambda: row.find_element(By.CSS_SELECTOR, "button.switch").text in ("on", "off"))
        self.assertEqual(self.wait(lambda: row.find_elements(By.TAG_NAME, "td")[2].text), "5.012 V")
        self.assertEqual(row.find_elements(By.TAG_NAME, "td")[3].text, "152 mA")
        self.assertEqual(row.find_elements(By.TAG_NAME, "td")[5].text, "2 A")
        self.assertRegex(row.find_elements(By.TAG_NAME, "td")[4].text, r"^[0-9.]+ m?W$")
        self.assertEqual(len(d.find_elements(By.CSS_SELECTOR, "#overview tbody tr")), 8)
        for _ in range(2):
            before = self.sim.command("get 2 %d %d 3" % (PORT_CMD, ENABLED))
            want = "ok 0" if before == "ok 1" else "ok 1"
            switch = row.find_element(By.CSS_SELECTOR, "button.switch")
            self.wait(lambda: switch.text == ("on" if before == "ok 1" else "off"))
            switch.click()
            self.wait(lambda: self.sim.command("get 2 %d %d 3" % (PORT_CMD, ENABLED)) == want)
            self.wait(lambda: switch.text == ("on" if want == "ok 1" else "off"))
        self.shot("hub-panel", whole=False)

    def test_unanswered_options_are_hidden_and_stored_state_changes_ask_first(self):
        from selenium.webdriver.common.by import By
        d = self.driver
        self.open("#module/" + self.sim.hub)
        self.wait(lambda: d.find_elements(By.CSS_SELECTOR, 'button[data-entity="port[0]"]'))[0].click()
        self.wait(lambda: d.find_elements(By.CSS_SELECTOR, '#values tr[data-option="vbusVoltage"] td.value')
                  and d.find_element(By.CSS_SELECTOR, '#values tr[data-option="vbusVoltage"] td.value').text)
        rows = lambda: d.find_elements(By.CSS_SELECTOR, "#values tbody tr")  # noqa: E731
        visible = lambda: [r for r in rows() if r.is_displayed()]  # noqa: E731
        self.wait(lambda: "hidden" in d.find_element(By.ID, "hidden-count").text)
        shown = len(visible())
        self.assertFalse([r.text for r in visible() if "aErrInvalidOption" in r.text])
        d.find_element(By.ID, "show-all").click()
        self.wait(lambda: len(visible()) > shown)
        self.assertTrue([r.text for r in visible() if "aErrInvalidOption" in r.text])
        d.find_element(By.ID, "show-all").click()
        self.wait(lambda: len(visible()) == shown)

        # A reset asks first; declined, nothing is sent. A save, accepted, is.
        d.execute_script("window.posts = []; const f = window.fetch; window.fetch = (u, i) => {"
                         " if (i && i.method === 'POST') window.posts.push(i.body); return f(u, i); };")
        d.find_element(By.CSS_SELECTOR, 'button[data-entity="system[0]"]').click()
        run = self.wait(lambda: d.find_elements(By.CSS_SELECTOR, 'button[data-path="system.reset"]'))[0]
        run.click()
        alert = self.wait(self.alert)
        self.assertIn("system.reset", alert.text)
        alert.dismiss()
        self.wait(lambda: "not sent" in d.find_element(By.ID, "status").text)
        self.assertEqual(d.execute_script("return window.posts"), [])
        d.find_element(By.CSS_SELECTOR, 'button[data-path="system.save"]').click()
        self.wait(self.alert).accept()
        self.wait(lambda: "system.save set" in d.find_element(By.ID, "status").text)
        self.assertEqual([json.loads(b)["path"] for b in d.execute_script("return window.posts")], ["system.save"])

    def alert(self):
        from selenium.common.exceptions import NoAlertPresentException
        try:
            return self.driver.switch_to.alert
        except NoAlertPresentException:
            return None

    def test_the_meter_behind_the_hub_is_in_the_list_and_has_its_page(self):
        from selenium.webdriver.common.by import By
        d = self.driver
        self.open()
        row = self.wait(lambda: d.find_elements(By.CSS_SELECTOR, '#modules tr[data-serial="%s"]' % self.sim.meter))[0]
        self.assertIn("PdMeter3", row.text)
        self.assertIn("behind " + self.sim.hub, row.text)
        self.assertIn("connected", row.text)
        d.get(self.served.url + "#module/" + self.sim.meter)
        self.wait(lambda: "PdMeter3" in d.find_element(By.ID, "module-title").text)
        vbus = self.wait(lambda: d.find_elements(By.CSS_SELECTOR, '#overview tr[data-port="0"]'))[0]
        self.assertEqual(self.wait(lambda: vbus.find_elements(By.TAG_NAME, "td")[2].text), "20.01 V")
        d.find_element(By.ID, "pd-start").click()
        self.wait(lambda: [r for r in d.find_elements(By.CSS_SELECTOR, "#pd tbody tr") if " V " in r.text])
        first = d.find_elements(By.CSS_SELECTOR, "#pd tbody tr")[0].find_elements(By.TAG_NAME, "td")[1].text
        self.assertEqual(first, "0.000")
        d.find_element(By.ID, "pd-stop").click()
        self.shot("meter")

    def test_voltage_and_current_are_plotted_on_axes_of_their_own(self):
        # Fault: every trace shared one axis of raw integers; a flat trace got an axis of its value +-1.
        from selenium.webdriver.common.by import By
        d = self.driver
        self.open("#module/" + self.sim.hub)
        self.wait(lambda: d.find_elements(By.CSS_SELECTOR, 'button[data-entity="port[0]"]'))
        for path in ("port[1].vbusVoltage", "port[1].vbusCurrent"):
            field = d.find_element(By.ID, "plot-path")
            field.clear()
            field.send_keys(path)
            d.find_element(By.ID, "plot-add").click()
            self.wait(lambda: d.execute_script(
                "return Chart.getChart(document.getElementById('plot')).data.datasets.length") >= 1)
        state = lambda: d.execute_script(  # noqa: E731
            "const c = Chart.getChart(document.getElementById('plot'));"
            "return c.data.datasets.map(s => [s.yAxisID, s.borderColor, s.data.length,"
            " c.scales[s.yAxisID] ? [c.scales[s.yAxisID].min, c.scales[s.yAxisID].max] : null]);")
        self.wait(lambda: len(state()) == 2 and all(s[2] > 2 and s[3] for s in state()))
        (vaxis, vcolour, _, vrange), (aaxis, acolour, _, arange) = state()
        self.assertNotEqual(vaxis, aaxis)
        self.assertNotEqual(vcolour, acolour)
        self.assertTrue(4.5 < vrange[0] < 5.012 < vrange[1] < 5.5, vrange)  # volts, not micro-volts, not +-1
        self.assertTrue(0 <= arange[0] < 0.152 < arange[1] < 0.2, arange)
        self.shot("plot-units")

    def test_a_slow_server_is_never_asked_the_same_question_twice_at_once(self):
        # Fault: the page polled on fixed intervals, so a server slower than a poller's period had several of the
        # same question out at once, each adding to its load (and two power-delivery polls out together appended
        # the same records twice). Here every answer comes 3 s late, more than any poller's period; once each
        # poller has had two answers, no question may have been out twice at the same time.
        from selenium.webdriver.common.by import By
        d = self.driver
        self.open("#module/" + self.sim.hub)
        self.wait(lambda: d.find_elements(By.CSS_SELECTOR, '#overview tr[data-port="0"]'))
        d.find_element(By.ID, "plot-path").send_keys("port[0].vbusCurrent")
        d.find_element(By.ID, "plot-add").click()
        self.wait(lambda: d.execute_script(
            "return Chart.getChart(document.getElementById('plot')).data.datasets.length"))
        d.execute_script("""
            window.out = {}; window.most = {}; window.answered = {};
            const f = window.fetch;
            window.fetch = async (url, init) => {
              const kind = String(url).replace(/\\?.*/, "").replace(/[0-9A-F]{8}/i, "M");
              out[kind] = (out[kind] || 0) + 1;
              most[kind] = Math.max(most[kind] || 0, out[kind]);
              try {
                await new Promise((r) => setTimeout(r, 3000));
                return await f(url, init);
              } finally {
                out[kind]--;
                answered[kind] = (answered[kind] || 0) + 1;
              }
            };""")
        polled = ["/api/modules", "/api/modules/M/ports", "/api/modules/M/values", "/api/modules/M/samples",
                  "/api/modules/M/pdlog"]
        self.wait(lambda: all(n >= 2 for n in d.execute_script(
            "return arguments[0].map((k) => window.answered[k] || 0)", polled)), seconds=90)
        most = d.execute_script("return window.most")
        self.assertEqual({k: most.get(k) for k in polled}, {k: 1 for k in polled})

    def test_a_question_never_answered_is_given_up_and_asked_again(self):
        # Fault: a poller asks again only once its last question ended, and a fetch waits for ever by itself: one
        # answer lost on the way (here: the first module-list question is never answered) stopped that poller for
        # good, the module list frozen.
        from selenium.webdriver.common.by import By
        d = self.driver
        self.open()
        self.wait(lambda: d.find_elements(By.CSS_SELECTOR, '#modules tr[data-serial="%s"]' % self.sim.hub))
        d.execute_script("""
            window.lost = 0; window.listed = 0;
            const f = window.fetch;
            window.fetch = (url, init) => {
              if (String(url) !== "/api/modules") return f(url, init);
              if (window.lost++ === 0) {
                return new Promise((_, reject) => init && init.signal && init.signal.addEventListener("abort",
                    () => reject(new DOMException("given up", "AbortError"))));
              }
              return f(url, init).then((r) => { window.listed++; return r; });
            };""")
        self.wait(lambda: d.execute_script("return window.listed") >= 1, seconds=90)
        self.assertIn("HubTwoByFour", d.find_element(By.ID, "modules").text)

    def test_enter_sets_and_streams_and_the_tab_and_fields_say_what_they_are(self):
        # Fault: Enter in a field did nothing (only the button beside it sent), a code option's field did not say
        # which codes it takes, every tab was called "Orvex dashboard", port 0's trace was "port.vbusVoltage"
        # beside "port[5].vbusVoltage", and a refusal was shown below the option table, out of sight from the
        # plot and the log.
        from selenium.webdriver.common.by import By
        from selenium.webdriver.common.keys import Keys
        d = self.driver
        self.open("#module/" + self.sim.hub)
        self.wait(lambda: d.find_elements(By.CSS_SELECTOR, 'button[data-entity="port[0]"]'))
        self.assertEqual(d.title, "HubTwoByFour %s · Orvex" % self.sim.hub)
        d.find_element(By.CSS_SELECTOR, 'button[data-entity="port[5]"]').click()
        field = self.wait(lambda: d.find_elements(By.CSS_SELECTOR, 'input[data-path="port[5].enabled"]'))[0]
        self.assertEqual(field.get_attribute("placeholder"), "0 disabled, 1 enabled")
        want = "ok 0" if self.sim.command("get 2 %d %d 5" % (PORT_CMD, ENABLED)) == "ok 1" else "ok 1"
        field.send_keys(want[-1] + Keys.ENTER)
        self.wait(lambda: self.sim.command("get 2 %d %d 5" % (PORT_CMD, ENABLED)) == want)
        # A legend names the port of each trace, port 0's too (the server spells it without its index).
        for path in ("port[5].vbusVoltage", "port[0].vbusVoltage"):
            d.find_element(By.ID, "plot-path").clear()
            d.find_element(By.ID, "plot-path").send_keys(path + Keys.ENTER)
        labels = lambda: d.execute_script(  # noqa: E731
            "return Chart.getChart(document.getElementById('plot')).data.datasets.map((s) => s.label)")
        self.wait(lambda: len(labels()) == 2)
        self.assertEqual(sorted(labels()), ["port[0].vbusVoltage (V)", "port[5].vbusVoltage (V)"])
        d.find_element(By.ID, "plot-path").clear()
        d.find_element(By.ID, "plot-path").send_keys("port[5].nothing" + Keys.ENTER)
        error = self.wait(lambda: d.find_element(By.ID, "error").text and d.find_element(By.ID, "error"))
        self.assertIn("port[5].nothing", error.text)
        self.assertTrue(d.execute_script(  # in view while the plot is, wherever the page is scrolled to
            "const r = arguments[0].getBoundingClientRect(); return r.top >= 0 && r.bottom <= innerHeight;", error))
        d.execute_script("location.hash = ''")  # back to the module list
        self.wait(lambda: d.title == "Orvex dashboard")


@unittest.skipUnless(IN_NETNS, "needs a private network namespace (unshare -rn): serve's sharing server broadcasts")
class Dropped(unittest.TestCase):
    """Fault: a served module whose link dropped kept its row and its last values as if current."""

    def test_a_module_that_drops_shows_as_disconnected(self):
        sim = Sim()
        served = Served(sim)
        try:
            def statuses():
                return {m["serial"]: m["status"] for m in json.loads(served.request("GET", "/api/modules")[1])}

            deadline = time.time() + 15
            while time.time() < deadline and set(statuses().values()) != {"connected"}:
                time.sleep(0.2)
            self.assertEqual(statuses(), {sim.hub: "connected", sim.meter: "connected"})
            self.assertEqual(sim.command("unplug"), "ok")
            deadline = time.time() + 20
            while time.time() < deadline and set(statuses().values()) != {"disconnected"}:
                time.sleep(0.2)
            self.assertEqual(statuses(), {sim.hub: "disconnected", sim.meter: "disconnected"})
            ports = json.loads(served.request("GET", "/api/modules/%s/ports" % sim.hub)[1])
            self.assertEqual(ports["status"], "disconnected")
            self.assertFalse([p for p in ports["ports"] if "text" in p.get("vbusVoltage", {})])  # nothing stale
            listed = tool_support.orvex("list", "--json", timeout=60)
            hub = [json.loads(line) for line in listed.stdout.splitlines() if sim.hub in line]
            self.assertTrue(hub, listed.stdout + listed.stderr)
            self.assertEqual({h["status"] for h in hub if h["transport"] == "shared"}, {"disconnected"})

            self.assertEqual(sim.command("plug"), "ok")
            deadline = time.time() + 30
            while time.time() < deadline and set(statuses().values()) != {"connected"}:
                time.sleep(0.5)
            self.assertEqual(statuses(), {sim.hub: "connected", sim.meter: "connected"})  # back by itself
            ports = json.loads(served.request("GET", "/api/modules/%s/ports" % sim.hub)[1])
            self.assertEqual(ports["ports"][0]["vbusVoltage"]["text"], "5.012 V")
        finally:
            served.stop()
            sim.stop()

    def test_pages_opening_modules_at_once_all_get_their_whole_entity_lists(self):
        # Fault: the module's reply to "how many entities of this class" names only the kind of question, and a
        # link's replies are not told apart by module, so pages that opened the hub and the meter behind it at
        # once (with the metrics' first round asking the same) took each other's replies: entities went missing
        # or the hub was given the meter's two ports, and such a list was kept for every later page.
        sim = Sim()
        served = Served(sim)
        try:
            expected = {sim.hub: {"system": 1, "port": 8, "timer": 8, "powerDelivery": None},
                        sim.meter: {"system": 1, "port": 2, "timer": None, "powerDelivery": 2}}
            asked = [sim.hub, sim.meter] * 4
            answers = [None] * len(asked)

            def ask(i):
                status, body = served.request("GET", "/api/modules/" + asked[i])
                answers[i] = (status, {e["class"]: e["count"] for e in json.loads(body)["entities"]})

            threads = [threading.Thread(target=ask, args=(i,)) for i in range(len(asked))]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            asked += [sim.hub, sim.meter]  # and the lists kept for the pages after them
            answers += [None, None]
            ask(len(asked) - 2)
            ask(len(asked) - 1)
            for serial, (status, entities) in zip(asked, answers):
                with self.subTest(serial=serial):
                    self.assertEqual(status, 200)
                    self.assertEqual({k: entities.get(k) for k in expected[serial]}, expected[serial])
        finally:
            served.stop()
            sim.stop()

    def test_a_module_page_asked_while_the_module_is_silent_answers_and_fills_in_later(self):
        # Fault: the module's entities were asked one class at a time even while it did not answer, so its page's
        # request waited out some thirty time-outs (past http.client's 10 s here), and the empty list was kept:
        # once the module answered again its page still had no entities until serve restarted.
        sim = Sim()
        served = Served(sim)
        try:
            def statuses():
                return set(m["status"] for m in json.loads(served.request("GET", "/api/modules")[1]))

            def entities():
                status, body = served.request("GET", "/api/modules/" + sim.hub)
                self.assertEqual(status, 200, body)
                return json.loads(body)

            deadline = time.time() + 15
            while time.time() < deadline and statuses() != {"connected"}:
                time.sleep(0.2)
            self.assertEqual(sim.command("unplug"), "ok")
            deadline = time.time() + 20
            while time.time() < deadline and statuses() != {"disconnected"}:
                time.sleep(0.2)
            self.assertEqual(statuses(), {"disconnected"})
            silent = entities()
            self.assertEqual((silent["status"], silent["entities"]), ("disconnected", []))
            driver, _ = chrome()  # the page opened now, where a browser runs here, fills in by itself later
            if driver:
                driver.get(served.url + "#module/" + sim.hub)

            self.assertEqual(sim.command("plug"), "ok")
            deadline = time.time() + 30
            while time.time() < deadline and statuses() != {"connected"}:
                time.sleep(0.5)
            self.assertEqual(statuses(), {"connected"})
            back = {e["class"]: e["count"] for e in entities()["entities"]}
            self.assertEqual((back.get("system"), back.get("port")), (1, 8))
            if driver:
                from selenium.webdriver.common.by import By
                try:
                    deadline = time.time() + 60  # past the page's 20 s for an answer lost on the way

                    def filled_in():  # the entity list, and the port overview of its next refresh (every second)
                        return (driver.find_elements(By.CSS_SELECTOR, 'button[data-entity="port[3]"]') and
                                driver.find_elements(By.CSS_SELECTOR, '#overview tr[data-port="3"]'))

                    while time.time() < deadline and not filled_in():
                        time.sleep(0.2)
                    page = driver.execute_script(
                        "return [document.getElementById('module-title').textContent, !!state.opening,"
                        " state.module && state.module.entities.length, document.getElementById('status').textContent,"
                        " document.getElementById('error').textContent]")
                    self.assertTrue(driver.find_elements(By.CSS_SELECTOR, '#overview tr[data-port="3"]'), page)
                finally:
                    driver.quit()
        finally:
            served.stop()
            sim.stop()


if __name__ == "__main__":
    sys.exit(tool_support.main(
        __file__, lambda: int(not unittest.main(argv=[sys.argv[0], "-v"], exit=False).result.wasSuccessful())))
