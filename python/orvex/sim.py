"""Simulated modules for tests without hardware: ``orvex-sim`` as a context manager.

    from orvex.sim import Simulator
    with Simulator(models=["hub8", "pd-meter@4/port1"]) as sim:
        with sim.connect() as hub:
            hub.port[3].enabled = 0
            sim.wait_for(lambda: hub.port[3].vbusVoltage == 0)
        sim.load("port[1]", "current 0.5A noise 0.02A")
        sim.set("port[2].currentLimit", "1A")

Each model is NAME_OR_FILE[@ADDRESS][#SERIAL][/portN] as ``orvex-sim --model``
takes it ("pd-meter@4/port1": a meter at address 4 behind the hub's port 1).
The simulator listens on 127.0.0.1 only and serves one TCP connection at a
time (a new one replaces the one before): reach a meter through the hub's
connection by its address (``hub.address = 4``) rather than a second one.

Every control command ``orvex-sim --help`` lists is ``control(line)``; the
methods below are the common ones. A command the simulator refuses raises
``SimError`` with its reason.

The program is found as ``program=``, else ``$ORVEX_SIM``, else next to this
package (installed: ``<prefix>/bin``; build tree: its top), else on ``PATH``.
"""
import json
import os
import queue
import shutil
import subprocess
import threading
import time

__all__ = ["Simulator", "SimError", "find_program"]


class SimError(RuntimeError):
    """A control command the simulator refused, or a simulator that did not start."""


def find_program(program=None):
    """The path of orvex-sim (see the module's text for where it looks)."""
    if program:
        return program
    if os.environ.get("ORVEX_SIM"):
        return os.environ["ORVEX_SIM"]
    here = os.path.dirname(os.path.abspath(__file__))
    for candidate in (os.path.join(here, "..", "..", "..", "..", "bin", "orvex-sim"),  # <prefix>/lib/pythonX/...
                      os.path.join(here, "..", "..", "orvex-sim")):                    # <build>/python/orvex
        if os.access(candidate, os.X_OK):
            return os.path.normpath(candidate)
    found = shutil.which("orvex-sim")
    if found:
        return found
    raise SimError("orvex-sim not found: install it, or name it with ORVEX_SIM or program=")


def _quantity(value):
    """A value for a set: ints as they are, texts ("1.5A", "5V") as the simulator reads them."""
    if isinstance(value, bool):
        return str(int(value))
    if isinstance(value, (int, str)):
        return str(value)
    raise TypeError("a value is an int or a text with a unit such as '0.5A', not %r" % (value,))


def _port(port):
    return "port[%d]" % port if isinstance(port, int) else str(port)


class Simulator:
    """One orvex-sim process with the modules named.

    models: list of module specs (default: one hub8). speed: the modules' clock factor (loads, rise times,
    temperatures, streams, logs and scenario steps; not the link or the host's time-outs). scenario: a file of
    timed steps played from the start. pty: also open a pseudo-terminal (see .pty). args: more orvex-sim
    arguments. timeout: seconds to wait for the simulator's start and for each answer.
    """

    def __init__(self, models=("hub8",), *, speed=None, scenario=None, heartbeat_ms=None, pty=False, args=(),
                 program=None, timeout=10.0):
        self.program = find_program(program)
        self.timeout = timeout
        argv = [self.program]
        for m in models:
            argv += ["--model", m]
        if speed is not None:
            argv += ["--speed", str(speed)]
        if scenario is not None:
            argv += ["--scenario", os.fspath(scenario)]
        if heartbeat_ms is not None:
            argv += ["--heartbeat-ms", str(heartbeat_ms)]
        if pty:
            argv.append("--pty")
        argv += list(args)
        self.argv = argv
        self._proc = None
        self._lines = queue.Queue()
        self._lock = threading.Lock()
        self.info = {}

    # ---- life ----
    def start(self):
        """Starts orvex-sim and waits for its endpoints; raises SimError when it does not start."""
        if self._proc is not None:
            return self
        try:
            self._proc = subprocess.Popen(self.argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                          bufsize=1)
        except OSError as e:
            raise SimError("cannot run %s: %s" % (self.program, e)) from None
        threading.Thread(target=self._read, name="orvex-sim reader", daemon=True).start()
        line = self._next_line()
        try:
            self.info = json.loads(line)
        except ValueError:
            self.stop()
            raise SimError("orvex-sim did not start (%s): %s" % (" ".join(self.argv), line or "no output"))
        return self

    def _read(self):
        for line in self._proc.stdout:
            self._lines.put(line.rstrip("\n"))
        self._lines.put(None)

    def _next_line(self):
        try:
            line = self._lines.get(timeout=self.timeout)
        except queue.Empty:
            raise SimError("orvex-sim gave no answer within %.1f s" % self.timeout)
        if line is None:
            self._lines.put(None)  # later callers see the end too
            return ""
        return line

    def stop(self):
        """Ends the simulator (closing its stdin ends it) and waits for it."""
        proc, self._proc = self._proc, None
        if proc is None:
            return
        try:
            proc.stdin.close()
        except OSError:
            pass
        try:
            proc.wait(timeout=self.timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        proc.stdout.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def running(self):
        return self._proc is not None and self._proc.poll() is None

    # ---- what it offers ----
    @property
    def tcp_port(self):
        """The TCP port of the link service on 127.0.0.1."""
        return self.info.get("tcp_port", 0)

    @property
    def pty(self):
        """The pseudo-terminal to open as a serial port (with pty=True), else ''."""
        return self.info.get("pty", "")

    @property
    def modules(self):
        """One dict per module: address, model, serial, model_code."""
        return list(self.info.get("modules", []))

    @property
    def serial_numbers(self):
        """The modules' serial numbers, in the order of models."""
        return [m["serial"] for m in self.modules]

    @property
    def addresses(self):
        return [m["address"] for m in self.modules]

    def connect(self, address=None, sharing=False):
        """An orvex.Module connected to the simulator over TCP (address: the module to talk to; default the
        first). Use it as a context manager."""
        import orvex  # the simulator itself needs nothing of the library
        m = orvex.Module.tcp("127.0.0.1", self.tcp_port, sharing)
        if address is not None:
            m.address = address
        return m

    # ---- control ----
    def command(self, line):
        """Sends one control command; its answer line as it is ("ok ...", "error: ...")."""
        if "\n" in line:
            raise ValueError("one command per call")
        with self._lock:
            if not self.running:
                raise SimError("the simulator is not running")
            self._proc.stdin.write(line + "\n")
            self._proc.stdin.flush()
            return self._next_line()

    def control(self, line):
        """Sends one control command; its answer after "ok" (may be ''). Raises SimError for "error: ..."."""
        answer = self.command(line)
        if answer == "ok":
            return ""
        if answer.startswith("ok "):
            return answer[3:]
        raise SimError("%s: %s" % (line, answer[7:] if answer.startswith("error: ") else answer or "no answer"))

    def _at(self, address):
        return "" if address is None else "%d " % address

    def set(self, path, value, address=None):
        """Sets a value by its catalogue path: set("port[3].enabled", 0), set("port[1].currentLimit", "1.5A")."""
        self.control("set %s%s %s" % (self._at(address), path, _quantity(value)))

    def get(self, path, address=None):
        """Reads a value by its catalogue path, as an int (in micro-units for volts, amperes, watts)."""
        return int(self.control("get %s%s" % (self._at(address), path)))

    def load(self, port, spec="none", address=None):
        """Attaches a load to a port (int or "port[3]"): "current 0.5A noise 0.02A", "resistance 10ohm",
        "ramp 0.1A 1.5A 2s", "square 0.1A 2.5A 200ms", "csv FILE", "none"; parts add up."""
        self.control("load %s%s %s" % (self._at(address), _port(port), spec))

    def port(self, port, address=None):
        """A port's state as the simulator measures it: on, microvolts, microamps, power_ons, trips, load."""
        return json.loads(self.control("port %s%s" % (self._at(address), _port(port))))

    def attach(self, address, port):
        """Puts the meter at address behind the hub's port (int or "port[1]")."""
        self.control("attach %d %s" % (address, _port(port)))

    def detach(self, address):
        self.control("detach %d" % address)

    def reboot(self, address=None):
        """The module resets: saved values back, streams stopped, ports powered up again (loads stay)."""
        self.control("reboot" + ("" if address is None else " %d" % address))

    def unplug(self):
        """Stops listening and drops the connection: connects are refused until plug()."""
        self.control("unplug")

    def plug(self):
        self.control("plug")

    @property
    def speed(self):
        return float(self.control("speed"))

    @speed.setter
    def speed(self, factor):
        self.control("speed %s" % factor)

    def play(self, scenario):
        """Plays a scenario file from now."""
        self.control("scenario %s" % os.fspath(scenario))

    def scenario(self):
        """Progress of the scenario: file, steps, done, failures, running."""
        return json.loads(self.control("scenario"))

    def wait_scenario(self, timeout=60.0):
        """Waits until the scenario has run every step; its progress. Raises SimError on the time-out."""
        end = time.monotonic() + timeout
        while True:
            s = self.scenario()
            if not s["running"]:
                return s
            if time.monotonic() > end:
                raise SimError("scenario %s not done within %.1f s: %d of %d steps" %
                               (s["file"], timeout, s["done"], s["steps"]))
            time.sleep(0.05)

    def counters(self):
        """The link counters (packets, bytes, syncs, heartbeats, connections, ...)."""
        return json.loads(self.control("counters"))

    @staticmethod
    def wait_for(predicate, timeout=5.0, interval=0.01):
        """Calls predicate until it is true; False when timeout seconds pass first."""
        end = time.monotonic() + timeout
        while not predicate():
            if time.monotonic() > end:
                return False
            time.sleep(interval)
        return True

    def __repr__(self):
        state = "port %d" % self.tcp_port if self.running else "not running"
        return "<orvex.sim.Simulator %s, %s>" % (" ".join(self.argv[1:]), state)
