"""orvex: control modular instruments from Python.

    import orvex
    with orvex.Module.tcp("127.0.0.1", 9000) as m:
        print(m.info())
        m.port[3].enabled = 0
        print(m.port[3].vbusVoltage, m.system.serialNumber)

Entities are reached as ``module.<class>[<index>].<option>``, with the names
of the library's entity catalogue (the same names the ``orvex`` tool takes:
``port[3].enabled`` there is ``m.port[3].enabled`` here). The classes and
their properties are made at import time from that catalogue, so they always
match the library. ``m.system`` alone stands for index 0.

Every failure raises ``orvex.Error`` with the library's code, name and
description. Calls that talk to a module release the GIL, so threads can use
several modules at once. A Ctrl-C during such a call takes effect when the
call returns (at the latest at its time-out): ``KeyboardInterrupt`` then
reaches the script in place of the call's result or its ``orvex.Error``.
"""
from . import _orvex
from ._error import Error

__all__ = ["Error", "LinkSpec", "Module", "Link", "discover", "USB", "TCPIP", "SERIAL", "SHARED"]

LinkSpec = _orvex.LinkSpec

#: Transport kinds of a LinkSpec.
USB, TCPIP, SERIAL, SHARED = 1, 2, 3, 4
_TRANSPORTS = {1: "usb", 2: "tcpip", 3: "serial", 4: "shared", 5: "shared-usb", 6: "shared-tcpip", 7: "shared-serial"}
# Value types of the catalogue, as its table numbers them.
_NONE, _U8, _U16, _U32, _I32, _BYTES, _LIST = range(7)
_TYPE_NAMES = {_NONE: "action", _U8: "int (u8)", _U16: "int (u16)", _U32: "int (u32)", _I32: "int (i32)",
               _BYTES: "bytes", _LIST: "list of int (u32)"}


def _spec_repr(s):
    where = ""
    if s.type in (2, 4, 5, 6, 7):
        where = " %s:%d" % (s.ip_address, s.port)
    elif s.type == 3:
        where = " %s@%d" % (s.serial_port, s.baud_rate)
    return "LinkSpec(%s serial=%08X model=%s address=%d%s)" % (
        _TRANSPORTS.get(s.type, "type %d" % s.type), s.serial_number, _orvex.model_name(s.model), s.module_address,
        where)


LinkSpec.__repr__ = _spec_repr


def discover(transport=USB):
    """Specifiers of every module of that transport that answers (USB, TCPIP or SHARED)."""
    return list(_orvex.discover(transport))


class Link:
    """Raw packets on a module's link, for what the entity classes do not cover."""

    def __init__(self, module):
        self._module = module

    def send(self, address, command, data=b""):
        """Sends a packet to address: command, then up to 27 data bytes."""
        _orvex.send_packet(self._module._native, address, command, bytes(data))

    def receive(self, address, prefix=b""):
        """The data of the first packet (within 1000 ms) whose data begin with prefix."""
        return _orvex.receive_packet(self._module._native, address, bytes(prefix))


class _Entity:
    """Base of the generated entity classes: one entity (class and index) of one module."""

    _class = ""   # catalogue name, set on each generated class
    _command = 0

    def __init__(self, module, index=0):
        self._module = module
        self._index = index

    @property
    def index(self):
        return self._index

    def _get(self, option, subindex=0):
        return self._module._native.get(self._class, self._index, option, subindex)

    def _set(self, option, value, subindex=0):
        self._module._native.set(self._class, self._index, option, subindex, value)

    def stream(self, option, callback):
        """Calls callback(timestamp, value, subindex) for every value of option the module streams
        (on the library's dispatch thread, with the GIL held); callback None stops it."""
        self._module._native.stream(self._class, self._index, option, callback)

    def __repr__(self):
        return "<%s %s[%d] of %r>" % (type(self).__name__, self._class, self._index, self._module)


class _Subindexed:
    """An option that takes a subindex: entity.option[subindex]."""

    def __init__(self, entity, option, readable, writable):
        self._entity, self._option, self._readable, self._writable = entity, option, readable, writable

    def __getitem__(self, subindex):
        if not self._readable:
            raise AttributeError("%s cannot be read" % self._option)
        return self._entity._get(self._option, subindex)

    def __setitem__(self, subindex, value):
        if not self._writable:
            raise AttributeError("%s cannot be written" % self._option)
        self._entity._set(self._option, value, subindex)


def _make_option(o):
    name, kind = o["name"], _TYPE_NAMES.get(o["type"], "?")
    if o["type"] == _NONE:
        def action(self):
            self._set(name, None)
        action.__name__ = name
        action.__doc__ = "Action %s (option %d)." % (name, o["code"])
        return action
    if o["subindex"]:
        return property(lambda self: _Subindexed(self, name, o["readable"], o["writable"]),
                        doc="%s[subindex]: %s, option %d, %s" % (
                            name, kind, o["code"], "/".join(a for a, f in (("read", o["readable"]),
                                                                         ("write", o["writable"])) if f)))
    getter = (lambda self: self._get(name)) if o["readable"] else None
    setter = (lambda self, value: self._set(name, value)) if o["writable"] else None
    access = "read-write" if getter and setter else "read-only" if getter else "write-only"
    return property(getter, setter, doc="%s: %s, option %d, %s" % (name, kind, o["code"], access))


def _make_classes():
    made = {}
    for c in _orvex.classes():
        members = {"_class": c["name"], "_command": c["command"],
                   "__doc__": "%s (command %d): %s" % (c["class_name"], c["command"],
                                                       ", ".join(o["name"] for o in c["options"]) or "-")}
        for o in c["options"]:
            members[o["name"]] = _make_option(o)
        made[c["name"]] = type(c["class_name"], (_Entity,), members)
    return made


_CLASSES = _make_classes()
globals().update({cls.__name__: cls for cls in _CLASSES.values()})
__all__ += [cls.__name__ for cls in _CLASSES.values()]


class _Group:
    """Every entity of one class on a module: group[index]; the group itself stands for index 0."""

    def __init__(self, module, cls):
        self._module, self._cls = module, cls
        self._entities = {}  # index -> entity, made once

    def __getitem__(self, index):
        entity = self._entities.get(index)
        if entity is None:
            if not 0 <= index <= 31:
                raise IndexError("entity index 0 to 31")
            entity = self._entities[index] = self._cls(self._module, index)
        return entity

    def __len__(self):
        return self._module._native.class_quantity(self._cls._command)

    def __getattr__(self, name):
        return getattr(self[0], name)

    def __setattr__(self, name, value):
        if name.startswith("_"):
            object.__setattr__(self, name, value)
        else:
            setattr(self[0], name, value)


class Module:
    """One module. Connect it with connect (by serial number), connect_spec, connect_first, or the tcp and
    serial shortcuts; use it as a context manager to disconnect on exit."""

    def __init__(self, address=2, networking=True, model=0):
        self._native = _orvex.NativeModule(address, networking, model)
        self.link = Link(self)

    # ---- connecting ----
    def connect(self, serial_number, transport=USB):
        """Connects to the module of that transport with this serial number, found by discovery."""
        self._native.connect(transport, serial_number)
        return self

    def connect_first(self, transport=USB):
        """Connects to the first module of that transport that discovery finds."""
        self._native.connect(transport, 0)
        return self

    def connect_spec(self, spec, sharing=None):
        """Connects as the specifier says. sharing: offer the module to other programs (default: only for a
        client of a sharing server, where it is needed)."""
        if sharing is None:
            sharing = spec.type >= SHARED
        self._native.connect_spec(spec, sharing)
        return self

    @classmethod
    def tcp(cls, address, port, sharing=False):
        """A Module connected to the module at address:port over TCP."""
        spec = LinkSpec(TCPIP)
        spec.ip_address, spec.port = address, port
        return cls().connect_spec(spec, sharing)

    @classmethod
    def serial(cls, port_name, baud_rate=115200, sharing=False):
        """A Module connected over a serial line."""
        spec = LinkSpec(SERIAL)
        spec.serial_port, spec.baud_rate = port_name, baud_rate
        return cls().connect_spec(spec, sharing)

    def disconnect(self):
        self._native.disconnect()

    @property
    def connected(self):
        return self._native.is_connected()

    @property
    def address(self):
        """The module address every request goes to (a module behind a hub: set it to that module's)."""
        return self._native.address

    @address.setter
    def address(self, value):
        self._native.address = value

    @property
    def spec(self):
        """The LinkSpec this module was connected with."""
        return self._native.spec()

    def info(self):
        """Serial number, model, firmware version, build and address, as a dict."""
        s = self.system
        model = s.model
        return {"serial_number": s.serialNumber, "model": model, "model_name": _orvex.model_name(model),
                "firmware": _orvex.version_text(s.version), "build": self._native.build(), "address": self.address}

    def __getattr__(self, name):
        cls = _CLASSES.get(name)
        if cls is None:
            raise AttributeError("no entity class %r (known: %s)" % (name, ", ".join(sorted(_CLASSES))))
        # Made once: later reads of module.<class> find it as a plain attribute.
        group = _Group(self, cls)
        object.__setattr__(self, name, group)
        return group

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.disconnect()

    def __repr__(self):
        return "<orvex.Module at address %d%s>" % (self.address, "" if self.connected else ", not connected")
