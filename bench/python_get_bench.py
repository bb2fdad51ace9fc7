#!/usr/bin/env python3
"""A get round trip from Python against the same get from C++, in one process
and on one link to orvex-sim, interleaved in rounds so that both see the same
machine: m.system.serialNumber through the package, and
SystemClass::getSerialNumber through the library's classes.

    PYTHONPATH=build/python python3 bench/python_get_bench.py build/orvex-sim
"""
import json
import statistics
import subprocess
import sys
import time

import orvex
from orvex import _orvex

sim = subprocess.Popen([sys.argv[1]], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
port = json.loads(sim.stdout.readline())["tcp_port"]
py_times, cpp_times = [], []
with orvex.Module.tcp("127.0.0.1", port) as m:
    for _ in range(200):  # warm up
        m.system.serialNumber
    for _ in range(20):
        for _ in range(250):
            t0 = time.perf_counter()
            m.system.serialNumber
            py_times.append(time.perf_counter() - t0)
        cpp_times += _orvex._time_native_gets(m._native, 250)
sim.stdin.close()
sim.wait()
py, cpp = statistics.median(py_times), statistics.median(cpp_times)
print("get round trip, median of %d each: Python %.1f us, C++ %.1f us, difference %.1f us, ratio %.3f"
      % (len(py_times), py * 1e6, cpp * 1e6, (py - cpp) * 1e6, py / cpp))
