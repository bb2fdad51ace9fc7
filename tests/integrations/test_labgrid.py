"""orvex.labgrid against Debian's labgrid, with orvex-sim as the hub and the meter.

ctest runs it with the build tree's package on PYTHONPATH and ORVEX_SIM naming the simulator. The
environment files are the ones a user writes: the hub named by serial number and port (and its TCP
address, since discovery is not used on the test machine's interfaces)."""
import json
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tools"))
import tool_support  # noqa: E402  (the simulator helper the tool tests use)

from labgrid import Environment  # noqa: E402

tool_support.SIM = os.environ.get("ORVEX_SIM", "orvex-sim")
PORT = 3
ENABLED = "37 5"  # port class, option enabled


class _MeterSim(tool_support.Sim):
    """A power-delivery meter of its own (address 2) on 127.0.0.1."""

    def __init__(self):
        self.proc = subprocess.Popen([tool_support.SIM, "--model", "pd-meter"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        info = json.loads(self.proc.stdout.readline())
        self.port = info["tcp_port"]
        self.meter = "%08X" % info["modules"][0]["serial"]


@pytest.fixture
def sim():
    s = tool_support.Sim()
    yield s
    s.stop()


@pytest.fixture
def meter_sim():
    s = _MeterSim()
    yield s
    s.stop()


def _env_file(tmp_path, sim, delay=2.0, serial=None, meter=None):
    path = tmp_path / "env.yaml"
    path.write_text(textwrap.dedent("""\
        imports:
          - orvex.labgrid
        targets:
          main:
            resources:
              OrvexPowerPort:
                serial: "%s"
                index: %d
                tcp: "127.0.0.1:%d"
              OrvexPowerMeter:
                serial: "%s"
                index: 0
                tcp: "127.0.0.1:%d"
            drivers:
              OrvexPowerDriver:
                delay: %s
              OrvexPowerMeterDriver: {}
        """ % (serial or sim.hub, PORT, sim.port, (meter or sim).meter, (meter or sim).port, delay)))
    return str(path)


def _sim_port_enabled(sim):
    answer = sim.command("get 2 %s %d" % (ENABLED, PORT))
    assert answer.startswith("ok "), answer
    return int(answer.split()[1], 0)


def _wait_for(predicate, seconds=60.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.01)
    return False


def test_power_on_off_and_cycle_seen_at_the_simulated_port(tmp_path, sim):
    target = Environment(_env_file(tmp_path, sim, delay=3.0)).get_target("main")
    power = target.get_driver("PowerProtocol")
    target.activate(power)
    power.off()
    assert _sim_port_enabled(sim) == 0 and power.get() is False
    power.on()
    assert _sim_port_enabled(sim) == 1 and power.get() is True
    # The cycle, watched from the simulator's side: the port goes off, then on again.
    states = []
    cycling = threading.Thread(target=power.cycle)
    cycling.start()
    assert _wait_for(lambda: states.append(_sim_port_enabled(sim)) or states[-1] == 0), states
    cycling.join(timeout=60)
    assert not cycling.is_alive()
    assert _sim_port_enabled(sim) == 1
    # labgrid's reset protocol goes through the same power driver.
    assert target.get_driver("ResetProtocol") is power
    assert power.voltage() == pytest.approx(5.012) and power.current() == pytest.approx(0.152)
    target.deactivate(power)


def test_meter_reads_volts_amps_and_watts(tmp_path, sim, meter_sim):
    target = Environment(_env_file(tmp_path, sim, meter=meter_sim)).get_target("main")
    meter = target.get_driver("OrvexPowerMeterDriver")
    target.activate(meter)
    assert meter.voltage() == pytest.approx(20.01)
    assert meter.current() == pytest.approx(2.25)
    assert meter.power() == pytest.approx(20.01 * 2.25)
    target.deactivate(meter)


def test_a_hub_with_another_serial_at_the_address_is_refused(tmp_path, sim):
    target = Environment(_env_file(tmp_path, sim, serial="0BADF00D")).get_target("main")
    power = target.get_driver("PowerProtocol", activate=False)
    with pytest.raises(ValueError, match="not 0BADF00D"):
        target.activate(power)


@pytest.mark.parametrize("field,value,message", [
    ("serial", '"hub"', "not a serial number"),
    ("index", '"x"', "invalid literal"),
    ("tcp", '"127.0.0.1"', "HOST:PORT expected"),
])
def test_bad_resource_attributes_are_refused(tmp_path, sim, field, value, message):
    attrs = {"serial": '"%s"' % sim.hub, "index": "3", "tcp": '"127.0.0.1:%d"' % sim.port}
    attrs[field] = value
    path = tmp_path / "bad.yaml"
    path.write_text("imports: [orvex.labgrid]\ntargets:\n  main:\n    resources:\n      OrvexPowerPort:\n" +
                    "".join("        %s: %s\n" % kv for kv in attrs.items()))
    with pytest.raises(Exception, match=message):
        Environment(str(path)).get_target("main")


USER_TEST = '''
def test_board_boots_after_a_power_cycle(target):
    power = target.get_driver("PowerProtocol")
    target.activate(power)
    power.off()
    assert not power.get()
    power.cycle()
    assert power.get()
    assert 4.5 < power.voltage() < 5.5
'''


def test_labgrid_pytest_run_of_a_user_test(tmp_path, sim):
    env = _env_file(tmp_path, sim, delay=0.2)
    test = tmp_path / "test_user.py"
    test.write_text(USER_TEST)
    path = os.pathsep.join(os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p)
    r = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--lg-env", env, str(test)],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120, cwd=str(tmp_path),
                       env=dict(os.environ, PYTHONPATH=path))
    assert r.returncode == 0 and "1 passed" in r.stdout, r.stdout
    assert _sim_port_enabled(sim) == 1
