"""What the tests of the orvex tool share: an orvex-sim to talk to, a way to
run the tool, and the private network namespace that beacons and discovery
need (the sharing server that `orvex serve` starts announces itself by
broadcast, which runs only inside a namespace a test makes itself)."""
import importlib.util
import os
import subprocess
import sys

ORVEX = None  # path of the orvex program, set by main()
SIM = None    # path of orvex-sim, set by main()
IN_NETNS = os.environ.get("ORVEX_TEST_NETNS") == "1"


def simulator_class():
    """orvex.sim's Simulator, loaded from the source tree: it needs nothing of the built package (the one
    simulator helper of every Python test; the install tests take it from here too)."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python", "orvex", "sim.py")
    spec = importlib.util.spec_from_file_location("orvex_sim_for_tools", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.Simulator


class Sim:
    """One orvex-sim with a hub and a power-delivery meter behind it, on 127.0.0.1."""

    def __init__(self, *extra):
        self._sim = simulator_class()(models=["hub8", "pd-meter@4"], args=extra, program=SIM).start()
        self.port = self._sim.tcp_port
        self.hub, self.meter = ("%08X" % s for s in self._sim.serial_numbers[:2])
        self.tcp = ["--tcp", "127.0.0.1:%d" % self.port]

    def command(self, line):
        """Sends one control command; its answer line ("ok ..." or "error: ...")."""
        return self._sim.command(line)

    def stop(self):
        self._sim.stop()


def orvex(*args, timeout=30, env=None):
    """Runs the tool; without env, in this environment less ORVEX_TARGET, so a user's default target never
    reaches a test."""
    if env is None:
        env = {k: v for k, v in os.environ.items() if k != "ORVEX_TARGET"}
    return subprocess.run([ORVEX, *args], capture_output=True, text=True, timeout=timeout, env=env)


def _pytest(script, run_tests):
    """Runs the script's tests with pytest, in this process (so the script's command line stays what it reads);
    with the script's own runner only where this python3 has no pytest."""
    try:
        import pytest
    except ImportError:
        print("no pytest for %s: the tests run on their own runner" % sys.executable)
        return run_tests()
    return int(pytest.main(["-q", "-rs", "-p", "no:cacheprovider", script]))


def main(script, run_tests):
    """Takes ORVEX and ORVEX_SIM from the command line, then runs the tests with pytest inside a private network
    namespace when one can be made (re-executing this script there), else as they are. run_tests: the script's
    own runner, for a python3 without pytest."""
    global ORVEX, SIM
    ORVEX, SIM = sys.argv[1], sys.argv[2]
    if not IN_NETNS:
        env = dict(os.environ, ORVEX_TEST_NETNS="1", PATH="/usr/sbin:/sbin:" + os.environ.get("PATH", "/usr/bin:/bin"))
        probe = subprocess.run(["unshare", "-rn", "sh", "-c", "ip link set lo up"], env=env, capture_output=True)
        if probe.returncode == 0:
            line = 'ip link set lo up && exec "$0" "$@"'
            return subprocess.run(["unshare", "-rn", "sh", "-c", line, sys.executable, script, *sys.argv[1:]],
                                  env=env).returncode
        print("no private network namespace here: the tests that need one are skipped")
    return _pytest(os.path.abspath(script), run_tests)
