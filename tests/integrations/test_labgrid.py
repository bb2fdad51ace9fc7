"""orvex.labgrid against Debian's labgrid, with orvex-sim as the hub and the meter.

ctest runs it with the build tree's package on PYTHONPATH and ORVEX_SIM naming the simulator. The
environment files are the ones a user writes: the hub named by serial number and port (and its TCP
address, since discovery is not used on the test machine's interfaces)."""
import os
import subprocess
import sys
import textwrap
import time

import pytest

from labgrid import Environment  # noqa: E402

from orvex.sim import Simulator  # noqa: E402

SIM = os.environ.get("ORVEX_SIM")
PORT = 3


class _Rig:
    """orvex-sim with the models named, and the serial numbers as the environment files write them."""

    def __init__(self, *models):
        self.sim = Simulator(models=models, program=SIM).start()
        self.port = self.sim.tcp_port
        self.serials = ["%08X" % n for n in self.sim.serial_numbers]
        self.hub = self.meter = self.serials[0]

    def command(self, line):
        return self.sim.command(line)


@pytest.fixture
def sim():
    r = _Rig("hub8")
    yield r
    r.sim.stop()


@pytest.fixture
def meter_sim():
    r = _Rig("pd-meter")
    yield r
    r.sim.stop()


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


def _port(sim):
    """The simulated port as the simulator measures it: on, microvolts, power_ons, ..."""
    return sim.sim.port(PORT)


def _wait_for(predicate, seconds=60.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.01)
    return False


def test_power_on_off_and_cycle_seen_at_the_simulated_port(tmp_path, sim):
    target = Environment(_env_file(tmp_path, sim, delay=0.5)).get_target("main")
    power = target.get_driver("PowerProtocol")
    target.activate(power)
    # The simulated port follows its switch at the simulator's next tick.
    power.off()
    assert power.get() is False
    assert _wait_for(lambda: _port(sim)["on"] is False)
    assert _wait_for(lambda: power.voltage() == 0.0)  # VBUS falls once the port is off
    power.on()
    assert power.get() is True
    assert _wait_for(lambda: _port(sim)["on"] is True)
    # The cycle, counted by the simulator: the port went off and came on again exactly once.
    before = _port(sim)["power_ons"]
    power.cycle()
    assert _wait_for(lambda: _port(sim)["power_ons"] == before + 1), _port(sim)
    assert _port(sim)["on"] is True
    # labgrid's reset protocol goes through the same power driver.
    assert target.get_driver("ResetProtocol") is power
    assert _wait_for(lambda: power.voltage() == pytest.approx(5.012))  # in volts, once VBUS has risen
    assert power.current() == pytest.approx(0.152)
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
import time


def test_board_boots_after_a_power_cycle(target):
    power = target.get_driver("PowerProtocol")
    target.activate(power)
    power.off()
    assert not power.get()
    power.cycle()
    assert power.get()
    deadline = time.monotonic() + 30
    while power.voltage() < 4.5 and time.monotonic() < deadline:  # VBUS rises in a moment
        time.sleep(0.01)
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
    assert _wait_for(lambda: _port(sim)["on"] is True and _port(sim)["power_ons"] >= 2), _port(sim)
