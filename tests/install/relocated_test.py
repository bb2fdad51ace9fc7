"""An install to a prefix outside the system's folders works as it lands, with no environment.

Installs the build tree twice, to a scratch prefix and, staged through DESTDIR, to a prefix it names
(the way a package is built), then runs the installed orvex and imports the installed Python package
with an empty environment, and reads the service unit and the udev rules.

Regressions: the installed orvex could not find liborvex.so.2 outside /usr/local (no run path), and
the service unit named /usr/local/bin whatever the prefix.

Usage: relocated_test.py BUILD_DIR WORK_DIR PYTHON
"""
import glob
import os
import shutil
import subprocess
import sys

BUILD, WORK, PYTHON = sys.argv[1:4]


def run(args, env=None, cwd=None):
    r = subprocess.run(args, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                       timeout=300)
    return r.returncode, r.stdout


def install(prefix, destdir=None):
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    if destdir:
        env["DESTDIR"] = destdir
    rc, out = run(["cmake", "--install", BUILD, "--prefix", prefix], env=env)
    assert rc == 0, out


def check_tree(root, prefix, failures):
    """root: where the files are; prefix: what they must name."""
    orvex = os.path.join(root, "bin", "orvex")
    rc, out = run([orvex, "--help"], env={}, cwd="/")
    if rc != 0 or "Usage: orvex" not in out:
        failures.append("%s --help with no environment: exit %d: %s" % (orvex, rc, out.strip()[:300]))
    sites = glob.glob(os.path.join(root, "lib", "python3*", "*-packages"))
    if not sites:
        failures.append("no Python package under %s/lib" % root)
    for site in sites:
        code = ("import sys; sys.path.insert(0, %r); import orvex; "
                "assert orvex.__file__.startswith(%r), orvex.__file__; print(orvex.PortClass.__name__)" % (site, site))
        rc, out = run([PYTHON, "-c", code], env={}, cwd="/")
        if rc != 0 or "PortClass" not in out:
            failures.append("import orvex from %s with no environment: exit %d: %s" % (site, rc, out.strip()[-400:]))
        if not os.path.exists(os.path.join(site, "orvex", "__init__.pyi")):
            failures.append("no type stubs in %s/orvex" % site)
    unit = os.path.join(root, "lib", "systemd", "system", "orvex-serve.service")
    text = open(unit).read() if os.path.exists(unit) else ""
    if "ExecStart=%s/bin/orvex serve" % prefix not in text:
        failures.append("%s does not start %s/bin/orvex: %r" % (unit, prefix, text[-300:]))
    rules = os.path.join(root, "lib", "udev", "rules.d", "70-orvex.rules")
    text = open(rules).read() if os.path.exists(rules) else ""
    if "Installed in %s/lib/udev/rules.d/" % prefix not in text or 'ATTR{idVendor}=="' not in text:
        failures.append("%s does not name its place under %s: %r" % (rules, prefix, text[:400]))


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    failures = []
    prefix = os.path.join(WORK, "prefix")
    install(prefix)
    check_tree(prefix, prefix, failures)
    # Staged: the files land below DESTDIR but name the prefix they are meant for.
    stage, staged_prefix = os.path.join(WORK, "stage"), "/opt/orvex-relocated-test"
    install(staged_prefix, destdir=stage)
    root = stage + staged_prefix
    unit = os.path.join(root, "lib", "systemd", "system", "orvex-serve.service")
    if "ExecStart=%s/bin/orvex serve" % staged_prefix not in (open(unit).read() if os.path.exists(unit) else ""):
        failures.append("staged unit does not name %s/bin/orvex" % staged_prefix)
    # The staged tree, moved as a whole, still runs: the run path is relative.
    moved = os.path.join(WORK, "moved")
    shutil.move(root, moved)
    rc, out = run([os.path.join(moved, "bin", "orvex"), "--help"], env={}, cwd="/")
    if rc != 0:
        failures.append("moved tree: orvex --help: exit %d: %s" % (rc, out.strip()[:300]))
    for f in failures:
        print("FAIL:", f)
    if failures:
        return 1
    shutil.rmtree(WORK, ignore_errors=True)
    print("relocated install: orvex --help, import orvex, unit and udev rules all name their prefix")
    return 0


if __name__ == "__main__":
    sys.exit(main())
