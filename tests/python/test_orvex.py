"""The orvex Python package against orvex-sim (pytest; ctest runs it with the
build tree's package on PYTHONPATH and ORVEX_SIM naming the simulator)."""
import gc
import json
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import orvex

SIM = os.environ.get("ORVEX_SIM", "orvex-sim")


class Sim:
    def __init__(self):
        self.proc = subprocess.Popen([SIM, "--model", "hub8", "--model", "pd-meter@4"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        info = json.loads(self.proc.stdout.readline())
        self.port = info["tcp_port"]
        self.serial = info["modules"][0]["serial"]

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()


@pytest.fixture
def sim():
    s = Sim()
    yield s
    s.stop()


@pytest.fixture
def module(sim):
    with orvex.Module.tcp("127.0.0.1", sim.port) as m:
        yield m


def test_connect_and_info(module, sim):
    info = module.info()
    assert info["serial_number"] == sim.serial
    assert info["model_name"] == "HubTwoByFour"
    assert info["firmware"].count(".") == 2
    assert module.connected
    assert module.spec.port == sim.port
    assert "tcpip" in repr(module.spec) and "127.0.0.1:%d" % sim.port in repr(module.spec)


def test_generated_classes_get_and_set(module, sim):
    assert isinstance(module.port[3], orvex.PortClass)
    module.port[3].enabled = 0
    assert module.port[3].enabled == 0
    assert sim.command("get 2 37 5 3") == "ok 0"
    module.port[3].enabled = 1
    assert module.system.serialNumber == sim.serial  # the group alone stands for index 0
    assert len(module.port) == 8
    with pytest.raises(ValueError):
        module.port[3].enabled = 256
    with pytest.raises(AttributeError):
        module.port[3].vbusVoltage = 1  # read-only
    with pytest.raises(AttributeError):
        module.nothing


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
    other = Sim()
    try:
        with orvex.Module.tcp("127.0.0.1", sim.port) as quiet, orvex.Module.tcp("127.0.0.1", other.port) as busy:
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
            assert busy.system.serialNumber == other.serial
            assert not returned.is_set()
            t.join()
            assert errors == ["aErrTimeout"]
            sim.command("silent off")
    finally:
        other.stop()


def test_a_module_collected_with_a_stream_registered(sim):
    m = orvex.Module.tcp("127.0.0.1", sim.port)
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
    p = subprocess.Popen([sys.executable, str(script), str(sim.port), call], stdin=subprocess.PIPE,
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
