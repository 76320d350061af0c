#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""zulctl serve driven by PyVISA's own SCPI client over a raw socket: it sets, measures,
recalls and reads errors; the bytes the simulated supply received are then read from its log.
Usage: pyvisa_test.py ZULCTL"""
import os
import signal
import sys
import tempfile
import time

import pyvisa

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import servers  # noqa: E402
from servers import factor  # noqa: E402
from servers import check_equal as check  # noqa: E402

zulctl = sys.argv[1]


def serve(sim_args, **resource):
    """zulctl serve on the simulated supply (zulctl's --sim-* options sim_args) on a free
    port (port 0: the system picks one, so parallel tests never collide), and PyVISA's
    resource for it: (server, resource manager, instrument)."""
    server = servers.start_serve(zulctl, ["--simulate", *sim_args])
    rm = pyvisa.ResourceManager("@py")
    inst = rm.open_resource(f"TCPIP::127.0.0.1::{server.scpi_port}::SOCKET", read_termination="\n",
                            write_termination="\n", **resource)
    return server, rm, inst


with tempfile.TemporaryDirectory() as tmp:
    wire = os.path.join(tmp, "wire.log")
    server, rm, inst = serve(["--sim-log", wire], timeout=int(5000 * factor))
    check("*IDN?", inst.query("*IDN?").split(",")[0], "ZUL")
    check("limits", inst.query("VOLTage? MAX"), "30.0")
    check("limits", inst.query("curr? max"), "2.50")
    inst.write("VOLT 12.5")
    inst.write("SOURce:CURRent:LEVel 0.5")
    check("VOLT?", inst.query("VOLT?"), "12.5")
    check("CURR?", inst.query("SOUR:CURR?"), "0.50")
    # 12.5 V into the 10 ohm load wants 1.25 A: the supply limits at 0.5 A, 5.0 V.
    check("MEAS:VOLT?", inst.query("MEAS:VOLT?"), "5.0")
    check("MEAS:CURR?", inst.query("measure:current?"), "0.50")
    check("MEAS:POW?", inst.query("MEAS:POW?"), "2.500")
    check("OUTP:MODE?", inst.query("OUTP:MODE?"), "CC")
    check("no error yet", inst.query("SYST:ERR?"), '0,"No error"')
    inst.write("VOLT 30.1")
    check("out of range", inst.query("SYSTem:ERRor?"), '-222,"Data out of range"')
    inst.write("FROB 1")
    check("undefined header", inst.query("SYST:ERR?"), '-113,"Undefined header"')
    inst.write("VOLT 1;CURR abc")
    check("data type", inst.query("SYST:ERR?"), '-104,"Data type error"')
    check("queue empty", inst.query("SYST:ERR?"), '0,"No error"')
    inst.write("*SAV 3")
    inst.write("VOLT 2")
    check("before recall", inst.query("VOLT?"), "2.0")
    inst.write("*RCL 3")
    check("after recall", inst.query("VOLT?"), "1.0")
    check("*OPC?", inst.query("*OPC?"), "1")
    inst.write("*RCL 0")
    check("memory 0", inst.query("SYST:ERR?"), '-222,"Data out of range"')
    inst.close()
    rm.close()

    server.send_signal(signal.SIGINT)
    code = server.wait(timeout=20 * factor)
    check("exit code", code, 0)

    commands = [c for c in servers.wire_commands(wire) if c != "GETD" and c != "GEEP"]
    check("commands on the wire", commands,
          ["GMAX", "SESS", "VOLT125", "CURR050", "VOLT010", "PROM3010050", "VOLT020", "RUNM3", "ENDS"])

# The supply goes away a moment after the start (its adapter pulled for good). PyVISA keeps
# its default timeout (2 s): every query is answered within it, -240 and SCPI's not-a-number,
# so no answer ever belongs to the query before.
with tempfile.TemporaryDirectory() as tmp:
    server, rm, inst = serve(["--sim-hangup-after", "2"])
    check("default timeout", inst.timeout, 2000)
    check("before", inst.query("MEAS:VOLT?"), "5.0")
    time.sleep(2.5)
    for what in ("MEAS:VOLT?", "MEAS:CURR?", "MEAS:POW?"):
        try:
            check(f"{what} with the supply gone", inst.query(what), "9.91E+37")
            check(f"{what}: its error", inst.query("SYST:ERR?"), '-240,"Hardware error"')
        except pyvisa.errors.VisaIOError as e:
            servers.check(f"{what} with the supply gone", False, e)
    check("*IDN? still", inst.query("*IDN?").split(",")[0], "ZUL")
    inst.close()
    rm.close()
    server.send_signal(signal.SIGTERM)
    server.wait(timeout=20 * factor)

# A supply that answers the probe and then falls silent (zulsim --silent-after 1): with
# PyVISA's default timeout every query gets its own answer, in time, from what the server
# knows (the limits of the probe) or -240 and SCPI's not-a-number, never one belonging to
# the query before; also once the supply is due to be tried again.
with tempfile.TemporaryDirectory() as tmp:
    server, rm, inst = serve(["--sim-silent-after", "1"])
    check("default timeout", inst.timeout, 2000)
    hardware = '-240,"Hardware error"'
    steps = [
        ("*IDN?", "ZUL,PSU 30.0V 2.50A"),
        ("MEAS:VOLT?", "9.91E+37"),
        ("SYST:ERR?", hardware),
        ("VOLT? MAX", "30.0"),
        ("VOLT?", "9.91E+37"),
        ("MEAS:CURR?", "9.91E+37"),
        ("OUTP:MODE?", "NONE"),
        ("SYST:ERR?", hardware),
        ("SYST:ERR?", hardware),
        ("SYST:ERR?", hardware),
        ("SYST:ERR?", '0,"No error"'),
        ("VOLT 5", None),
        ("SYST:ERR?", hardware),
        ("*OPC?", "1"),
    ]
    for round_ in ("at once", "when the supply is due to be tried again"):
        for command, want in steps:
            try:
                if want is None:
                    inst.write(command)
                    continue
                got = inst.query(command)
                if command == "*IDN?":
                    got = ",".join(got.split(",")[:2])
                check(f"{command} {round_}", got, want)
            except pyvisa.errors.VisaIOError as e:
                servers.check(f"{command} {round_}", False, e)
        time.sleep(2.5)
    inst.close()
    rm.close()
    server.send_signal(signal.SIGTERM)
    check("exit code, silent supply", server.wait(timeout=20 * factor), 1)

servers.finish()
