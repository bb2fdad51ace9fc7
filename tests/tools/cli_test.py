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
import threading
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
        r = orvex("get", self.sim.hub, "port[3].enabled", "--raw", *self.sim.tcp)
        self.assertEqual((r.returncode, r.stdout.strip()), (0, "0"))
        r = orvex("get", self.sim.hub, "port[3].enabled", *self.sim.tcp)
        self.assertEqual((r.returncode, r.stdout.strip()), (0, "disabled"))
        self.assertEqual(orvex("set", self.sim.hub, "port[3].enabled", "1", *self.sim.tcp).returncode, 0)
        j = json.loads(orvex("get", self.sim.hub, "port[3].enabled", "--json", *self.sim.tcp).stdout)
        self.assertEqual(j, {"path": "port[3].enabled", "type": "u8", "value": 1, "text": "enabled"})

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


class InstrumentCommands(unittest.TestCase):
    """What a lab engineer types: values with units, several at once, a port switched in one command, a CSV to
    plot, the module named once in the environment. Each reproduces a face that showed registers: bare
    integers, one path a call, three sets for a power cycle, a serial number retyped every time."""

    @classmethod
    def setUpClass(cls):
        cls.sim = Sim()

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def get(self, *args):
        return orvex("get", self.sim.hub, *args, *self.sim.tcp)

    def test_values_carry_units_raw_keeps_integers_json_adds_unit_and_scaled(self):
        paths = ["port[3].vbusVoltage", "port[3].vbusCurrent", "system.temperature", "port[3].currentLimit"]
        r = self.get(*paths)
        self.assertEqual(r.returncode, 0, r.stderr)
        shown = dict(line.split(None, 1) for line in r.stdout.splitlines())
        # The simulated hub's temperature follows its load slowly (other tests switch ports), so only its
        # form and its neighbourhood are fixed here.
        temperature = shown.pop("system.temperature")
        self.assertRegex(temperature, r"^\d+(\.\d+)? \u00b0C$")
        self.assertAlmostEqual(float(temperature.split()[0]), 34.5, delta=5)
        self.assertEqual(shown, {"port[3].vbusVoltage": "5.012 V", "port[3].vbusCurrent": "152 mA",
                                 "port[3].currentLimit": "2 A"})
        raw = dict(line.split(None, 1) for line in self.get(*paths, "--raw").stdout.splitlines())
        self.assertEqual(raw["port[3].vbusVoltage"], "5012000")
        rows = [json.loads(line) for line in self.get(*paths, "--json").stdout.splitlines()]
        self.assertEqual([r["path"] for r in rows], paths)  # in the order asked, over one connection
        self.assertEqual((rows[0]["value"], rows[0]["unit"], rows[0]["scaled"]), (5012000, "V", 5.012))
        self.assertEqual((rows[1]["value"], rows[1]["unit"], rows[1]["scaled"]), (152000, "A", 0.152))
        self.assertEqual(rows[2]["unit"], "\u00b0C")
        self.assertAlmostEqual(rows[2]["scaled"], rows[2]["value"] / 1e6, places=9)
        # One value alone is just the value, for scripts.
        self.assertEqual(self.get("port[3].vbusVoltage", "--raw").stdout, "5012000\n")

    def test_an_entity_lists_only_what_the_module_answers(self):
        r = self.get("port[3]")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("aErrInvalidOption", r.stdout)
        self.assertIn("port[3].vbusVoltage", r.stdout)
        self.assertRegex(r.stdout, r"\((\d+) options of port\[3\] the module does not answer; --all shows them\)")
        unanswered = int(__import__("re").search(r"\((\d+) options", r.stdout).group(1))
        shown = len(r.stdout.splitlines()) - 1
        r = self.get("port[3]", "--all")
        self.assertEqual(r.stdout.count("(aErrInvalidOption)"), unanswered)
        self.assertEqual(len(r.stdout.splitlines()), shown + unanswered)

    def test_power_switches_and_cycles_a_port_and_reports_each_step(self):
        r = orvex("power", self.sim.hub, "5", "off", *self.sim.tcp)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"^port 5: off, 0 V, 0 A\n$")  # read once VBUS has fallen
        self.assertEqual(self.get("port[5].enabled", "--raw").stdout.strip(), "0")
        r = orvex("power", self.sim.hub, "5", "cycle", "--off-seconds", "0.3", "--json", *self.sim.tcp)
        self.assertEqual(r.returncode, 0, r.stderr)
        steps = [json.loads(line) for line in r.stdout.splitlines()]
        self.assertEqual([s["step"] for s in steps], ["off", "wait", "on"])
        self.assertEqual(steps[1]["seconds"], 0.3)
        self.assertGreaterEqual(steps[2]["time"], 0.3)  # it did wait before turning the port on
        self.assertEqual(self.get("port[5].enabled", "--raw").stdout.strip(), "1")
        self.assertEqual((steps[0]["vbusVoltage"]["value"], steps[2]["vbusVoltage"]["value"]), (0, 5012000))
        cases = [(["power", self.sim.hub, "8", "on"], 2, "ports 0 to 7"),
                 (["power", self.sim.hub, "5", "toggle"], 2, "on, off or cycle"),
                 (["power", self.sim.hub, "x", "on"], 2, "not a port number"),
                 (["power", "5"], 2, "usage")]
        for args, code, text in cases:
            with self.subTest(args=args):
                r = orvex(*args, *self.sim.tcp)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn(text, r.stderr)

    def test_watch_as_csv_one_row_per_time_with_units_in_the_header(self):
        r = orvex("watch", self.sim.hub, "port[1].vbusVoltage", "port[1].vbusCurrent", "--csv", "--interval", "0.1",
                  "--count", "3", *self.sim.tcp)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(lines[0], "time (s),port[1].vbusVoltage (V),port[1].vbusCurrent (A)")
        self.assertEqual(len(lines), 4)
        rows = [line.split(",") for line in lines[1:]]
        self.assertEqual([row[1:] for row in rows], [["5.012", "0.152"]] * 3)
        times = [float(row[0]) for row in rows]
        self.assertEqual(times, sorted(times))
        # Streaming has its bound too.
        r = orvex("watch", self.sim.hub, "port[0].vbusCurrent", "--count", "2", "--json", *self.sim.tcp)
        samples = [json.loads(line) for line in r.stdout.splitlines()]
        self.assertEqual(len(samples), 2)
        self.assertEqual((samples[0]["unit"], samples[0]["scaled"]), ("A", 0.152))

    def test_serial_is_optional_when_the_target_names_the_module(self):
        r = orvex("get", "port[3].vbusVoltage", *self.sim.tcp)
        self.assertEqual((r.returncode, r.stdout), (0, "5.012 V\n"), r.stderr)
        target = "tcp:127.0.0.1:%d" % self.sim.port
        env = dict(os.environ, ORVEX_TARGET=target)
        r = orvex("info", env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("serial    " + self.sim.hub, r.stdout)
        r = orvex("get", "system.serialNumber", "--target", target)
        self.assertEqual(int(r.stdout), int(self.sim.hub, 16), r.stderr)
        # --tcp wins over the environment; a bad target is a usage mistake.
        bad = dict(os.environ, ORVEX_TARGET="tcp:127.0.0.1:1")
        self.assertEqual(orvex("get", "system.serialNumber", *self.sim.tcp, env=bad).returncode, 0)
        r = orvex("get", "system.serialNumber", "--target", "carrier-pigeon")
        self.assertEqual(r.returncode, 2)
        self.assertIn("not a target", r.stderr)
        r = orvex("get", "system.serialNumber")
        self.assertEqual(r.returncode, 2)
        self.assertIn("which module?", r.stderr)

    def test_help_version_and_did_you_mean(self):
        r = orvex("power", "--help")
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stdout.startswith("Usage: orvex power [SERIAL] PORT on|off|cycle"), r.stdout)
        self.assertIn("--off-seconds", r.stdout)
        self.assertNotIn("--csv", r.stdout)
        r = orvex("--version")
        self.assertRegex(r.stdout, r"^orvex \d+\.\d+\.\d+\n$")
        cases = [(["get", "Port[3].VbusVoltage"], "did you mean port[3].vbusVoltage?"),
                 (["get", "port[3].vbusVoltag"], "did you mean port[3].vbusVoltage?"),
                 (["get", "prot[3]"], "did you mean port[3]?"),
                 (["pwoer", "3", "on"], "did you mean power?"),
                 (["get", "port.enabled", "--jsno"], "did you mean --json?")]
        for args, text in cases:
            with self.subTest(args=args):
                r = orvex(*args, *self.sim.tcp)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(text, r.stderr)

    def test_man_page_and_completion_come_from_the_command_table(self):
        commands = [line.split()[0] for line in orvex("--help").stdout.split("Commands:\n")[1].split("\n\n")[0]
                    .splitlines() if line.startswith("  ") and not line.startswith("   ")]
        self.assertIn("power", commands)
        man = orvex("--man").stdout
        self.assertTrue(man.startswith(".TH ORVEX 1"))
        for c in commands:
            self.assertIn(".B " + c, man)
        script = orvex("--bash-completion").stdout

        def complete(*words):
            line = "COMP_WORDS=(orvex %s); COMP_CWORD=%d; _orvex; echo \"${COMPREPLY[@]}\"" % (
                " ".join("'%s'" % w for w in words), len(words))
            return subprocess.run(["bash", "-c", script + "\n" + line], capture_output=True, text=True,
                                  env=dict(os.environ, PATH=os.path.dirname(tool_support.ORVEX) + ":" +
                                           os.environ.get("PATH", ""))).stdout.split()
        self.assertEqual(complete("p"), ["power", "pd-log", "ports"])
        self.assertEqual(sorted(complete("")), sorted(commands + ["--help", "--version"]))
        self.assertIn("--off-seconds", complete("power", "--o"))
        self.assertEqual(complete("power", "0", "3", "c"), ["cycle"])
        self.assertIn("port.vbusVoltage", complete("get", "port.vbus"))
        # The build installs both beside the program.
        for f in ("orvex.1", "orvex.bash"):
            with open(os.path.join(os.path.dirname(tool_support.ORVEX), "tools", "orvex", f)) as g:
                self.assertEqual(g.read(), man if f == "orvex.1" else script)

    def test_set_takes_a_value_with_its_unit_or_a_code_name(self):
        try:
            cases = [("1.5A", "1500000"), ("500 mA", "500000"), ("2 A", "2000000"), ("0.25A", "250000"),
                     ("2000000", "2000000")]
            for text, raw in cases:
                with self.subTest(text):
                    r = orvex("set", self.sim.hub, "port[6].currentLimit", text, *self.sim.tcp)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(self.get("port[6].currentLimit", "--raw").stdout.strip(), raw)
            for text, said in (("2.0000001A", "finer than"), ("-1A", "no negative"), ("1.5 V", "a current in A"),
                               ("fast", "a current in A")):
                with self.subTest(text):
                    r = orvex("set", self.sim.hub, "port[6].currentLimit", text, *self.sim.tcp)
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertIn(said, r.stderr)
            self.assertEqual(orvex("set", self.sim.hub, "port[6].enabled", "Disabled", *self.sim.tcp).returncode, 0)
            self.assertEqual(self.get("port[6].enabled", "--raw").stdout.strip(), "0")
        finally:
            orvex("set", self.sim.hub, "port[6].currentLimit", "2000000", *self.sim.tcp)
            orvex("set", self.sim.hub, "port[6].enabled", "1", *self.sim.tcp)

    def test_a_negative_value_is_a_value_not_an_option(self):
        # Fault: `set ... -5` was refused as an unknown option, so a signed option could not be given a negative value.
        try:
            r = orvex("set", self.sim.hub, "port[2].vbusAccumulatedPower", "-5", *self.sim.tcp)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(self.get("port[2].vbusAccumulatedPower", "--raw").stdout, "-5\n")
        finally:
            orvex("set", self.sim.hub, "port[2].vbusAccumulatedPower", "0", *self.sim.tcp)
        r = orvex("get", self.sim.hub, "port[2].enabled", "-5", *self.sim.tcp)
        self.assertEqual(r.returncode, 2)  # elsewhere it is no option still

    def test_pd_log_decodes_kinds_data_objects_and_seconds(self):
        r = orvex("pd-log", self.sim.meter, "0", "--address", "4", "--seconds", "1", "--json", *self.sim.tcp)
        self.assertEqual(r.returncode, 0, r.stderr)
        records = [json.loads(line) for line in r.stdout.splitlines()]
        self.assertEqual(records[0]["time"], 0)
        self.assertTrue(all(0 <= rec["time"] < 5 for rec in records))
        caps = [rec for rec in records if rec["kind"] == "Source_Capabilities"]
        self.assertTrue(caps, [rec["kind"] for rec in records])
        self.assertEqual([(o["supply"], o["voltage"], o["current"], o["power"]) for o in caps[0]["objects"]],
                         [("fixed", 5.0, 3.0, 15.0), ("fixed", 9.0, 3.0, 27.0), ("fixed", 12.0, 2.3, 27.6)])
        self.assertIn("GoodCRC", {rec["kind"] for rec in records})
        r = orvex("pd-log", self.sim.meter, "0", "--address", "4", "--seconds", "1", *self.sim.tcp)
        self.assertRegex(r.stdout, r"\d\.\d{3} s  ch 0  Source_Capabilities  fixed 5 V 3 A \(15 W\); fixed 9 V 3 A")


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
                    whole = orvex("get", sim.hub, "port[3]", "--json", "--all", *sim.tcp)
                    self.assertEqual(whole.returncode, 0, whole.stderr)
                    total = len(whole.stdout.splitlines())
                    p = subprocess.Popen([tool_support.ORVEX, "get", sim.hub, "port[3]", "--json", "--all", *sim.tcp],
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                    first = p.stdout.readline()
                    self.assertIn("port[3].", first)
                    self.assertEqual(sim.command(fault), "ok")
                    # Read on through the same buffered file (communicate() would skip what readline() buffered);
                    # the timer bounds the wait.
                    watchdog = threading.Timer(120, p.kill)
                    watchdog.start()
                    try:
                        rest, err = p.stdout.read(), p.stderr.read()
                        p.wait()
                    finally:
                        watchdog.cancel()
                        p.stdout.close()
                        p.stderr.close()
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


class ModulesBehindAHub(unittest.TestCase):
    """Fault: `orvex list` showed the meter behind the hub, but every command given the meter's serial number
    without --address answered "no module ... found", because only the link's own module was asked. Two
    meters answering with one serial number must be told apart by the user, not picked at random."""

    twin = "1234ABCD"  # the serial number both extra meters answer with

    @classmethod
    def setUpClass(cls):
        cls.sim = Sim("--model", "pd-meter@6#0x" + cls.twin, "--model", "pd-meter@8#0x" + cls.twin)

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def test_a_serial_number_that_list_shows_is_found_behind_the_hub(self):
        listed = [json.loads(line) for line in orvex("list", "--json", *self.sim.tcp).stdout.splitlines()]
        self.assertIn((self.sim.meter, 4, self.sim.hub), [(r["serial"], r["address"], r.get("behind")) for r in listed])
        cases = [
            # (arguments, what stdout holds)
            (["get", self.sim.meter, "system.serialNumber", "--raw"], "%d\n" % int(self.sim.meter, 16)),
            (["get", self.sim.hub, "system.serialNumber", "--raw"], "%d\n" % int(self.sim.hub, 16)),
            (["get", self.sim.meter, "system.module", "--raw"], "4\n"),
            (["info", self.sim.meter], "address   4 over tcp"),
            (["get", self.sim.meter, "system.serialNumber", "--address", "4", "--raw"],
             "%d\n" % int(self.sim.meter, 16)),
        ]
        for args, out in cases:
            with self.subTest(args=args):
                r = orvex(*args, *self.sim.tcp)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(out, r.stdout)

    def test_what_is_not_there_or_twice_there_is_said_so(self):
        cases = [
            # (arguments, exit code, texts on stderr)
            (["get", "0BADF00D", "system.serialNumber"], 1, ["no module 0BADF00D found"]),
            (["get", self.sim.meter, "system.serialNumber", "--address", "2"], 1,
             ["no module %s found" % self.sim.meter]),
            (["get", self.twin, "system.serialNumber"], 2,
             ["2 modules answer as " + self.twin, "--address 6", "--address 8"]),
        ]
        for args, code, texts in cases:
            with self.subTest(args=args):
                r = orvex(*args, *self.sim.tcp)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertEqual(r.stdout, "")
                for text in texts:
                    self.assertIn(text, r.stderr)


class MeasuredValuesForPeople(unittest.TestCase):
    """Fault: a measured value printed every digit of its raw step ("123.457 mA", "34.416152 \u00b0C" for a
    temperature that drifts in its last five), where an instrument shows four. Scripts (--raw, --json, --csv)
    and settings keep the exact value."""

    @classmethod
    def setUpClass(cls):
        cls.sim = Sim()
        # A load of an exact current that no other step of the simulated port rounds: 123457 uA on port 1.
        assert cls.sim.command("load port[1] current 0.1234567A") == "ok"
        assert orvex("set", cls.sim.hub, "port[6].currentLimit", "1.234567A", *cls.sim.tcp).returncode == 0

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def test_readings_are_rounded_for_people_only(self):
        hub, tcp, current = self.sim.hub, self.sim.tcp, "port[1].vbusCurrent"
        cases = [
            # (arguments, what stdout is, or a pattern it matches)
            (["get", hub, current], "123.5 mA\n"),
            (["get", hub, current, "port[1].vbusVoltage"], re.compile(r"^port\[1\]\.vbusCurrent +123\.5 mA\n"
                                                                     r"port\[1\]\.vbusVoltage +5\.012 V\n$")),
            (["get", hub, "port[6].currentLimit"], "1.234567 A\n"),  # a setting: as it was set
            (["get", hub, current, "--raw"], "123457\n"),
            (["get", hub, current, "--json"], re.compile(r'"scaled":0\.123457,"text":"123\.457 mA"')),
            (["watch", hub, current, "--count", "1", "--interval", "0.1"], re.compile(r"^0\.\d{3} s  %s 123\.5 mA\n$"
                                                                                 % re.escape(current))),
            (["watch", hub, current, "--count", "1", "--csv"], re.compile(r"\n0\.\d{3},0\.123457\n$")),
            (["watch", hub, current, "--count", "1"], re.compile(r" 123\.5 mA  \(module time \d+\)\n$")),
            (["power", hub, "1", "on"], "port 1: on, 5.012 V, 123.5 mA\n"),
        ]
        for args, out in cases:
            with self.subTest(args=args):
                r = orvex(*args, *tcp)
                self.assertEqual(r.returncode, 0, r.stderr)
                if isinstance(out, str):
                    self.assertEqual(r.stdout, out)
                else:
                    self.assertRegex(r.stdout, out)


class MistakesSaidAtOnce(unittest.TestCase):
    """Fault: mistakes that the command line alone shows went unsaid. An option the command does not take was
    ignored (watch --out FILE wrote no file, get --csv printed no CSV), `watch` of a byte sequence waited for a
    sample that never comes, with nothing printed, `get` of an entity with nothing to read printed nothing and
    exited 0, and `set ... on` answered "not a number" without naming the words the option takes."""

    @classmethod
    def setUpClass(cls):
        cls.sim = Sim()

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def test_each_is_a_usage_mistake_with_its_reason(self):
        hub = self.sim.hub
        cases = [
            # (arguments, text on stderr)
            (["get", hub, "system.temperature", "--seconds", "3"], "get does not take --seconds"),
            (["get", hub, "port[0].vbusVoltage", "--csv"], "get does not take --csv"),
            (["watch", hub, "port[0].vbusVoltage", "--out", "never-written.csv"], "watch does not take --out"),
            (["info", hub, "--count", "2"], "info does not take --count"),
            (["watch", hub, "system.name", "--count", "1"], "'system.name' is a byte sequence, which modules do not "
                                                            "stream: watch it with --interval S"),
            (["get", hub, "app"], "'app' has no option that can be read (see orvex names app)"),
            (["set", hub, "port[3].enabled", "on"], "not a number or one of disabled, enabled: on"),
        ]
        with tempfile.TemporaryDirectory() as d:
            for args, text in cases:
                with self.subTest(args=args):
                    r = subprocess.run([os.path.abspath(tool_support.ORVEX), *args, *self.sim.tcp], capture_output=True,
                                       text=True, timeout=30, cwd=d)
                    self.assertEqual((r.returncode, r.stdout), (2, ""), r.stderr)
                    self.assertIn(text, r.stderr)
            self.assertEqual(os.listdir(d), [])
        # What each command takes still goes, -v and --help with any.
        for args in (["get", hub, "system.temperature", "-v"], ["watch", hub, "system.name", "--interval", "0.1",
                                                                  "--count", "1"]):
            with self.subTest(args=args):
                r = orvex(*args, *self.sim.tcp)
                self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(orvex("names", "--tcp", "127.0.0.1:1", "--help").returncode, 0)


class ListeningToAModuleThatGoesAway(unittest.TestCase):
    """Fault: `orvex watch` and `orvex pd-log` went on waiting in silence, exit code 0 at the end, after the
    module stopped answering or its simulator ended (a TCP link reports running while it tries to connect
    again), so a user saw a frozen screen and a script never ended."""

    def test_watch_and_pd_log_say_so_and_exit_3(self):
        cases = [
            # (name, command after the serial number, the fault: a control command or "stop")
            ("watch, module silent", ["watch", "port[0].vbusCurrent"], "silent on"),
            ("watch, simulator ended", ["watch", "port[0].vbusCurrent"], "stop"),
            ("pd-log, simulator ended", ["pd-log", "0", "--address", "4"], "stop"),
        ]
        for name, command, fault in cases:
            with self.subTest(name):
                sim = Sim()
                serial = sim.meter if command[0] == "pd-log" else sim.hub
                p = subprocess.Popen([tool_support.ORVEX, command[0], serial, *command[1:], *sim.tcp],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                try:
                    self.assertTrue(p.stdout.readline())  # it was listening
                    if fault == "stop":
                        sim.stop()
                    else:
                        self.assertEqual(sim.command(fault), "ok")
                    # About five seconds are expected (two quiet seconds, two unanswered questions); the bound is
                    # for a loaded host.
                    watchdog = threading.Timer(60, p.kill)
                    watchdog.start()
                    try:
                        err = p.stderr.read()
                        p.wait()
                    finally:
                        watchdog.cancel()
                    self.assertEqual(p.returncode, 3, err)
                    self.assertIn("the module does not answer any more (%s stopped)" % command[0], err)
                finally:
                    if p.poll() is None:
                        p.kill()
                        p.wait()
                    p.stdout.close()
                    p.stderr.close()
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

    def test_a_module_behind_a_served_hub_is_reached_with_its_address(self):
        # Fault: the served meter's serial number with --address 4 answered "no module ... found" (the server
        # announces its hub's serial number, and that was compared instead of the meter's), and without
        # --address nothing said how to reach it.
        sim = Sim()
        serve = subprocess.Popen([tool_support.ORVEX, "serve", *sim.tcp], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        try:
            self.assertIn("serving " + sim.hub, serve.stdout.readline())
            self.assertIn("serving %s" % sim.meter, serve.stdout.readline())
            r = orvex("get", sim.meter, "system.serialNumber", "--address", "4", "--raw")
            self.assertEqual((r.returncode, r.stdout), (0, "%d\n" % int(sim.meter, 16)), r.stderr)
            r = orvex("get", sim.meter, "system.serialNumber")
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertIn("no module %s found" % sim.meter, r.stderr)
            self.assertIn("--address", r.stderr)
            r = orvex("get", sim.hub, "system.serialNumber", "--address", "4")  # the meter is not the hub
            self.assertEqual(r.returncode, 1, r.stderr)
        finally:
            serve.terminate()
            serve.communicate(timeout=10)
            sim.stop()

    def test_nothing_to_find(self):
        r = orvex("get", "0", "system.serialNumber")
        self.assertEqual(r.returncode, 1)
        self.assertIn("no module found", r.stderr)
        self.assertEqual(orvex("list").returncode, 1)


if __name__ == "__main__":
    sys.exit(tool_support.main(__file__, lambda: int(not unittest.main(argv=[sys.argv[0], "-v"], exit=False).result.wasSuccessful())))
