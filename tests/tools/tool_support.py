"""What the tests of the orvex tool share: an orvex-sim to talk to, a way to
run the tool, and the private network namespace that beacons and discovery
need (the sharing server that `orvex serve` starts announces itself by
broadcast, which runs only inside a namespace a test makes itself)."""
import json
import os
import subprocess
import sys

ORVEX = None  # path of the orvex program, set by main()
SIM = None    # path of orvex-sim, set by main()
IN_NETNS = os.environ.get("ORVEX_TEST_NETNS") == "1"


class Sim:
    """One orvex-sim with a hub and a power-delivery meter behind it, on 127.0.0.1."""

    def __init__(self, *extra):
        self.proc = subprocess.Popen([SIM, "--model", "hub8", "--model", "pd-meter@4", *extra],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        info = json.loads(self.proc.stdout.readline())
        self.port = info["tcp_port"]
        self.hub = "%08X" % info["modules"][0]["serial"]
        self.meter = "%08X" % info["modules"][1]["serial"]
        self.tcp = ["--tcp", "127.0.0.1:%d" % self.port]

    def command(self, line):
        """Sends one control command; its answer line ("ok ..." or "error: ...")."""
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()


def orvex(*args, timeout=30, env=None):
    """Runs the tool; without env, in this environment less ORVEX_TARGET, so a user's default target never
    reaches a test."""
    if env is None:
        env = {k: v for k, v in os.environ.items() if k != "ORVEX_TARGET"}
    return subprocess.run([ORVEX, *args], capture_output=True, text=True, timeout=timeout, env=env)


def main(script, run_tests):
    """Takes ORVEX and ORVEX_SIM from the command line, then runs the tests inside a private network namespace
    when one can be made (re-executing this script there), else as they are."""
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
    return run_tests()
