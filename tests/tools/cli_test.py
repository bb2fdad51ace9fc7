#!/usr/bin/env python3
"""The orvex command-line tool, run as a user runs it, against orvex-sim.

Usage: cli_test.py ORVEX ORVEX_SIM

The commands that find modules by discovery (and `orvex serve`, whose sharing
server answers beacons) broadcast and multicast, so the whole test runs inside
a private network namespace that it makes itself (unshare -rn). Where none can
be made, only the commands that name their module with --tcp run, and the rest
is reported as skipped.
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tool_support  # noqa: E402
from tool_support import IN_NETNS, Sim, orvex  # noqa: E402


class DirectCommands(unittest.TestCase):
    """Every command over --tcp: no discovery, nothing broadcast."""

    @classmethod
    def setUpClass(cls):
        cls.sim = Sim()

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def test_help_explains_every_command(self):
        r = orvex("--help")
        self.assertEqual(r.returncode, 0)
        r2 = orvex("ports")
        self.assertIn(r2.returncode, (0, 1), r2.stderr)  # no hub of the vendor on this machine: not found
        for word in ("list", "info", "get", "set", "watch", "pd-log", "ports", "serve", "--json", "Exit codes"):
            self.assertIn(word, r.stdout)
        self.assertEqual(orvex().returncode, 2)

    def test_list_and_info_plain_and_json(self):
        r = orvex("list", *self.sim.tcp)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"^tcp\s+%s\s+\S+\s+address 2\s+--tcp 127.0.0.1:%d" % (self.sim.hub, self.sim.port))
        j = json.loads(orvex("list", "--json", *self.sim.tcp).stdout.splitlines()[0])  # the link's own module first
        self.assertEqual((j["transport"], j["serial"], j["address"]), ("tcp", self.sim.hub, 2))

        r = orvex("info", self.sim.hub, *self.sim.tcp)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("serial    " + self.sim.hub, r.stdout)
        self.assertRegex(r.stdout, r"firmware  \d+\.\d+\.\d+")
        self.assertIn("port 8", r.stdout)
        j = json.loads(orvex("info", self.sim.hub, "--json", *self.sim.tcp).stdout)
        self.assertEqual(j["entities"]["port"], 8)
        self.assertEqual(j["serial"], self.sim.hub)

    def test_set_then_get_reads_the_value_back(self):
        self.assertEqual(orvex("set", self.sim.hub, "port[3].enabled", "0", *self.sim.tcp).returncode, 0)
        r = orvex("get", self.sim.hub, "port[3].enabled", *self.sim.tcp)
        self.assertEqual((r.returncode, r.stdout.strip()), (0, "0"))
        self.assertEqual(orvex("set", self.sim.hub, "port[3].enabled", "1", *self.sim.tcp).returncode, 0)
        j = json.loads(orvex("get", self.sim.hub, "port[3].enabled", "--json", *self.sim.tcp).stdout)
        self.assertEqual(j, {"path": "port[3].enabled", "type": "u8", "value": 1})

    def test_get_of_an_entity_lists_its_readable_options(self):
        r = orvex("get", self.sim.hub, "port[3]", "--json", *self.sim.tcp)
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = [json.loads(line) for line in r.stdout.splitlines()]
        paths = {row["path"] for row in rows}
        self.assertIn("port[3].enabled", paths)
        self.assertIn("port[3].vbusVoltage", paths)

    def test_watch_streams_values_with_times(self):
        r = orvex("watch", self.sim.hub, "port[0].vbusCurrent", "--seconds", "1", "--json", *self.sim.tcp)
        self.assertEqual(r.returncode, 0, r.stderr)
        samples = [json.loads(line) for line in r.stdout.splitlines()]
        self.assertGreater(len(samples), 0)
        self.assertEqual(samples[0]["path"], "port.vbusCurrent")
        self.assertTrue(all(0 <= s["time"] <= 5 for s in samples))

    def test_pd_log_captures_records_to_stdout_and_file(self):
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "pd.txt")
            r = orvex("pd-log", self.sim.meter, "0", "--address", "4", "--seconds", "1", "--out", out, *self.sim.tcp)
            self.assertEqual(r.returncode, 0, r.stderr)
            lines = r.stdout.splitlines()
            self.assertGreater(len(lines), 0)
            with open(out) as f:
                self.assertEqual(f.read().splitlines(), lines)

    def test_error_paths_and_their_exit_codes(self):
        cases = [
            # (arguments, exit code, text on stderr)
            (["get", "12345678", "port[3].enabled", *self.sim.tcp], 1, "no module 12345678 found"),
            (["get", self.sim.hub, "port[3].bogus", *self.sim.tcp], 2, "aErrInvalidOption"),
            (["get", self.sim.hub, "nothing.enabled", *self.sim.tcp], 2, "aErrInvalidEntity"),
            (["set", self.sim.hub, "port[3].enabled", "300", *self.sim.tcp], 2, "out of range"),
            (["set", self.sim.hub, "port[3].enabled", *self.sim.tcp], 2, "needs a value"),
            (["get", "xyz", "port[3].enabled", *self.sim.tcp], 2, "not a serial number"),
            (["get", "0", "system.serialNumber", "--tcp", "127.0.0.1:1"], 3, "aErrConnection"),
            (["frobnicate"], 2, "unknown command"),
            (["get", "0", "port.enabled", "--bogus"], 2, "unknown option"),
        ]
        for args, code, text in cases:
            with self.subTest(args=args):
                r = orvex(*args)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn(text, r.stderr)

    def test_a_refused_write_reports_the_module_error(self):
        # An option the hub's ports do not have: the module's own code reaches the user.
        r = orvex("get", self.sim.hub, "port[3].vconnVoltage", *self.sim.tcp)
        self.assertEqual(r.returncode, 3)
        self.assertRegex(r.stderr, r"port\[3\]\.vconnVoltage: aErr\w+: ")


class ListingAgainstAFailingModule(unittest.TestCase):
    """Fault: `orvex get SERIAL ENTITY` exited 0 although reads timed out, and went on asking a module that had
    stopped answering, one time-out per option (about a minute for a port). The module here stops answering (or
    drops every second reply) once the listing has printed its first row."""

    def test_a_timed_out_listing_exits_3_and_asks_no_further(self):
        cases = [("silent", "silent on"), ("every second reply dropped", "drop 2")]
        for name, fault in cases:
            with self.subTest(name):
                sim = Sim()
                try:
                    whole = orvex("get", sim.hub, "port[3]", "--json", *sim.tcp)
                    self.assertEqual(whole.returncode, 0, whole.stderr)
                    total = len(whole.stdout.splitlines())
                    p = subprocess.Popen([tool_support.ORVEX, "get", sim.hub, "port[3]", "--json", *sim.tcp],
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                    first = p.stdout.readline()
                    self.assertIn("port[3].", first)
                    self.assertEqual(sim.command(fault), "ok")
                    rest, err = p.communicate(timeout=120)
                    rows = [json.loads(line) for line in [first] + rest.splitlines()]
                    timeouts = [row for row in rows if row.get("error") == "aErrTimeout"]
                    self.assertEqual(p.returncode, 3, err)
                    self.assertEqual(len(timeouts), 1, rows)
                    self.assertIn(timeouts[0]["path"] + ": aErrTimeout: Timeout occurred", err)
                    left = re.search(r"orvex: (\d+) options? not read", err)
                    self.assertIsNotNone(left, err)
                    self.assertEqual(len(rows) + int(left.group(1)), total)
                    self.assertEqual(rows[-1], timeouts[0])
                finally:
                    sim.command("silent off")
                    sim.stop()


@unittest.skipUnless(IN_NETNS, "needs a private network namespace (unshare -rn) for beacons and discovery")
class SharedCommands(unittest.TestCase):
    """orvex serve shares the module; other orvex processes find it by beacon."""

    def test_two_clients_use_one_served_module_at_once(self):
        sim = Sim()
        serve = subprocess.Popen([tool_support.ORVEX, "serve", *sim.tcp], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            line = serve.stdout.readline()
            self.assertIn("serving " + sim.hub, line)
            # Two processes at once, neither naming a transport: they find the served module.
            clients = [subprocess.Popen([tool_support.ORVEX, "get", sim.hub, "system.serialNumber"], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True) for _ in range(2)]
            for c in clients:
                out, err = c.communicate(timeout=30)
                self.assertEqual(c.returncode, 0, err)
                self.assertEqual(int(out.strip()), int(sim.hub, 16))
            r = orvex("list", "--json")
            rows = [json.loads(l) for l in r.stdout.splitlines()]
            self.assertIn(("shared", sim.hub), [(row["transport"], row["serial"]) for row in rows])
        finally:
            serve.terminate()
            serve.wait(timeout=10)
            sim.stop()
        self.assertEqual(serve.returncode, 0)

    def test_nothing_to_find(self):
        r = orvex("get", "0", "system.serialNumber")
        self.assertEqual(r.returncode, 1)
        self.assertIn("no module found", r.stderr)
        self.assertEqual(orvex("list").returncode, 1)


if __name__ == "__main__":
    sys.exit(tool_support.main(__file__, lambda: int(not unittest.main(argv=[sys.argv[0], "-v"], exit=False).result.wasSuccessful())))
