"""pip builds and installs the package from the source tree into virtual environments, with no PyPI.

Debian's python3: a venv with --system-site-packages and pip install --no-build-isolation . (Debian's
setuptools and wheel). Another python3 (3.9 or later) on PATH, when there is one: a plain venv, a
wheel built with pip wheel --no-index --find-links /usr/share/python-wheels (Debian's setuptools and
wheel as wheels), then installed. Each venv then imports orvex with no environment, finds its stubs
beside it, and reads a port of orvex-sim.

Regression: the package was reachable only through a CMake install into Debian's dist-packages, so a
virtual environment or another interpreter could not use it.

Usage: pip_test.py SOURCE_DIR WORK_DIR ORVEX_SIM
"""
import json
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from tool_support import simulator_class  # noqa: E402

Simulator = simulator_class()
SOURCE, WORK, SIM = sys.argv[1:4]
WHEELS = "/usr/share/python-wheels"

CHECK = """
import json, os, sys
import orvex
here = os.path.dirname(orvex.__file__)
assert here.startswith(sys.prefix), (here, sys.prefix)
assert os.path.exists(os.path.join(here, "__init__.pyi")) and os.path.exists(os.path.join(here, "py.typed"))
with orvex.Module.tcp("127.0.0.1", int(sys.argv[1])) as m:
    print(json.dumps({"volts": m.port[3].vbusVoltage, "serial": m.system.serialNumber}))
"""


def run(args, **kw):
    kw.setdefault("timeout", 1200)
    r = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)
    return r.returncode, r.stdout


def interpreters():
    """(name, python, how): Debian's, and the python3 on PATH when it is another one of 3.9 or later."""
    found = [("debian", "/usr/bin/python3", "no-build-isolation")]
    other = shutil.which("python3")
    if other and os.path.realpath(other) != os.path.realpath("/usr/bin/python3"):
        rc, out = run([other, "-c", "import sys; print(sys.version_info >= (3, 9), sys.executable)"])
        if rc == 0 and out.startswith("True"):
            found.append(("path", out.split()[1], "wheel"))
    return found


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    sim = Simulator(models=["hub8"], program=SIM).start()
    info = sim.info
    failures = []
    try:
        for name, python, how in interpreters():
            venv = os.path.join(WORK, name)
            make = [python, "-m", "venv", venv] + (["--system-site-packages"] if how == "no-build-isolation" else [])
            rc, out = run(make)
            if rc != 0:
                failures.append("%s: venv: %s" % (name, out[-500:]))
                continue
            pip = [os.path.join(venv, "bin", "python"), "-m", "pip", "--disable-pip-version-check", "--no-input"]
            if how == "no-build-isolation":
                rc, out = run(pip + ["install", "--no-build-isolation", "--no-deps", SOURCE], cwd=WORK)
            else:
                wheels = os.path.join(WORK, name + "-wheels")
                rc, out = run(pip + ["wheel", "--no-index", "--find-links", WHEELS, "--no-deps", "-w", wheels, SOURCE],
                              cwd=WORK)
                if rc == 0:
                    built = [os.path.join(wheels, f) for f in os.listdir(wheels) if f.startswith("orvex-")]
                    rc, out = run(pip + ["install", "--no-index", "--no-deps", *built], cwd=WORK)
            if rc != 0:
                failures.append("%s (%s): pip: %s" % (name, python, out[-1500:]))
                continue
            rc, out = run([os.path.join(venv, "bin", "python"), "-c", CHECK, str(info["tcp_port"])], env={}, cwd="/")
            if rc != 0:
                failures.append("%s (%s): import and read: %s" % (name, python, out[-800:]))
                continue
            got = json.loads(out.strip().splitlines()[-1])
            if got["serial"] != info["modules"][0]["serial"] or got["volts"] != 5012000:
                failures.append("%s: read %r" % (name, got))
            print("%s (%s, %s): installed, imported, read port 3" % (name, python, how))
    finally:
        sim.stop()
    for f in failures:
        print("FAIL:", f)
    if failures:
        return 1
    shutil.rmtree(WORK, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
