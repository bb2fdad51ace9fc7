"""The orvex Python package against orvex-sim (pytest; ctest runs it with the
build tree's package on PYTHONPATH and ORVEX_SIM naming the simulator)."""
import gc
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import orvex
from orvex.sim import Simulator

# The simulated rig of every test: the orvex_sim fixture of the package's pytest plugin (orvex.sim's
# Simulator, found by ORVEX_SIM), with a hub and a meter.
RIG = ["hub8", "pd-meter@4"]
pytestmark = pytest.mark.orvex_sim(models=RIG)


@pytest.fixture
def sim(orvex_sim):
    return orvex_sim


@pytest.fixture
def module(sim):
    with orvex.Module.tcp("127.0.0.1", sim.tcp_port) as m:
        yield m


def test_connect_and_info(module, sim):
    info = module.info()
    assert info["serial_number"] == sim.serial_numbers[0]
    assert info["model_name"] == "HubTwoByFour"
    assert info["firmware"].count(".") == 2
    assert module.connected
    assert module.spec.port == sim.tcp_port
    assert "tcpip" in repr(module.spec) and "127.0.0.1:%d" % sim.tcp_port in repr(module.spec)


def test_generated_classes_get_and_set(module, sim):
    assert isinstance(module.port[3], orvex.PortClass)
    module.port[3].enabled = 0
    assert module.port[3].enabled == 0
    assert sim.command("get 2 37 5 3") == "ok 0"
    module.port[3].enabled = 1
    assert module.system.serialNumber == sim.serial_numbers[0]  # the group alone stands for index 0
    assert len(module.port) == 8
    with pytest.raises(ValueError):
        module.port[3].enabled = 256
    with pytest.raises(AttributeError):
        module.port[3].vbusVoltage = 1  # read-only
    with pytest.raises(AttributeError):
        module.nothing


def test_a_group_is_its_entity_0_and_options_behave_as_properties(module, sim):
    # module.<class> is the group and the class's entity 0 at once; its options are entity 0's.
    assert isinstance(module.port, orvex.PortClass) and module.port.index == 0
    module.port.enabled = 0
    assert sim.command("get 2 37 5 0") == "ok 0" and module.port[0].enabled == 0
    module.port.enabled = 1
    assert module.port.read("enabled").raw == 1
    for wrong, error in ((lambda: delattr(module.port[3], "enabled"), AttributeError),
                         (lambda: setattr(module.port[3], "enabled", "on"), TypeError),
                         (lambda: setattr(module.port[3], "enabled", -1), ValueError)):
        with pytest.raises(error):
            wrong()
    assert module.port[3].enabled == 1
    assert orvex.PortClass.enabled.__doc__.startswith("enabled: int (u8), option ")


@pytest.mark.parametrize("native_type,name,where", [
    ("LINK_TYPE_USB", "usb", ""),
    ("LINK_TYPE_TCPIP", "tcpip", " 127.0.0.1:9000"),
    ("LINK_TYPE_SERIAL", "serial", " /dev/ttyX@115200"),
    ("LINK_TYPE_CLIENT", "shared", " 127.0.0.1:9000"),
    ("LINK_TYPE_CLIENT_USB", "shared-usb", " 127.0.0.1:9000"),
    ("LINK_TYPE_CLIENT_TCPIP", "shared-tcpip", " 127.0.0.1:9000"),
    ("LINK_TYPE_CLIENT_SERIAL", "shared-serial", " 127.0.0.1:9000"),
])
def test_specifiers_name_the_librarys_transports(native_type, name, where):
    # The package's transport numbers are the native module's, and every one of them is named.
    spec = orvex.LinkSpec(getattr(orvex._orvex, native_type))
    if name == "serial":  # the address and the port name share their room in a specifier
        spec.serial_port, spec.baud_rate = "/dev/ttyX", 115200
    else:
        spec.ip_address, spec.port = "127.0.0.1", 9000
    assert repr(spec).startswith("LinkSpec(%s serial=" % name) and repr(spec).endswith("%s)" % where)
    assert (orvex.USB, orvex.TCPIP, orvex.SERIAL, orvex.SHARED) == (1, 2, 3, 4)


def test_byte_sequences_are_bytes(module):
    assert module.system.name == b"hub8"
    module.system.name = b"bench 7"
    assert module.system.name == b"bench 7"


def test_error_replies_raise_orvex_error(module):
    with pytest.raises(orvex.Error) as e:
        module.system.led = 5  # the module allows 0 and 1
    assert (e.value.code, e.value.name) == (13, "aErrRange")
    assert e.value.description
    with pytest.raises(orvex.Error) as e:
        module.port[3].vconnVoltage  # not on this hub
    assert e.value.name == "aErrInvalidOption"


def test_stream_callback(module):
    got = []
    done = threading.Event()

    def on_sample(timestamp, value, subindex):
        got.append(value)
        if len(got) >= 3:
            done.set()

    module.port[0].stream("vbusCurrent", on_sample)
    assert done.wait(10)
    module.port[0].stream("vbusCurrent", None)
    assert all(v > 0 for v in got)


def test_calls_release_the_gil(sim):
    # One thread waits on a module that went silent (its get times out after 1000 ms); meanwhile the main thread
    # must be able to run Python and use a second module. If the GIL were held, it could not run at all.
    other = Simulator(models=RIG).start()
    try:
        with orvex.Module.tcp("127.0.0.1", sim.tcp_port) as quiet, \
                orvex.Module.tcp("127.0.0.1", other.tcp_port) as busy:
            assert sim.command("silent on") == "ok"
            entered, returned = threading.Event(), threading.Event()
            errors = []

            def wait_on_quiet():
                entered.set()
                try:
                    quiet.system.serialNumber
                except orvex.Error as e:
                    errors.append(e.name)
                returned.set()

            t = threading.Thread(target=wait_on_quiet)
            t.start()
            entered.wait()
            time.sleep(0.05)  # let it get inside the call
            assert busy.system.serialNumber == other.serial_numbers[0]
            assert not returned.is_set()
            t.join()
            assert errors == ["aErrTimeout"]
            sim.command("silent off")
    finally:
        other.stop()


def test_a_module_collected_with_a_stream_registered(sim):
    m = orvex.Module.tcp("127.0.0.1", sim.tcp_port)
    m.port[0].stream("vbusCurrent", lambda *a: None)
    del m
    gc.collect()
    time.sleep(0.3)  # samples keep arriving at the simulator's end; nothing may reach the freed module


def test_raw_packets_through_link(module):
    # The echo command (23) sends its bytes back.
    module.link.send(2, 23, b"\x01\x02\x03")
    assert module.link.receive(2, bytes([23])) == b"\x17\x01\x02\x03"


def test_discover_returns_specifiers():
    assert isinstance(orvex.discover(orvex.USB), list)


# The script of the test below: it makes one call again and again on a module that never answers (each ends at
# its time-out) until Ctrl-C, and says which handler saw the interrupt.
_INTERRUPTED_SCRIPT = r"""
import sys
import orvex

m = orvex.Module.tcp("127.0.0.1", int(sys.argv[1]))
calls = {
    "get": lambda: m.system.serialNumber,
    "set": lambda: setattr(m.port[3], "enabled", 0),
    "raw receive": lambda: m.link.receive(2, bytes([23])),
}
call = calls[sys.argv[2]]
print("connected", flush=True)
sys.stdin.readline()  # the module has gone silent
try:
    first = True
    while True:
        try:
            call()
        except orvex.Error as e:
            if first:
                print("timed out " + e.name, flush=True)
                first = False
except KeyboardInterrupt:
    print("except KeyboardInterrupt ran", flush=True)
"""


@pytest.mark.parametrize("call", ["get", "set", "raw receive"])
def test_ctrl_c_during_a_call_raises_keyboard_interrupt(sim, call, tmp_path):
    # Fault: a Ctrl-C while a call waited reached the script as RuntimeError ("error_already_set ... REPLACED BY
    # KeyboardInterrupt"), so the script's except KeyboardInterrupt never ran.
    script = tmp_path / "interrupted.py"
    script.write_text(_INTERRUPTED_SCRIPT)
    p = subprocess.Popen([sys.executable, str(script), str(sim.tcp_port), call], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert p.stdout.readline().strip() == "connected"
        assert sim.command("silent on") == "ok"
        p.stdin.write("go\n")
        p.stdin.flush()
        # From here the script spends its time inside calls that wait for their time-out.
        assert p.stdout.readline().strip() == "timed out aErrTimeout"
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=30)
    finally:
        if p.poll() is None:
            p.kill()
            p.communicate()
    assert "except KeyboardInterrupt ran" in out, err
    assert "RuntimeError" not in err
    assert p.returncode == 0, err


def test_iterating_a_group_yields_the_entities_len_counts(module):
    # Fault: `for p in m.port` went on to index 31 (32 entities) while len(m.port) said 8.
    ports = list(module.port)
    assert len(ports) == len(module.port) == 8
    assert [p.index for p in ports] == list(range(8))
    assert [p.name for p in module.port][3] == b"port3"
    assert len(list(module.system)) == 1


def test_read_gives_the_value_with_its_unit_and_properties_stay_exact(module):
    q = module.port[3].read("vbusVoltage")
    assert (str(q), q.value, q.raw, q.unit) == ("5.012 V", 5.012, 5012000, "V")
    assert str(q.exact) == "5.012"
    assert module.port[3].vbusVoltage == 5012000 and isinstance(module.port[3].vbusVoltage, int)
    assert str(module.port[3].read("vbusCurrent")) == "152 mA"
    assert str(module.system.read("temperature")) == "34.5 \u00b0C"
    assert str(module.usb.read("portCurrentLimit", 2)) == "2 A"
    enabled = module.port[3].read("enabled")
    assert (str(enabled), enabled.raw, enabled.unit, enabled.value) == ("enabled", 1, None, 1)
    assert module.system.read("serialNumber").raw == module.system.serialNumber
    for wrong, error in ((lambda: module.port[3].read("name"), TypeError),
                         (lambda: module.usb.read("portCurrent"), TypeError),
                         (lambda: module.port[3].read("vbusVoltage", 1), TypeError),
                         (lambda: module.port[3].read("bogus"), AttributeError)):
        with pytest.raises(error):
            wrong()


def test_stream_callbacks_get_seconds_with_the_module_tick_beside(module):
    # Fault: callbacks got only the module's raw tick count, which no reader takes for seconds.
    got = []
    done = threading.Event()

    def on_sample(t, value, subindex):
        got.append((t, value))
        if len(got) >= 2:
            done.set()

    module.port[0].stream("vbusCurrent", on_sample)
    assert done.wait(10)
    module.port[0].stream("vbusCurrent", None)
    (t0, v0), (t1, _) = got[0], got[1]
    assert isinstance(t0, orvex.StreamTime) and isinstance(t0, float)
    assert t0 == t0.ticks / 1e6
    assert 0 < t1 - t0 < 5  # the simulated module streams every few tens of milliseconds
    assert v0 == 152000


def test_discovery_without_a_transport_looks_everywhere(monkeypatch):
    # Fault: orvex.discover() looked on USB only, while the tool looks everywhere. Asked here without the
    # transports' own searches (they broadcast), only which ones are asked.
    asked = []

    def fake(transport):
        asked.append(transport)
        spec = orvex.LinkSpec(transport)
        spec.serial_number = transport
        return [spec]

    monkeypatch.setattr(orvex._orvex, "discover", fake)
    found = orvex.discover()
    assert sorted(asked) == sorted([orvex.USB, orvex.TCPIP, orvex.SHARED])
    assert asked[0] == orvex.SHARED  # shared modules first, as the tool prefers them
    assert len(found) == 3
    asked.clear()
    orvex.discover(orvex.USB)
    assert asked == [orvex.USB]
