"""orvex: control modular instruments from Python.

    import orvex
    with orvex.Module.tcp("127.0.0.1", 9000) as m:
        print(m.info())
        m.port[3].enabled = 0
        print(m.port[3].vbusVoltage, m.system.serialNumber)
        print(m.port[3].read("vbusVoltage"))      # 5.012 V
        for port in m.port:                       # every port the module has
            print(port.index, port.read("vbusCurrent").value)

Entities are reached as ``module.<class>[<index>].<option>``, with the names
of the library's entity catalogue (the same names the ``orvex`` tool takes:
``port[3].enabled`` there is ``m.port[3].enabled`` here). The classes and
their properties are made at import time from that catalogue, so they always
match the library. ``m.system`` alone stands for index 0, and iterating
``m.port`` yields the entities the module has, as many as ``len(m.port)``.

Properties are the exact integers the module sends. ``entity.read(option)``
gives the same value as a ``Quantity`` with its unit (from the catalogue's
unit table): ``str()`` is what a person reads ("5.012 V", "enabled"),
``.value`` the number in the unit (5.012), ``.raw`` the integer.

Every failure raises ``orvex.Error`` with the library's code, name and
description. Calls that talk to a module release the GIL, so threads can use
several modules at once. A Ctrl-C during such a call takes effect when the
call returns (at the latest at its time-out): ``KeyboardInterrupt`` then
reaches the script in place of the call's result or its ``orvex.Error``.
"""
from decimal import Decimal

from . import _orvex
from ._error import Error

__all__ = ["Error", "LinkSpec", "Module", "Link", "Quantity", "StreamTime", "discover", "USB", "TCPIP", "SERIAL",
           "SHARED"]

LinkSpec = _orvex.LinkSpec

#: Transport kinds of a LinkSpec (the library's numbers, from the native module).
USB, TCPIP, SERIAL = _orvex.LINK_TYPE_USB, _orvex.LINK_TYPE_TCPIP, _orvex.LINK_TYPE_SERIAL
SHARED = _orvex.LINK_TYPE_CLIENT
_TRANSPORTS = {USB: "usb", TCPIP: "tcpip", SERIAL: "serial", SHARED: "shared",
               _orvex.LINK_TYPE_CLIENT_USB: "shared-usb", _orvex.LINK_TYPE_CLIENT_TCPIP: "shared-tcpip",
               _orvex.LINK_TYPE_CLIENT_SERIAL: "shared-serial"}
# Value types of the catalogue, as its table numbers them.
_NONE, _U8, _U16, _U32, _I32, _BYTES, _LIST = (_orvex.VALUE_TYPE_NONE, _orvex.VALUE_TYPE_U8, _orvex.VALUE_TYPE_U16,
                                               _orvex.VALUE_TYPE_U32, _orvex.VALUE_TYPE_I32, _orvex.VALUE_TYPE_BYTES,
                                               _orvex.VALUE_TYPE_U32_LIST)
_TYPE_NAMES = {_NONE: "action", _U8: "int (u8)", _U16: "int (u16)", _U32: "int (u32)", _I32: "int (i32)",
               _BYTES: "bytes", _LIST: "list of int (u32)"}


def _spec_repr(s):
    where = ""
    if s.type == TCPIP or s.type >= SHARED:  # a TCP link, or a client of a server at an address and port
        where = " %s:%d" % (s.ip_address, s.port)
    elif s.type == SERIAL:
        where = " %s@%d" % (s.serial_port, s.baud_rate)
    return "LinkSpec(%s serial=%08X model=%s address=%d%s)" % (
        _TRANSPORTS.get(s.type, "type %d" % s.type), s.serial_number, _orvex.model_name(s.model), s.module_address,
        where)


LinkSpec.__repr__ = _spec_repr


def discover(transport=None):
    """Specifiers of every module that answers: of one transport (USB, TCPIP or SHARED), or, without one, of
    every transport, as the orvex tool looks (modules shared by another program first)."""
    if transport is not None:
        return list(_orvex.discover(transport))
    found = []
    for t in (SHARED, USB, TCPIP):
        found += _orvex.discover(t)
    return found


class Quantity:
    """A value read with its unit (entity.read). raw is the exact integer the module sent; unit the unit's
    symbol ("V", "A", "\u00b0C"), None for a value without one; exact the value in that unit as a Decimal, with
    no rounding; value the same as a float; str() the text a person reads ("5.012 V", "152 mA", "enabled")."""

    __slots__ = ("raw", "unit", "exact", "text")

    def __init__(self, raw, unit, exact, text):
        self.raw, self.unit, self.exact, self.text = raw, unit, exact, text

    @property
    def value(self):
        return float(self.exact) if self.exact is not None else self.raw

    def __str__(self):
        return self.text

    def __float__(self):
        return float(self.value)

    def __int__(self):
        return self.raw

    def __eq__(self, other):
        if isinstance(other, Quantity):
            return (self.raw, self.unit, self.exact) == (other.raw, other.unit, other.exact)
        return NotImplemented

    def __hash__(self):
        return hash((self.raw, self.unit))

    def __repr__(self):
        return "Quantity(%r, raw=%d)" % (self.text, self.raw)


class StreamTime(float):
    """The time of a streamed sample in seconds (a float), from the module's own clock; ticks is the module's
    timestamp itself, in its microseconds."""

    ticks = 0

    def __new__(cls, ticks):
        t = super().__new__(cls, ticks / 1e6)
        t.ticks = ticks
        return t

    def __repr__(self):
        return "StreamTime(%s s, ticks=%d)" % (float.__repr__(self), self.ticks)


class Link:
    """Raw packets on a module's link, for what the entity classes do not cover."""

    def __init__(self, module):
        self._module = module

    def send(self, address, command, data=b""):
        """Sends a packet to address: command, then up to 27 data bytes (PACKET_DATA_MAX less the command)."""
        _orvex.send_packet(self._module._native, address, command, bytes(data))

    def receive(self, address, prefix=b""):
        """The data of the first packet (within 1000 ms) whose data begin with prefix."""
        return _orvex.receive_packet(self._module._native, address, bytes(prefix))


class _Entity:
    """Base of the generated entity classes: one entity (class and index) of one module."""

    _class = ""   # catalogue name, set on each generated class
    _command = 0
    _options = {}  # option name -> its catalogue row, set on each generated class

    def __init__(self, module, index=0):
        self._module = module
        self._native = module._native  # read by the native options on every get and set
        self._index = index

    @property
    def index(self):
        return self._index

    def _get(self, option, subindex=0):
        return self._module._native.get(self._class, self._index, option, subindex)

    def _set(self, option, value, subindex=0):
        self._module._native.set(self._class, self._index, option, subindex, value)

    def read(self, option, subindex=None):
        """The option's value with its unit, as a Quantity: str() gives "5.012 V", .value 5.012, .raw the exact
        integer the property gives. subindex: for an option that takes one."""
        o = self._options.get(option)
        if o is None:
            raise AttributeError("%s has no option %r" % (type(self).__name__, option))
        if o["type"] not in (_U8, _U16, _U32, _I32):
            raise TypeError("%s is not a number (%s): read it as the property" % (option, _TYPE_NAMES[o["type"]]))
        if bool(o["subindex"]) != (subindex is not None):
            raise TypeError("%s %s a subindex" % (option, "takes" if o["subindex"] else "takes no"))
        raw = self._get(option, subindex or 0)
        return self._quantity(option, raw)

    def _quantity(self, option, raw):
        text, exact, unit = _orvex.format_value(self._class, option, raw)
        return Quantity(raw, unit, Decimal(exact) if exact is not None else None, text)

    def stream(self, option, callback):
        """Calls callback(time, value, subindex) for every value of option the module streams (on the
        library's dispatch thread, with the GIL held); callback None stops it. time is a StreamTime: seconds as a
        float, with the module's own timestamp in time.ticks; value is the exact integer, signed for a signed
        option."""
        if callback is None:
            self._module._native.stream(self._class, self._index, option, None)
            return
        signed = self._options.get(option, {}).get("type") == _I32

        def on_sample(ticks, value, subindex):
            # A signed option streams its 32-bit pattern.
            if signed and value >= 1 << 31:
                value -= 1 << 32
            callback(StreamTime(ticks), value, subindex)

        self._module._native.stream(self._class, self._index, option, on_sample)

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


def _make_option(class_name, o):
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
    access = "read-write" if o["readable"] and o["writable"] else "read-only" if o["readable"] else "write-only"
    unit = o.get("unit")
    scale = "; raw x 10^%d %s (entity.read gives it with its unit)" % (unit["exponent"], unit["symbol"]) if unit else ""
    # A native descriptor, as a property would be (AttributeError for a read-only option's write), but with the
    # get or set run straight from the attribute access.
    return _orvex.option(class_name, name, "%s: %s, option %d, %s%s" % (name, kind, o["code"], access, scale))


def _make_classes():
    made = {}
    for c in _orvex.classes():
        members = {"_class": c["name"], "_command": c["command"], "_options": {o["name"]: o for o in c["options"]},
                   "__doc__": "%s (command %d): %s" % (c["class_name"], c["command"],
                                                       ", ".join(o["name"] for o in c["options"]) or "-")}
        for o in c["options"]:
            members[o["name"]] = _make_option(c["name"], o)
        made[c["name"]] = type(c["class_name"], (_Entity,), members)
    return made


_CLASSES = _make_classes()
globals().update({cls.__name__: cls for cls in _CLASSES.values()})
__all__ += [cls.__name__ for cls in _CLASSES.values()]


class _Group:
    """Every entity of one class on a module: group[index]; the group itself is the entity of index 0 (each
    class's group type derives from the entity class, so m.system.serialNumber is one attribute, not a
    forwarding)."""

    def __init__(self, module, cls):
        _Entity.__init__(self, module, 0)
        self._cls = cls
        self._entities = {}  # index -> entity, made once

    def __getitem__(self, index):
        entity = self._entities.get(index)
        if entity is None:
            if not 0 <= index <= _orvex.ENTITY_INDEX_MAX:
                raise IndexError("entity index 0 to %d" % _orvex.ENTITY_INDEX_MAX)
            entity = self._entities[index] = self._cls(self._module, index)
        return entity

    def __len__(self):
        return self._native.class_quantity(self._cls._command)

    def __iter__(self):
        # The entities the module has: as many as len() counts, not every index a path may name.
        return (self[i] for i in range(len(self)))

    def __repr__(self):
        return "<%s group %s of %r>" % (self._cls.__name__, self._class, self._module)


# The group type of each entity class: the group, and the class's entity 0.
_GROUPS = {name: type("_%sGroup" % cls.__name__, (_Group, cls), {}) for name, cls in _CLASSES.items()}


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
        group_type = _GROUPS.get(name)
        if group_type is None:
            raise AttributeError("no entity class %r (known: %s)" % (name, ", ".join(sorted(_CLASSES))))
        # Made once: later reads of module.<class> find it as a plain attribute.
        group = group_type(self, _CLASSES[name])
        object.__setattr__(self, name, group)
        return group

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.disconnect()

    def __repr__(self):
        return "<orvex.Module at address %d%s>" % (self.address, "" if self.connected else ", not connected")
