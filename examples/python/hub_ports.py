"""Switches each port of a hub off and on again and prints what it draws.

    python3 hub_ports.py 127.0.0.1 9000      # orvex-sim --model hub8 --tcp-port 9000
"""
import sys
import time
from typing import List

import orvex


def port_report(m: orvex.Module, count: int) -> List[str]:
    lines = []
    for port in list(m.port)[:count]:
        volts = port.read("vbusVoltage")  # with its unit: str() is "5.012 V", .value 5.012
        amps = port.read("vbusCurrent").value
        lines.append("port %d: %s, %s, %.3f A" % (port.index, "on" if port.enabled else "off", volts, amps))
    return lines


def cycle(m: orvex.Module, index: int, off_seconds: float = 0.5) -> None:
    m.port[index].enabled = 0
    time.sleep(off_seconds)
    m.port[index].enabled = 1


def main(argv: List[str]) -> int:
    host, port = argv[1], int(argv[2])
    try:
        with orvex.Module.tcp(host, port) as m:
            print("hub %08X, firmware %s" % (m.system.serialNumber, m.info()["firmware"]))
            cycle(m, 0)
            print("\n".join(port_report(m, len(m.port))))
    except orvex.Error as e:
        print("failed: %s (%s)" % (e.name, e.description), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
