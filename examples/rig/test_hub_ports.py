"""A user's own tests of their hub code, against the simulated rig: the
orvex_sim fixture (installed with the orvex package) starts orvex-sim for
each test.   pytest test_hub_ports.py"""
import pytest


def test_port_off_reads_no_vbus(orvex_sim):
    with orvex_sim.connect() as hub:
        hub.port[3].enabled = 0
        assert orvex_sim.wait_for(lambda: hub.port[3].vbusVoltage == 0 and hub.port[3].vbusCurrent == 0)


def test_device_drawing_too_much_trips_its_port(orvex_sim):
    with orvex_sim.connect() as hub:
        orvex_sim.load("port[1]", "ramp 0.1A 3A 1s")  # a device that boots and draws more and more
        assert orvex_sim.wait_for(lambda: hub.port[1].errors & 1)
        assert hub.port[1].enabled == 0 and hub.port[1].vbusVoltage == 0
        orvex_sim.load("port[1]", "current 0.5A noise 0.01A")
        hub.port[1].enabled = 1
        assert orvex_sim.wait_for(lambda: 0.48e6 <= hub.port[1].vbusCurrent <= 0.52e6)


@pytest.mark.orvex_sim(models=["hub8", "pd-meter@4/port2"])
def test_meter_behind_a_port_sees_its_power(orvex_sim):
    with orvex_sim.connect() as link:  # one connection: the meter at address 4 is reached through the hub's

        def meter_vbus():
            link.address = 4
            try:
                return link.port[0].vbusVoltage
            finally:
                link.address = 2

        link.port[2].enabled = 0
        assert orvex_sim.wait_for(lambda: meter_vbus() == 0)
        link.port[2].enabled = 1
        assert orvex_sim.wait_for(lambda: meter_vbus() == 5000000)  # the negotiated 5 V
