#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""zulctl serve driven by PyVISA's own SCPI client over a raw socket: it sets, measures,
recalls and reads errors; the bytes the simulated supply received are then read from its log.
Usage: pyvisa_test.py ZULCTL"""
import json
import os
import signal
import sys
import tempfile
import time
import urllib.request

import pyvisa

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import servers  # noqa: E402
from servers import factor  # noqa: E402
from servers import check_equal as check  # noqa: E402

zulctl = sys.argv[1]
no_reading = '-240,"Hardware error;the reading is not known: the supply does not answer"'


def serve(sim_args, *serve_args, **resource):
    """zulctl serve on the simulated supply (zulctl's --sim-* options sim_args, serve's own
    options serve_args) on a free port (port 0: the system picks one, so parallel tests never
    collide), and PyVISA's resource for it: (server, resource manager, instrument)."""
    server = servers.start_serve(zulctl, ["--simulate", *sim_args], *serve_args)
    rm = pyvisa.ResourceManager("@py")
    inst = rm.open_resource(f"TCPIP::127.0.0.1::{server.scpi_port}::SOCKET", read_termination="\n",
                            write_termination="\n", **resource)
    return server, rm, inst


def stop(server, rm, inst, sig):
    """PyVISA's resource closed, then the server ended with sig: its exit code."""
    inst.close()
    rm.close()
    server.send_signal(sig)
    return server.wait(timeout=20 * factor)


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
    check("out of range", inst.query("SYSTem:ERRor?"),
          '-222,"Data out of range;voltage 30.1 is above the limit 30.0 V"')
    inst.write("FROB 1")
    check("undefined header", inst.query("SYST:ERR?"), '-113,"Undefined header;FROB"')
    inst.write("VOLT 1;CURR abc")
    check("data type", inst.query("SYST:ERR?"),
          "-104,\"Data type error;current abc is not a number (digits with at most one '.', e.g. 1.25)\"")
    check("queue empty", inst.query("SYST:ERR?"), '0,"No error"')
    inst.write("*SAV 3")
    inst.write("VOLT 2")
    check("before recall", inst.query("VOLT?"), "2.0")
    inst.write("*RCL 3")
    check("after recall", inst.query("VOLT?"), "1.0")
    check("*OPC?", inst.query("*OPC?"), "1")
    inst.write("*RCL 0")
    check("memory 0", inst.query("SYST:ERR?"), '-222,"Data out of range;memory 0 is not 1-9"')
    check("exit code", stop(server, rm, inst, signal.SIGINT), 0)

    commands = [c for c in servers.wire_commands(wire) if c != "GETD" and c != "GEEP"]
    check("commands on the wire", commands,
          ["GMAX", "SESS", "VOLT125", "CURR050", "VOLT010", "PROM3010050", "VOLT020", "RUNM3", "ENDS"])

# The status model as a client checks it: SCPI's OPERation register holds the regulation
# (bit 8 constant voltage, bit 10 constant current) and a running program (bit 14); a rise
# latches in the event register, read and cleared by its query; an enabled event is bit 7
# of IEEE 488.2's status byte, and with *SRE the summary bit 6. The program is run from the
# page's API, as another user of the bench would.
with tempfile.TemporaryDirectory() as tmp:
    server, rm, inst = serve([], "--http", "127.0.0.1:0", timeout=int(5000 * factor))
    check("constant voltage at the start", inst.query("STAT:OPER:COND?"), "256")
    check("latched when the client came", inst.query("STAT:OPER?;STAT:OPER?"), "256;0")
    inst.write("STAT:PRES;STAT:OPER:ENAB 16384;*SRE 128")
    check("enables", inst.query("STAT:OPER:ENAB?;*SRE?;STAT:QUES:ENAB?"), "16384;128;0")
    check("no summary yet", inst.query("*STB?"), "0")
    program = "step,voltage_V,current_A,minutes,seconds\n" + "".join(f"{k},2.0,1.00,0,30\n" for k in range(1, 11))
    request = urllib.request.Request(
        f"http://127.0.0.1:{server.http_port}/api/program/run", method="POST",
        data=json.dumps({"program": program, "cycles": "1"}).encode(),
        headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10 * factor) as answer:
        check("the program runs", json.loads(answer.read()).get("ok"), True)
    servers.until("the running program in the condition",
                  lambda: int(inst.query("STAT:OPER:COND?")) & 16384, 10)
    check("the summary in the status byte", inst.query("*STB?"), "192")
    event = int(inst.query("STAT:OPER:EVEN?"))
    check("the program's rise latched", event & 16384, 16384)
    check("read once", inst.query("STAT:OPER?;*STB?"), "0;0")
    inst.write("*RST")   # stops the program
    servers.until("the program's end in the condition",
                  lambda: not int(inst.query("STAT:OPER:COND?")) & 16384, 10)
    check("a fall latches nothing", int(inst.query("STAT:OPER?")) & 16384, 0)
    check("questionable: nothing", inst.query("STAT:QUES:COND?;STAT:QUES?"), "0;0")
    check("no error", inst.query("SYST:ERR:COUN?"), "0")
    check("exit code, status model", stop(server, rm, inst, signal.SIGINT), 0)

# A ramp as a script writes one: 100 settings without waiting for anything, then a query.
# Every setting reaches the supply once, in order, and the query answers after the last.
with tempfile.TemporaryDirectory() as tmp:
    wire = os.path.join(tmp, "wire.log")
    server, rm, inst = serve(["--sim-log", wire], timeout=int(60000 * factor))
    ramp = [f"{(k % 300) / 10:.1f}" for k in range(1, 101)]
    for v in ramp:
        inst.write(f"VOLT {v}")
    check("the last of the ramp", inst.query("VOLT?"), ramp[-1])
    check("no error after the ramp", inst.query("SYST:ERR?"), '0,"No error"')
    check("exit code, ramp", stop(server, rm, inst, signal.SIGINT), 0)
    volts = [c for c in servers.wire_commands(wire) if c.startswith("VOLT")]
    check("each setting of the ramp once, in order", volts, [f"VOLT{round(float(v) * 10):03d}" for v in ramp])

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
            check(f"{what}: its error", inst.query("SYST:ERR?"), no_reading)
        except pyvisa.errors.VisaIOError as e:
            servers.check(f"{what} with the supply gone", False, e)
    check("*IDN? still", inst.query("*IDN?").split(",")[0], "ZUL")
    stop(server, rm, inst, signal.SIGTERM)

# A supply that answers the probe and then falls silent (zulsim --silent-after 1): with
# PyVISA's default timeout every query gets its own answer, in time, from what the server
# knows (the limits of the probe) or -240 and SCPI's not-a-number, never one belonging to
# the query before; also once the supply is due to be tried again.
with tempfile.TemporaryDirectory() as tmp:
    server, rm, inst = serve(["--sim-silent-after", "1"])
    check("default timeout", inst.timeout, 2000)
    set_point = '-240,"Hardware error;the voltage set-point is not known: the supply does not answer"'
    steps = [
        ("*IDN?", "ZUL,PSU 30.0V 2.50A"),
        ("MEAS:VOLT?", "9.91E+37"),
        ("SYST:ERR?", no_reading),
        ("VOLT? MAX", "30.0"),
        ("VOLT?", "9.91E+37"),
        ("MEAS:CURR?", "9.91E+37"),
        ("OUTP:MODE?", "NONE"),
        ("SYST:ERR:COUNT?", "3"),
        ("SYST:ERR?", set_point),
        ("SYST:ERR?", no_reading),
        ("SYST:ERR?", no_reading),
        ("SYST:ERR?", '0,"No error"'),
        ("VOLT 5", None),
        ("SYST:ERR?", '-240,"Hardware error;voltage 5.0 V not set: the supply does not answer"'),
        ("*OPC?", "1"),
        # Questionable: no reading (voltage, current, power) and no answer (bit 9); nothing
        # of the regulation or a program is known.
        ("STAT:QUES:COND?", "523"),
        ("STAT:OPER:COND?", "0"),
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
    # The silence was there when the client came: latched as at power-on, once. Enabled, it
    # is bit 3 of the status byte until it is read.
    check("questionable event in the status byte", inst.query("STAT:QUES:ENAB 512;*STB?"), "8")
    check("questionable event read once", inst.query("STAT:QUES?;STAT:QUES?;*STB?"), "523;0;0")
    check("exit code, silent supply", stop(server, rm, inst, signal.SIGTERM), 1)

servers.finish()
