#!/usr/bin/env python3
"""The /metrics endpoint of `orvex serve --http` against Debian's Prometheus, with orvex-sim as the hub.

Usage: prometheus_test.py ORVEX ORVEX_SIM

promtool checks the answer's format, and a real Prometheus server on loopback scrapes it (twice at the
least: a value changed in the simulator between scrapes shows up) and answers a query for a port's
voltage. Like the dashboard's tests, everything runs inside a private network namespace (the sharing
server that serve starts announces itself by broadcast); without one, the tests are skipped.
Regression: serve had no /metrics, so a Prometheus server could not watch the modules at all.
"""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import tool_support  # noqa: E402
from tool_support import IN_NETNS, Sim  # noqa: E402

VOLTS3 = 'orvex_port_vbus_voltage_volts{module="HubTwoByFour",serial="%s",entity="port",index="3"}'


def wait_for(predicate, seconds=60.0, what="condition"):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        got = predicate()
        if got:
            return got
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def get(url, timeout=10):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.status, r.headers.get("Content-Type", ""), r.read().decode()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@unittest.skipUnless(IN_NETNS, "needs a private network namespace (unshare -rn): serve's sharing server broadcasts")
class Metrics(unittest.TestCase):
    def setUp(self):
        self.sim = Sim()
        self.addCleanup(self.sim.stop)
        self.serve = subprocess.Popen([tool_support.ORVEX, "serve", *self.sim.tcp, "--http", "127.0.0.1:0"],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(self._stop, self.serve)
        for _ in range(5):
            m = re.match(r"dashboard at (http://[0-9.]+:\d+)/", self.serve.stdout.readline())
            if m:
                self.base = m.group(1)
                break
        else:
            self.fail("serve printed no dashboard address")
        self.metrics = self.base + "/metrics"
        self.volts3 = VOLTS3 % self.sim.hub

    def _stop(self, proc):
        # serve ends in order on SIGTERM, its reading thread included (a sanitizer's report would fail it).
        proc.terminate()
        code = proc.wait(timeout=60)
        errors = proc.stderr.read()
        proc.stdout.close()
        proc.stderr.close()
        self.assertEqual(code, 0, errors[-3000:])

    def read_metrics(self):
        return wait_for(lambda: (lambda t: t if self.volts3 in t else None)(get(self.metrics)[2]),
                        what="a port voltage in /metrics")

    def test_promtool_accepts_the_answer_in_base_units_with_labels(self):
        text = self.read_metrics()
        status, ctype, _ = get(self.metrics)
        self.assertEqual(status, 200)
        self.assertTrue(ctype.startswith("text/plain; version=0.0.4"), ctype)
        r = subprocess.run(["promtool", "check", "metrics"], input=text, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True, timeout=60)
        self.assertEqual((r.returncode, r.stdout.strip()), (0, ""), text)
        lines = text.splitlines()
        # Volts, amperes and degrees Celsius as the simulated hub's values are (5.012 V, 152 mA, 34.5 degC).
        for sample in (self.volts3 + " 5.012",
                       self.volts3.replace("vbus_voltage_volts", "vbus_current_amperes") + " 0.152",
                       'orvex_system_temperature_celsius{module="HubTwoByFour",serial="%s",entity="system",index="0"} 34.5'
                       % self.sim.hub,
                       'orvex_system_input_voltage_volts{module="HubTwoByFour",serial="%s",entity="system",index="0"} 12.04'
                       % self.sim.hub,
                       'orvex_link_up{module="HubTwoByFour",serial="%s",entity="link",index="0"} 1' % self.sim.hub):
            self.assertIn(sample, lines)
        for family in ("orvex_port_vbus_voltage_volts", "orvex_reads_total", "orvex_read_errors_total"):
            self.assertIn("# HELP " + family + " ", text)
        self.assertIn("# TYPE orvex_reads_total counter", lines)
        self.assertIn("# TYPE orvex_port_vbus_voltage_volts gauge", lines)

    def test_a_scrape_does_not_wait_for_a_silent_module(self):
        self.read_metrics()
        # A module that answers nothing: each read now waits out its time-out, a round of them far longer
        # than the scrape's bound. A scrape still answers at once, from the last round.
        self.assertEqual(self.sim.command("silent on"), "ok")
        self.addCleanup(self.sim.command, "silent off")
        for _ in range(3):
            status, _, text = get(self.metrics, timeout=5)
            self.assertEqual(status, 200)
        status, _, page = get(self.base + "/", timeout=5)
        self.assertEqual(status, 200)

    def test_a_prometheus_server_scrapes_twice_and_answers_a_query(self):
        self.read_metrics()
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work, True)
        config = os.path.join(work, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                    "scrape_configs:\n  - job_name: orvex\n    static_configs:\n"
                    "      - targets: ['%s']\n" % urllib.parse.urlparse(self.base).netloc)
        port = free_port()
        server = subprocess.Popen(["prometheus", "--config.file=" + config, "--storage.tsdb.path=" + work + "/data",
                                   "--web.listen-address=127.0.0.1:%d" % port],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)

        def stop_server():
            server.terminate()
            server.wait(timeout=30)
            server.stderr.close()
        self.addCleanup(stop_server)
        api = "http://127.0.0.1:%d/api/v1/query?query=" % port

        def query(q):
            try:
                body = json.loads(get(api + urllib.parse.quote(q))[2])
            except OSError:
                return None  # not listening yet
            return body["data"]["result"] if body.get("status") == "success" else None

        first = wait_for(lambda: query('orvex_port_vbus_voltage_volts{index="3"}'), what="the first scrape")
        self.assertEqual(first[0]["metric"]["serial"], self.sim.hub)
        self.assertEqual(first[0]["metric"]["entity"], "port")
        self.assertEqual(float(first[0]["value"][1]), 5.012)
        # A new value at the simulated port reaches Prometheus with a later scrape.
        self.assertEqual(self.sim.command("set 2 37 1 3 4750000"), "ok")
        wait_for(lambda: (lambda r: r and float(r[0]["value"][1]) == 4.75)(
            query('orvex_port_vbus_voltage_volts{index="3"}')), what="the changed voltage")
        scrapes = query('count_over_time(up{job="orvex"}[5m])')
        self.assertGreaterEqual(float(scrapes[0]["value"][1]), 2)


if __name__ == "__main__":
    sys.exit(tool_support.main(
        __file__, lambda: int(not unittest.main(argv=[sys.argv[0], "-v"], exit=False).result.wasSuccessful())))
