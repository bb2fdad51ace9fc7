"""The package's type stubs against Debian's mypy: the examples pass --strict, and a script that
misspells an option or gives it the wrong type is rejected. Regression: the entity classes are made
at import, so without the stubs written at build time a checker saw no option at all and every
entity access was untyped."""
import os
import subprocess
import sys
import textwrap

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
EXAMPLES = os.path.join(ROOT, "examples", "python")


def _mypy(tmp_path, *paths):
    # Its own cache folder, so runs never share state; the package comes from PYTHONPATH (ctest's).
    r = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary",
                        "--cache-dir", str(tmp_path / "mypy-cache"), *paths],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300)
    return r.returncode, r.stdout


def test_examples_pass_strict_checking(tmp_path):
    examples = sorted(os.path.join(EXAMPLES, f) for f in os.listdir(EXAMPLES) if f.endswith(".py"))
    assert examples
    rc, out = _mypy(tmp_path, *examples)
    assert rc == 0, out


BAD = [
    # (script body, what mypy must say)
    ("m.port[3].vbusVoltag", 'has no attribute "vbusVoltag"'),
    ("m.port[3].enabled = 'on'", "incompatible types in assignment"),
    ("x: str = m.system.serialNumber", "incompatible types in assignment"),
    ("m.usb.portCurrent[1] = b''", "incompatible types in assignment"),
    ("m.nosuchclass", 'has no attribute "nosuchclass"'),
]


@pytest.mark.parametrize("body,message", BAD)
def test_wrong_use_is_rejected(tmp_path, body, message):
    script = tmp_path / "user.py"
    script.write_text(textwrap.dedent("""\
        import orvex
        m = orvex.Module.tcp("127.0.0.1", 9000)
        """) + body + "\n")
    rc, out = _mypy(tmp_path, str(script))
    assert rc != 0 and message.lower() in out.lower(), out
