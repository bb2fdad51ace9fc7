#!/usr/bin/env python3
"""orvex list and orvex serve on a link that carries more than its own module: a simulated hub with a
power-delivery meter behind it at address 4.

Usage: serve_test.py ORVEX ORVEX_SIM

serve starts a sharing server, which announces itself by broadcast: the tests run inside a private network
namespace, and are skipped where none can be made.
"""
import json
import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tool_support  # noqa: E402
from tool_support import IN_NETNS, Sim, orvex  # noqa: E402


def serve(sim, *args):
    """orvex serve for one second; its result."""
    return orvex("serve", *sim.tcp, *args, "--seconds", "1", "--json", timeout=60)


@unittest.skipUnless(IN_NETNS, "needs a private network namespace (unshare -rn): serve's sharing server broadcasts")
class BehindTheHub(unittest.TestCase):
    """Fault: list and serve knew only the module at the link's own address; the meter behind the hub was never
    listed or served, and `serve SERIAL --tcp ...` or `--address N` served the hub whatever was asked (under the
    serial number asked for)."""

    @classmethod
    def setUpClass(cls):
        cls.sim = Sim()

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def test_list_shows_every_module_on_the_link(self):
        r = orvex("list", *self.sim.tcp, "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = {j["serial"]: j for j in map(json.loads, r.stdout.splitlines())}
        self.assertEqual(set(rows), {self.sim.hub, self.sim.meter})
        hub, meter = rows[self.sim.hub], rows[self.sim.meter]
        self.assertEqual((hub["model"], hub["address"], "behind" in hub), ("HubTwoByFour", 2, False))
        self.assertEqual((meter["model"], meter["address"], meter["behind"]), ("PdMeter3", 4, self.sim.hub))
        self.assertTrue(meter["reach"].endswith("--address 4"), meter["reach"])
        plain = orvex("list", *self.sim.tcp)
        line = [x for x in plain.stdout.splitlines() if self.sim.meter in x]
        self.assertTrue(line and "behind " + self.sim.hub in line[0] and "PdMeter3" in line[0], plain.stdout)

    def test_serve_serves_every_module_on_the_link(self):
        r = serve(self.sim)
        self.assertEqual(r.returncode, 0, r.stderr)
        served = {j["serving"]: j for j in map(json.loads, r.stdout.splitlines()) if "serving" in j}
        self.assertEqual(set(served), {self.sim.hub, self.sim.meter})
        self.assertEqual((served[self.sim.meter]["address"], served[self.sim.meter]["behind"]), (4, self.sim.hub))
        self.assertEqual(served[self.sim.meter]["server"], served[self.sim.hub]["server"])  # one link, one server

    def test_serve_serves_the_module_asked_for_or_fails(self):
        cases = [
            ("--address 4", ["--address", "4"], 0, [self.sim.meter]),
            ("the meter's serial", [self.sim.meter], 0, [self.sim.meter]),
            ("the hub's serial", [self.sim.hub], 0, [self.sim.hub]),
            ("the hub's serial at its address", [self.sim.hub, "--address", "2"], 0, [self.sim.hub]),
            ("no module at 6", ["--address", "6"], 1, []),
            ("a serial no module has", ["12345678"], 1, []),
            ("the hub's serial at the meter's address", [self.sim.hub, "--address", "4"], 1, []),
        ]
        for name, args, code, expected in cases:
            with self.subTest(name):
                r = serve(self.sim, *args)
                self.assertEqual(r.returncode, code, r.stdout + r.stderr)
                served = [j["serving"] for j in map(json.loads, r.stdout.splitlines()) if "serving" in j]
                self.assertEqual(served, expected)
                if code:
                    self.assertRegex(r.stderr, r"no module .* on --tcp 127\.0\.0\.1:\d+ .*nothing served")

    def test_a_served_module_that_drops_is_listed_as_disconnected(self):
        sim = Sim()
        proc = subprocess.Popen([tool_support.ORVEX, "serve", *sim.tcp, "--json"], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        try:
            def shared():
                r = orvex("list", "--json", timeout=60)
                return {j["serial"]: j["status"] for j in map(json.loads, r.stdout.splitlines())
                        if j["transport"] == "shared"}

            deadline = time.time() + 20
            while time.time() < deadline and shared().get(sim.hub) != "connected":
                time.sleep(0.2)
            self.assertEqual(shared().get(sim.hub), "connected")
            self.assertEqual(sim.command("unplug"), "ok")
            deadline = time.time() + 20
            while time.time() < deadline and shared().get(sim.hub) != "disconnected":
                time.sleep(0.2)
            self.assertEqual(shared().get(sim.hub), "disconnected")
            plain = orvex("list", timeout=60).stdout
            self.assertTrue(re.search(r"shared .*%s.*disconnected" % sim.hub, plain), plain)
        finally:
            proc.terminate()
            proc.wait(timeout=10)
            sim.stop()


if __name__ == "__main__":
    sys.exit(tool_support.main(
        __file__, lambda: int(not unittest.main(argv=[sys.argv[0], "-v"], exit=False).result.wasSuccessful())))
