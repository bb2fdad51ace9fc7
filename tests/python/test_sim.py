"""orvex.sim, the simulated rig users start from Python: its life as a context
manager, control commands and their errors, names, loads, a meter behind a
port, and a scenario at speed."""
import pytest

from orvex.sim import SimError, Simulator


def test_starts_reports_its_endpoints_and_stops():
    sim = Simulator(models=["hub8", "pd-meter@4/port1"])
    assert not sim.running
    with sim:
        assert sim.running and sim.tcp_port > 0
        assert sim.addresses == [2, 4]
        assert len(set(sim.serial_numbers)) == 2
        assert [m["model_code"] for m in sim.modules] == [17, 26]
    assert not sim.running


def test_refusals_raise_with_the_reason():
    with Simulator() as sim:
        with pytest.raises(SimError, match="no entity 'nothing'"):
            sim.get("nothing[0].enabled")
        with pytest.raises(SimError, match="out of range"):
            sim.set("port[8].enabled", 0)
        with pytest.raises(SimError, match="unknown load part"):
            sim.load(1, "spike 1A")
        with pytest.raises(ValueError):
            sim.control("get port[0].enabled\nquit")
    with pytest.raises(SimError, match="did not start"):
        Simulator(models=["no-such-model"]).start()
    with pytest.raises(SimError, match="cannot run"):
        Simulator(program="/nonexistent/orvex-sim").start()


def test_values_follow_the_rig_through_the_library():
    with Simulator() as sim, sim.connect() as hub:
        assert hub.port[4].vbusVoltage == sim.get("port[4].vbusVoltage") == 5012000
        sim.set("port[4].enabled", 0)
        assert sim.wait_for(lambda: hub.port[4].vbusVoltage == 0)
        sim.set("port[4].enabled", 1)
        sim.load("port[4]", "current 0.75A")
        assert sim.wait_for(lambda: hub.port[4].vbusCurrent == 750000)
        state = sim.port(4)
        assert state["on"] and state["microamps"] == 750000 and state["load"] == "current 0.75A"
        sim.set("port[4].currentLimit", "0.5A")
        assert sim.wait_for(lambda: sim.port(4)["trips"] == 1)
        assert hub.port[4].enabled == 0 and hub.port[4].errors & 1


def test_scenario_at_speed(tmp_path):
    steps = tmp_path / "soak.txt"
    steps.write_text("at 1s set port[0].enabled 0\nat 120s load port[1] square 0.1A 0.3A 1s\n"
                     "at 240s set port[0].enabled 1\n")
    with Simulator(scenario=steps, speed=100) as sim:
        progress = sim.wait_scenario(timeout=30)
        assert (progress["done"], progress["failures"]) == (3, 0)
        assert sim.get("port[0].enabled") == 1
        assert sim.port(1)["load"] == "square 0.1A 0.3A 1s"
        assert sim.speed == 100
        sim.speed = 1
        assert sim.speed == 1
