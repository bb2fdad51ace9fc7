"""Checks the built Debian packages by unpacking them into a throw-away root (no install on the machine).

Every package holds what it must (a file that stops being installed fails here), the programs run from
the unpacked root, the Python package imports from it, a C program builds and runs against the
development package through its pkg-config file, and the service unit and udev rules name the
installed paths (/usr/bin/orvex, /lib/udev/rules.d).

Usage: deb_check.py DEB_DIR [SOURCE_DIR]
"""
import glob
import os
import subprocess
import sys
import tempfile

DEBS = sys.argv[1]
SOURCE = sys.argv[2] if len(sys.argv) > 2 else os.path.join(os.path.dirname(__file__), "..", "..")
MULTIARCH = subprocess.run(["dpkg-architecture", "-qDEB_HOST_MULTIARCH"], stdout=subprocess.PIPE,
                           text=True, check=True).stdout.strip()
LIB = "usr/lib/" + MULTIARCH

# package: the files (glob patterns below the root) it must hold.
EXPECTED = {
    "liborvex2": [LIB + "/liborvex.so.2", LIB + "/liborvex.so.2.*"],
    "liborvex-dev": ["usr/include/orvex/Orvex.h", "usr/include/orvex/EntityClasses.h", "usr/include/orvex/PortClass.def",
                     LIB + "/liborvex.so", LIB + "/liborvex.a", LIB + "/pkgconfig/orvex.pc",
                     LIB + "/cmake/Orvex/OrvexConfig.cmake", LIB + "/cmake/Orvex/OrvexTargets.cmake"],
    "orvex-tools": ["usr/bin/orvex", "usr/bin/orvex-sim", "usr/share/man/man1/orvex.1.gz",
                    "usr/share/man/man1/orvex-sim.1.gz", "usr/share/bash-completion/completions/orvex",
                    "lib/systemd/system/orvex-serve.service", "lib/udev/rules.d/70-orvex.rules",
                    "usr/share/orvex/dashboard/index.html"],
    "python3-orvex": ["usr/lib/python3/dist-packages/orvex/__init__.py", "usr/lib/python3/dist-packages/orvex/__init__.pyi",
                      "usr/lib/python3/dist-packages/orvex/py.typed", "usr/lib/python3/dist-packages/orvex/labgrid.py",
                      "usr/lib/python3/dist-packages/orvex/_orvex*.so", "usr/lib/python3/dist-packages/orvex/sim.py",
                      "usr/lib/python3/dist-packages/orvex-*.dist-info/entry_points.txt"],
}


def run(args, **kw):
    r = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300, **kw)
    return r.returncode, r.stdout


def main():
    failures = []
    with tempfile.TemporaryDirectory() as root:
        for package, patterns in EXPECTED.items():
            debs = glob.glob(os.path.join(DEBS, package + "_*.deb"))
            if len(debs) != 1:
                failures.append("%s: %d packages in %s" % (package, len(debs), DEBS))
                continue
            rc, out = run(["dpkg-deb", "-x", debs[0], root])
            if rc != 0:
                failures.append("%s: dpkg-deb -x: %s" % (package, out))
            for p in patterns:
                if not glob.glob(os.path.join(root, p)):
                    failures.append("%s lacks %s" % (package, p))
        lib = os.path.join(root, LIB)
        env = {"LD_LIBRARY_PATH": lib, "PATH": "/usr/bin:/bin"}
        for program in ("orvex", "orvex-sim"):
            rc, out = run([os.path.join(root, "usr/bin", program), "--help"], env=env)
            if rc != 0:
                failures.append("%s --help: exit %d: %s" % (program, rc, out[:300]))
        rc, out = run(["/usr/bin/python3", "-c", "import orvex, sys; print(orvex.__file__, orvex.PortClass)"],
                      env=dict(env, PYTHONPATH=os.path.join(root, "usr/lib/python3/dist-packages")), cwd="/")
        if rc != 0 or root not in out:
            failures.append("import orvex from the package: %s" % out[-400:])
        unit = open(os.path.join(root, "lib/systemd/system/orvex-serve.service")).read()
        if "ExecStart=/usr/bin/orvex serve" not in unit:
            failures.append("the unit does not start /usr/bin/orvex")
        rules = open(os.path.join(root, "lib/udev/rules.d/70-orvex.rules")).read()
        if "Installed in /lib/udev/rules.d/" not in rules:
            failures.append("the udev rules do not name /lib/udev/rules.d")
        # The development package as a Makefile user takes it: pkg-config, then the C compiler.
        pc = dict(env, PKG_CONFIG_PATH=os.path.join(lib, "pkgconfig"), PKG_CONFIG_LIBDIR="")
        rc, flags = run(["pkg-config", "--cflags", "--libs", "orvex"], env=pc)
        exe = os.path.join(root, "consumer")
        if rc == 0:
            rc, out = run(["cc", "-std=c99", "-Wall", "-Werror", os.path.join(SOURCE, "tests/install/consumer/consumer.c"),
                           *flags.split(), "-o", exe])
            if rc == 0:
                rc, out = run([exe], env=env)
        if rc != 0:
            failures.append("consumer against the development package: %s" % (out or flags)[-400:])
    for f in failures:
        print("FAIL:", f)
    if failures:
        return 1
    print("Debian packages: contents, programs, Python import and the pkg-config consumer all check")
    return 0


if __name__ == "__main__":
    sys.exit(main())
