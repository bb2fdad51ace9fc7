"""Switches each port of a USB hub off and on again and logs what it reads:
one CSV row per reading (seconds, port, enabled, volts, amps).

    python3 port_logger.py 127.0.0.1 PORT ports.csv      # a hub (or orvex-sim) on TCP
    python3 port_logger.py --sim ports.csv               # against a simulated hub it starts itself
"""
import csv
import sys
import time

import orvex


def log_ports(hub, out, ports=8, settle=0.1):
    writer = csv.writer(out)
    writer.writerow(["seconds", "port", "enabled", "volts", "amps"])
    start = time.monotonic()

    def row(i):
        p = hub.port[i]
        writer.writerow(["%.3f" % (time.monotonic() - start), i, p.enabled, p.vbusVoltage / 1e6,
                         p.vbusCurrent / 1e6])

    for i in range(ports):
        row(i)
        for state in (0, 1):
            hub.port[i].enabled = state
            time.sleep(settle)  # a hub takes a moment to cut VBUS, and VBUS to rise again
            row(i)


def main(argv):
    if argv[1:2] == ["--sim"]:
        from orvex.sim import Simulator
        with Simulator(models=["hub8"]) as sim, sim.connect() as hub, open(argv[2], "w", newline="") as out:
            log_ports(hub, out)
        return 0
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    with orvex.Module.tcp(argv[1], int(argv[2])) as hub:
        out = open(argv[3], "w", newline="") if len(argv) > 3 else sys.stdout
        log_ports(hub, out)
        if out is not sys.stdout:
            out.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
