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


def _public(cls):
    return {n for n in vars(cls) if not n.startswith("_")}


def test_stubs_name_everything_the_package_offers():
    """The stubs' fixed part is written by hand beside the generated classes: whatever the package adds
    (a name in __all__, a method of Module, of the entities or of their groups) must be in them too."""
    import ast
    import orvex
    stub = ast.parse(open(os.path.join(os.path.dirname(orvex.__file__), "__init__.pyi")).read())
    defined = {}
    for node in stub.body:
        if isinstance(node, ast.ClassDef):
            defined[node.name] = {n.name for n in node.body if isinstance(n, (ast.FunctionDef, ast.AnnAssign))
                                  and not isinstance(n, ast.AnnAssign)} | {
                n.target.id for n in node.body if isinstance(n, ast.AnnAssign)}
        elif isinstance(node, ast.FunctionDef):
            defined[node.name] = set()
        elif isinstance(node, ast.AnnAssign):
            defined[node.target.id] = set()
        elif isinstance(node, ast.ImportFrom):
            for a in node.names:
                defined[a.asname or a.name] = set()
    missing = [n for n in orvex.__all__ if n not in defined]
    for name, cls in (("Module", orvex.Module), ("_Entity", orvex._Entity), ("_Group", orvex._Group),
                      ("Link", orvex.Link), ("Quantity", orvex.Quantity)):
        missing += ["%s.%s" % (name, m) for m in _public(cls) - defined.get(name, set())]
    assert not missing, "not in the stubs (python/make_stubs.py): %s" % ", ".join(sorted(missing))
