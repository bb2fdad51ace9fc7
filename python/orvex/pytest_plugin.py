"""A pytest plugin with an ``orvex_sim`` fixture: a simulated rig per test.

Installed with the package and registered by its entry point, so a test
needs nothing more than the fixture (without the installed entry point, add
``-p orvex.pytest_plugin`` or ``pytest_plugins = ["orvex.pytest_plugin"]`` in
a conftest.py):

    def test_port_switches_off(orvex_sim):
        with orvex_sim.connect() as hub:
            hub.port[3].enabled = 0
            assert orvex_sim.wait_for(lambda: hub.port[3].vbusVoltage == 0)

The simulator runs one hub8 unless a marker says otherwise:

    @pytest.mark.orvex_sim(models=["hub8", "pd-meter@4/port1"], speed=10)
    def test_meter(orvex_sim): ...

The marker takes the arguments of ``orvex.sim.Simulator``. ``--orvex-sim PATH``
(or ``$ORVEX_SIM``) names the program.
"""
import pytest

from .sim import Simulator


def pytest_addoption(parser):
    parser.addoption("--orvex-sim", default=None, metavar="PATH",
                     help="the orvex-sim program the orvex_sim fixture starts (default: $ORVEX_SIM, then next to "
                          "the orvex package, then PATH)")


def pytest_configure(config):
    config.addinivalue_line("markers", "orvex_sim(models=[...], speed=..., scenario=..., ...): how the orvex_sim "
                                       "fixture starts its simulator (the arguments of orvex.sim.Simulator)")


@pytest.fixture
def orvex_sim(request):
    """A running orvex.sim.Simulator, stopped after the test."""
    marker = request.node.get_closest_marker("orvex_sim")
    kwargs = dict(marker.kwargs) if marker else {}
    if marker and marker.args:
        kwargs.setdefault("models", list(marker.args))
    kwargs.setdefault("program", request.config.getoption("--orvex-sim"))
    with Simulator(**kwargs) as sim:
        yield sim
