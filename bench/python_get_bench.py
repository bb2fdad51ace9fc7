#!/usr/bin/env python3
"""A get round trip from Python against the same get from C++, in one process
and on one link to orvex-sim, interleaved in rounds so that both see the same
machine: m.system.serialNumber through the package, and
SystemClass::getSerialNumber through the library's classes on the same Module.

Two links: a direct TCP link to the simulated module, and the shared one (the
default: the Module offers the module through a sharing server and talks to
it as the server's client). The sharing server announces itself by broadcast,
so the bench runs itself inside a private network namespace (unshare -rn);
where none can be made, only the direct link is measured.

    PYTHONPATH=build/python python3 bench/python_get_bench.py [build/orvex-sim]

Each round times ROUND gets each way, one after the other (which goes first
alternates); the figures are the medians of every single get's time, and the
median over the rounds of the difference of the rounds' medians.
"""
import os
import statistics
import subprocess
import sys
import time

ROUND, WARM = 250, 300
# A shared round trip is several times longer and far less even on a busy machine: more rounds for a steady median.
ROUNDS = {False: 40, True: 160}


def measure(orvex, native, sim, sharing):
    py_times, cpp_times, differences = [], [], []
    with orvex.Module.tcp("127.0.0.1", sim.tcp_port, sharing=sharing) as m:
        for _ in range(WARM):
            m.system.serialNumber
        native._time_native_gets(m._native, WARM)
        clock = time.perf_counter
        for r in range(ROUNDS[sharing]):
            py_round = []
            if r % 2:
                cpp_round = native._time_native_gets(m._native, ROUND)
            for _ in range(ROUND):
                t0 = clock()
                m.system.serialNumber
                py_round.append(clock() - t0)
            if not r % 2:
                cpp_round = native._time_native_gets(m._native, ROUND)
            py_times += py_round
            cpp_times += cpp_round
            differences.append(statistics.median(py_round) - statistics.median(cpp_round))
    py, cpp = statistics.median(py_times), statistics.median(cpp_times)
    print("%-6s get, median of %d each: Python %.1f us, C++ %.1f us, difference %.1f us (median of %d rounds' "
          "differences %.1f us), ratio %.3f" % ("shared" if sharing else "direct", len(py_times), py * 1e6, cpp * 1e6,
                                                (py - cpp) * 1e6, ROUNDS[sharing], statistics.median(differences) * 1e6,
                                                py / cpp), flush=True)


def main():
    if len(sys.argv) > 1:
        os.environ["ORVEX_SIM"] = sys.argv[1]
    if os.environ.get("ORVEX_BENCH_NETNS") != "1":
        env = dict(os.environ, ORVEX_BENCH_NETNS="1", PATH="/usr/sbin:/sbin:" + os.environ.get("PATH", "/usr/bin"))
        if subprocess.run(["unshare", "-rn", "sh", "-c", "ip link set lo up"], env=env,
                          capture_output=True).returncode == 0:
            line = 'ip link set lo up && exec "$0" "$@"'
            return subprocess.run(["unshare", "-rn", "sh", "-c", line, sys.executable, *sys.argv], env=env).returncode
        print("no private network namespace here: the shared link is not measured")
        shared = False
    else:
        shared = True
    import orvex
    from orvex import _orvex
    from orvex.sim import Simulator

    with Simulator() as sim:
        measure(orvex, _orvex, sim, False)
        if shared:
            measure(orvex, _orvex, sim, True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
