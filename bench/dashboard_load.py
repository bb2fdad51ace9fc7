#!/usr/bin/env python3
"""Does the dashboard slow the modules' other users? The round trip of another
program's get through the same sharing server, without the page, with the page
open and plotting 1,000 samples a second, and without it again, in one run.

    bench/dashboard_load.py build/orvex build/orvex-sim build/python

Runs inside a private network namespace it makes itself (the sharing server
announces itself by broadcast). Needs Debian's python3 with python3-selenium,
chromium and chromium-driver.
"""
import json
import os
import re
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "tools"))

if os.environ.get("ORVEX_TEST_NETNS") != "1":
    env = dict(os.environ, ORVEX_TEST_NETNS="1", PATH="/usr/sbin:/sbin:" + os.environ["PATH"])
    sys.exit(subprocess.run(["unshare", "-rn", "sh", "-c", 'ip link set lo up && exec "$0" "$@"', sys.executable,
                             *sys.argv], env=env).returncode)

ORVEX, SIM, PYDIR = sys.argv[1:4]
sys.path.insert(0, PYDIR)
import orvex  # noqa: E402
import dashboard_test  # noqa: E402  (its headless Chromium)

sim = subprocess.Popen([SIM, "--model", "hub8", "--tick-ms", "1"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
port = json.loads(sim.stdout.readline())["tcp_port"]
serve = subprocess.Popen([ORVEX, "serve", "--tcp", "127.0.0.1:%d" % port, "--http", "127.0.0.1:0"],
                         stdout=subprocess.PIPE, text=True)
server_port = int(re.search(r"at 127\.0\.0\.1:(\d+)", serve.stdout.readline()).group(1))
url = re.search(r"dashboard at (\S+)", serve.stdout.readline()).group(1)

spec = orvex.LinkSpec(orvex.SHARED)
spec.ip_address, spec.port = "127.0.0.1", server_port
client = orvex.Module().connect_spec(spec, sharing=True)


def round_trips(n=1500):
    times = []
    for _ in range(n):
        t0 = time.perf_counter()
        client.system.serialNumber
        times.append(time.perf_counter() - t0)
    return statistics.median(times) * 1e6


before = round_trips(4000)
driver, why = dashboard_test.chrome()
if not driver:
    sys.exit("no browser: " + why)
driver.get(url + "#module/" + ("%08X" % client.system.serialNumber))
time.sleep(1)
driver.find_element("id", "plot-path").send_keys("port[0].vbusCurrent")
driver.find_element("id", "plot-add").click()
sim.stdin.write("stream 2 37 2 0 1\n")  # the value, unasked, every millisecond
sim.stdin.flush()
time.sleep(2)
n0 = driver.execute_script("return Chart.getChart(document.getElementById('plot')).data.datasets[0].data.length")
t0 = time.perf_counter()
with_page = round_trips(4000)
time.sleep(0.5)  # the page's last poll
n1 = driver.execute_script("return Chart.getChart(document.getElementById('plot')).data.datasets[0].data.length")
rate = (n1 - n0) / (time.perf_counter() - t0)
driver.quit()
sim.stdin.write("stream 2 37 2 0 0\n")
sim.stdin.flush()
after = round_trips(4000)
print("another program's get through the server, medians of 4000: without the page %.0f us; with the page plotting "
      "%.0f samples/s %.0f us (ratio %.2f); without the page again %.0f us"
      % (before, rate, with_page, with_page / before, after))
client.disconnect()
serve.terminate()
serve.wait()
sim.stdin.close()
sim.wait()
