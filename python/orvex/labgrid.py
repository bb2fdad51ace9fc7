"""labgrid resources and drivers for Orvex modules: a hub port as a power switch, a meter's port as a
power reading. Name this module in an environment file's ``imports:``::

    imports:
      - orvex.labgrid
    targets:
      main:
        resources:
          OrvexPowerPort:
            serial: "2C1A0017"      # as `orvex list` prints it
            index: 3                # the hub's port
            # tcp: "192.0.2.10:9000" # only for a module that discovery does not find
        drivers:
          OrvexPowerDriver:
            delay: 2.0              # seconds off in a cycle

``OrvexPowerDriver`` implements labgrid's power protocol (``on``, ``off``, ``cycle``, and through it the
reset protocol) by switching the port (``port[INDEX].enabled``), and reads the port's VBUS voltage
and current (``voltage()``, ``current()``, in volts and amperes). ``OrvexPowerMeterDriver``, bound to an
``OrvexPowerMeter`` resource (the same attributes, ``index`` naming the meter's port), reads
``voltage()``, ``current()`` and ``power()`` of that port.

A module named by serial number alone is looked for on USB, then among the modules that other programs
share (an ``orvex serve`` on this host, say), then among TCP/IP modules on the network. With ``tcp`` the
module at that address is used, and its serial number must match. The module is opened when the driver
is activated and closed when it is deactivated; only the driver's own thread may use it.
"""
import time

import attr
from labgrid.driver.common import Driver
from labgrid.driver.powerdriver import PowerResetMixin
from labgrid.factory import target_factory
from labgrid.protocol import PowerProtocol
from labgrid.resource.common import Resource
from labgrid.step import step

from . import SHARED, TCPIP, USB, Error, Module

def _serial_text(value):
    """A serial number as eight hex digits; YAML turns 12345678 or 0x2C1A0017 into an int."""
    if isinstance(value, int):
        return "%08X" % value
    return str(value).strip()


def _tcp_text(value):
    return None if value is None else str(value).strip()


def _check_serial(instance, attribute, value):
    try:
        number = int(value, 16)
    except ValueError:
        number = -1
    if not 0 < number <= 0xFFFFFFFF:
        raise ValueError("%s: not a serial number (eight hex digits, as `orvex list` prints): %r" %
                         (attribute.name, value))


def _check_tcp(instance, attribute, value):
    if value is None:
        return
    host, _, port = value.rpartition(":")
    if not host or not port.isdigit() or not 0 < int(port) < 65536:
        raise ValueError("%s: HOST:PORT expected, not %r" % (attribute.name, value))


@attr.s(eq=False)
class _OrvexResource(Resource):
    serial = attr.ib(converter=_serial_text, validator=_check_serial)
    index = attr.ib(converter=int, validator=attr.validators.instance_of(int))
    tcp = attr.ib(default=None, converter=_tcp_text, validator=_check_tcp)


@target_factory.reg_resource
@attr.s(eq=False)
class OrvexPowerPort(_OrvexResource):
    """One port of an Orvex hub.

    Args:
        serial (str): the hub's serial number, eight hex digits as `orvex list` prints it
        index (int): the port
        tcp (str): HOST:PORT of the hub, when discovery does not find it"""


@target_factory.reg_resource
@attr.s(eq=False)
class OrvexPowerMeter(_OrvexResource):
    """One port of an Orvex power-delivery meter.

    Args:
        serial (str): the meter's serial number, eight hex digits as `orvex list` prints it
        index (int): the meter's port
        tcp (str): HOST:PORT of the meter, when discovery does not find it"""


def _open(resource):
    """A connected Module for the resource, or an Error saying where it was looked for."""
    serial = int(resource.serial, 16)
    if resource.tcp:
        host, _, port = resource.tcp.rpartition(":")
        module = Module.tcp(host, int(port))
        found = module.system.serialNumber
        if found != serial:
            module.disconnect()
            raise ValueError("the module at %s is %08X, not %s" % (resource.tcp, found, resource.serial))
        return module
    last = None
    for transport in (USB, SHARED, TCPIP):
        module = Module()
        try:
            return module.connect(serial, transport)
        except Error as e:
            last = e
    raise last


@attr.s(eq=False)
class _OrvexDriver(Driver):
    def __attrs_post_init__(self):
        super().__attrs_post_init__()
        self._module = None  # opened on activation, used by the driver's caller only

    def on_activate(self):
        self._module = _open(self._resource())

    def on_deactivate(self):
        if self._module is not None:
            self._module.disconnect()
            self._module = None

    def _port(self):
        return self._module.port[self._resource().index]

    # In volts and amperes, scaled by the catalogue's unit table.
    def _read_voltage(self):
        return self._port().read("vbusVoltage").value

    def _read_current(self):
        return self._port().read("vbusCurrent").value


@target_factory.reg_driver
@attr.s(eq=False)
class OrvexPowerDriver(_OrvexDriver, PowerResetMixin, PowerProtocol):
    """Switches an Orvex hub port: labgrid's power protocol, and the port's voltage and current."""

    bindings = {"port": "OrvexPowerPort"}
    delay = attr.ib(default=2.0, converter=float, validator=attr.validators.instance_of(float))

    def _resource(self):
        return self.port

    @Driver.check_active
    @step()
    def on(self):
        self._port().enabled = 1

    @Driver.check_active
    @step()
    def off(self):
        self._port().enabled = 0

    @Driver.check_active
    @step()
    def cycle(self):
        self.off()
        time.sleep(self.delay)
        self.on()

    @Driver.check_active
    def get(self):
        """Whether the port is switched on."""
        return bool(self._port().enabled)

    @Driver.check_active
    def voltage(self):
        """The port's VBUS voltage in volts."""
        return self._read_voltage()

    @Driver.check_active
    def current(self):
        """The port's VBUS current in amperes."""
        return self._read_current()


@target_factory.reg_driver
@attr.s(eq=False)
class OrvexPowerMeterDriver(_OrvexDriver):
    """Reads one port of an Orvex power-delivery meter: voltage, current and power."""

    bindings = {"meter": "OrvexPowerMeter"}

    def _resource(self):
        return self.meter

    @Driver.check_active
    def voltage(self):
        """VBUS in volts."""
        return self._read_voltage()

    @Driver.check_active
    def current(self):
        """VBUS current in amperes."""
        return self._read_current()

    @Driver.check_active
    def power(self):
        """Voltage times current, in watts (both read now, one after the other)."""
        return self._read_voltage() * self._read_current()
