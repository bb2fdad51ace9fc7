"""The rig example folder run as a user runs it: the C++ and the Python port
logger against orvex.sim, and the user-style pytest file on the installed
orvex_sim fixture (found by its entry point, and named with -p). ctest runs
it with PYTHONPATH on the build tree's package, ORVEX_SIM naming the
simulator and ORVEX_RIG_LOGGER the C++ example."""
import csv
import os
import subprocess
import sys

import pytest

from orvex.sim import Simulator

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLE = os.path.join(HERE, "..", "..", "examples", "rig")


def check_log(path):
    rows = list(csv.DictReader(open(path)))
    assert len(rows) == 8 * 3  # each port: as found, off, on again
    for i in range(8):
        found, off, on = rows[3 * i:3 * i + 3]
        assert int(found["port"]) == i
        assert (off["enabled"], float(off["volts"]), float(off["amps"])) == ("0", 0.0, 0.0)
        assert (on["enabled"], float(on["volts"]), float(on["amps"])) == ("1", 5.012, 0.152)


def test_cpp_port_logger(tmp_path):
    logger = os.environ.get("ORVEX_RIG_LOGGER")
    if not logger:
        pytest.skip("ORVEX_RIG_LOGGER names no built example")
    with Simulator() as sim:
        r = subprocess.run([logger, "127.0.0.1", str(sim.tcp_port), str(tmp_path / "ports.csv")],
                           capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stderr
    check_log(tmp_path / "ports.csv")


def test_python_port_logger(tmp_path):
    r = subprocess.run([sys.executable, os.path.join(EXAMPLE, "port_logger.py"), "--sim", str(tmp_path / "p.csv")],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    check_log(tmp_path / "p.csv")


@pytest.mark.parametrize("extra", [[], ["-p", "orvex.pytest_plugin"]], ids=["entry point", "named"])
def test_users_pytest_file_on_the_fixture(tmp_path, extra):
    r = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *extra,
                        os.path.join(EXAMPLE, "test_hub_ports.py")],
                       capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "3 passed" in r.stdout
