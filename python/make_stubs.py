"""Writes orvex/__init__.pyi, the type stubs of the orvex package, at build time.

The entity classes of the package are made at import from the library's
catalogue, so no checker or IDE can see them in the sources. This script
imports the package just built (the same catalogue, the same class-making
code) and writes one stub class per entity class, with a typed property per
option, so that `m.port[3].vbusVoltage` completes and a type checker knows it
is an int.

Usage: make_stubs.py PACKAGE_PARENT_DIR    (the folder holding orvex/)
"""
import os
import sys


def _py_types(native):
    """Python types of the catalogue's value types (as the native module returns them), by the library's
    numbers."""
    return {native.VALUE_TYPE_U8: "int", native.VALUE_TYPE_U16: "int", native.VALUE_TYPE_U32: "int",
            native.VALUE_TYPE_I32: "int", native.VALUE_TYPE_BYTES: "bytes", native.VALUE_TYPE_U32_LIST: "List[int]"}


_HEAD = '''"""Type stubs of the orvex package, written at build time from the library's entity catalogue."""
from decimal import Decimal
from types import TracebackType
from typing import Any, Callable, Dict, Generic, Iterator, List, Optional, Type, TypeVar, Union

from ._error import Error as Error

_T = TypeVar("_T")
_E = TypeVar("_E", bound="_Entity")

USB: int
TCPIP: int
SERIAL: int
SHARED: int


class LinkSpec:
    """How to reach one module: transport, identity and address."""
    type: int
    serial_number: int
    module_address: int
    model: int
    ip_address: str
    port: int
    serial_port: str
    baud_rate: int
    def __init__(self, type: int = ...) -> None: ...


def discover(transport: Optional[int] = ...) -> List[LinkSpec]: ...


class Quantity:
    """A value read with its unit (entity.read)."""
    raw: int
    unit: Optional[str]
    exact: Optional[Decimal]
    text: str
    def __init__(self, raw: int, unit: Optional[str], exact: Optional[Decimal], text: str) -> None: ...
    @property
    def value(self) -> float: ...
    def __float__(self) -> float: ...
    def __int__(self) -> int: ...


class StreamTime(float):
    """The time of a streamed sample in seconds; ticks is the module's own timestamp (microseconds)."""
    ticks: int
    def __new__(cls, ticks: int) -> "StreamTime": ...


class Link:
    def __init__(self, module: "Module") -> None: ...
    def send(self, address: int, command: int, data: Union[bytes, bytearray] = ...) -> None: ...
    def receive(self, address: int, prefix: Union[bytes, bytearray] = ...) -> bytes: ...


class _Subindexed(Generic[_T]):
    def __getitem__(self, subindex: int) -> _T: ...
    def __setitem__(self, subindex: int, value: _T) -> None: ...


class _Entity:
    def __init__(self, module: "Module", index: int = ...) -> None: ...
    @property
    def index(self) -> int: ...
    def read(self, option: str, subindex: Optional[int] = ...) -> Quantity: ...
    def stream(self, option: str, callback: Optional[Callable[[StreamTime, int, int], Any]]) -> None: ...


class _Group(Generic[_E]):
    def __getitem__(self, index: int) -> _E: ...
    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[_E]: ...
'''

_MODULE_HEAD = '''

class Module:
    link: Link
    def __init__(self, address: int = ..., networking: bool = ..., model: int = ...) -> None: ...
    def connect(self, serial_number: int, transport: int = ...) -> "Module": ...
    def connect_first(self, transport: int = ...) -> "Module": ...
    def connect_spec(self, spec: LinkSpec, sharing: Optional[bool] = ...) -> "Module": ...
    @classmethod
    def tcp(cls, address: str, port: int, sharing: bool = ...) -> "Module": ...
    @classmethod
    def serial(cls, port_name: str, baud_rate: int = ..., sharing: bool = ...) -> "Module": ...
    def disconnect(self) -> None: ...
    @property
    def connected(self) -> bool: ...
    @property
    def address(self) -> int: ...
    @address.setter
    def address(self, value: int) -> None: ...
    @property
    def spec(self) -> LinkSpec: ...
    def info(self) -> Dict[str, Any]: ...
    def __enter__(self) -> "Module": ...
    def __exit__(self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException],
                 tb: Optional[TracebackType]) -> None: ...
'''


def _option_lines(o, native):
    name = o["name"]
    if o["type"] == native.VALUE_TYPE_NONE:
        return ["    def %s(self) -> None: ..." % name]
    py = _py_types(native).get(o["type"], "Any")
    if o["subindex"]:
        return ["    @property", "    def %s(self) -> _Subindexed[%s]: ..." % (name, py)]
    lines = ["    @property", "    def %s(self) -> %s: ..." % (name, py)]
    if o["writable"]:
        lines += ["    @%s.setter" % name, "    def %s(self, value: %s) -> None: ..." % (name, py)]
    return lines


def stubs(classes, native):
    """The text of __init__.pyi for the catalogue's classes (as native.classes() lists them; native: the package's
    _orvex module)."""
    out = [_HEAD]
    for c in classes:
        out.append("\n\nclass %s(_Entity):" % c["class_name"])
        out.append('    """%s (command %d)."""' % (c["class_name"], c["command"]))
        for o in c["options"]:
            out.extend(_option_lines(o, native))
        # module.<class> stands for index 0 as well as for the whole group.
        out.append("\n\nclass _%sGroup(_Group[%s], %s): ..." % (c["class_name"], c["class_name"], c["class_name"]))
    out.append(_MODULE_HEAD)
    for c in classes:
        out.append("    %s: _%sGroup" % (c["name"], c["class_name"]))
    return "\n".join(out) + "\n"


def main():
    parent = sys.argv[1]
    sys.path.insert(0, parent)
    import orvex  # the package just built, with its native module
    from orvex import _orvex

    text = stubs(_orvex.classes(), _orvex)
    path = os.path.join(parent, "orvex", "__init__.pyi")
    old = None
    if os.path.exists(path):
        with open(path) as f:
            old = f.read()
    if text != old:  # unchanged stubs keep their time, so nothing downstream rebuilds
        with open(path + ".tmp", "w") as f:
            f.write(text)
        os.replace(path + ".tmp", path)
    assert hasattr(orvex, "Module")


if __name__ == "__main__":
    main()
