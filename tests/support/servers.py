# SPDX-License-Identifier: GPL-3.0-or-later
"""What the servers' Python tests and benchmarks share: the time factor, checks and their
failures, free ports, the programs they start (zulsim, zulctl serve, brokers, servers) with
each one's stderr kept in a file, and the end of every one of them.

A script imports it from this folder (tests/support) and ends with finish():

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
    import servers
    from servers import check, factor

    sim = servers.start_sim(zulsim, tmp, "psu")
    serve = servers.start_serve(zulctl, ["--port", sim.link], "--metrics", "127.0.0.1:0")
    check("a reading", servers.scpi(serve.scpi_port, "MEAS:VOLT?") == "5.0")
    servers.finish()

Every program started here is ended when the script ends, however it ends (a normal end, a
failed check, an exception, sys.exit): SIGTERM (and SIGCONT, for one a test stopped), then
SIGKILL. A program is also sent SIGTERM by the kernel when the script itself is killed (a
CTest time-out), so none is left running. Start programs from the main thread: that signal
comes when the thread that started the program ends.

When a check fails, the stderr each program wrote since it was last shown is printed after
the failure; when the script ends with failures or an exception, whatever of it was not shown
yet."""
import atexit
import ctypes
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

# Time limits scale as in the C++ tests (tests/support/README.md): the variable when set, else
# the factor the build was configured with (CTest passes it), else 1.
factor = float(os.environ.get("ZULAN_TEST_TIME_FACTOR") or
               os.environ.get("ZULAN_TEST_CONFIGURED_TIME_FACTOR") or 1)

failures = []
_started = []          # every Program, in the order started
_stderr_dir = None     # the programs' stderr files, removed at the end
_crashed = False       # an exception ended the script


# ---------------------------------------------------------------------------- checks

def check(what, ok, detail=""):
    """Records a failure when ok is false, prints it at once, then the programs' new stderr."""
    if not ok:
        failures.append(f"{what}: {detail}")
        print("FAIL", what, detail, flush=True)
        show_stderr()
    return bool(ok)


def check_equal(what, got, want):
    return check(what, got == want, f"got {got!r}, want {want!r}")


def until(what, probe, timeout):
    """probe() until it returns something true, at most timeout seconds (scaled); its value,
    or None and a failure. An OSError or ValueError of the probe counts as not yet."""
    deadline = time.time() + timeout * factor
    last = None
    while time.time() < deadline:
        try:
            last = probe()
            if last:
                return last
        except (OSError, ValueError) as e:
            last = e
        time.sleep(0.05)
    check(what, False, f"not within {timeout * factor:.0f} s; last {last!r}")
    return None


def finish(ok_message="ok"):
    """Ends the script: every program stopped, and on failures their stderr not yet shown and
    the failures again, exit code 1; else ok_message and exit code 0."""
    stop_all()
    if failures:
        show_stderr()
        print("\n".join(failures), flush=True)
        sys.exit(1)
    print(ok_message, flush=True)
    sys.exit(0)


# ---------------------------------------------------------------------------- network

def free_port():
    """A loopback TCP port nobody listens on now (for a program that cannot take port 0)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def scpi(port, line, host="127.0.0.1"):
    """One SCPI line on a connection of its own: a query's answer; after a command, *OPC?'s."""
    with socket.create_connection((host, port), timeout=10 * factor) as s:
        s.sendall(line.encode() + b"\n")
        if not line.rstrip().endswith("?"):
            s.sendall(b"*OPC?\n")
        return s.makefile().readline().strip()


def wait_listening(port, what, timeout=10, host="127.0.0.1"):
    """Until something accepts on host:port (scaled); raises when nothing does."""
    deadline = time.time() + timeout * factor
    while time.time() < deadline:
        try:
            socket.create_connection((host, port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"{what} did not listen on {host}:{port} within {timeout * factor:.0f} s")


# ---------------------------------------------------------------------------- programs

# An ordinary user's PATH on Debian has no sbin: mosquitto, for one, is /usr/sbin/mosquitto.
SBIN = ("/usr/local/sbin", "/usr/sbin", "/sbin")


def find_program(name):
    """The program's path, from PATH and the sbin folders; None when it is nowhere."""
    path = os.pathsep.join([os.environ.get("PATH", os.defpath), *SBIN])
    return shutil.which(name, path=path)


def need(name, package=None):
    """find_program(name), or the script ends (exit 1) naming the package that has it."""
    found = find_program(name)
    if not found:
        print(f"{name} is not installed (not on PATH nor in {', '.join(SBIN)}); "
              f"`scripts/deps.sh test` installs it{' (' + package + ')' if package else ''}", flush=True)
        sys.exit(1)
    return found


_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def _die_with_parent():
    # In the child between fork and exec: nothing but the one system call.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)


class Program(subprocess.Popen):
    """A started program (a Popen), its stderr in a file of its own: stderr_path, text(),
    lines(). Made by start()."""

    def __init__(self, args, name=None, stdout=subprocess.DEVNULL, stderr=None, **kw):
        global _stderr_dir
        if _stderr_dir is None:
            _stderr_dir = tempfile.mkdtemp(prefix="zulan-test-stderr-")
        self.name = name or os.path.basename(args[0])
        self.stderr_path = os.path.join(_stderr_dir, f"{len(_started):02d}-{self.name}.stderr")
        self._shown = 0
        with open(self.stderr_path, "wb") as f:
            super().__init__(args, stdout=stdout, stderr=stderr if stderr is not None else f,
                             preexec_fn=_die_with_parent, **kw)
        _started.append(self)

    def text(self):
        """Everything it wrote to stderr so far."""
        try:
            with open(self.stderr_path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def lines(self):
        return self.text().splitlines(keepends=True)

    def wait_stderr(self, pattern, timeout=20):
        """The first match of pattern (a regex) in its stderr, waiting for it while the program
        runs (scaled); None when it ended or the time ran out first."""
        deadline = time.time() + timeout * factor
        while True:
            m = re.search(pattern, self.text(), re.M)
            if m or self.poll() is not None or time.time() > deadline:
                return m or re.search(pattern, self.text(), re.M)
            time.sleep(0.02)

    def describe(self):
        return f"{self.name} (pid {self.pid}: {' '.join(str(a) for a in self.args)})"


def start(args, name=None, **kw):
    """Starts a program (Popen's keywords; stdout to /dev/null unless given), its stderr kept."""
    return Program([str(a) for a in args], name=name, **kw)


def show_stderr():
    """What each program wrote to stderr since it was last shown."""
    for p in _started:
        text = p.text()
        new = text[p._shown:]
        p._shown = len(text)
        if new.strip():
            print(f"--- stderr of {p.describe()}:", flush=True)
            print(new.rstrip("\n"), flush=True)
            print("---", flush=True)


def stop(p, sig=signal.SIGINT, timeout=20):
    """Sends sig and waits at most timeout seconds (scaled): the exit code (negative for a
    signal), or None when it had to be killed."""
    if p.poll() is not None:
        return p.returncode
    p.send_signal(sig)
    try:
        return p.wait(timeout=timeout * factor)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        return None


def stop_all():
    """Every program still running, the last started first: SIGTERM and SIGCONT (a stopped one
    would not see the SIGTERM), then SIGKILL after 10 s (scaled)."""
    for p in reversed(_started):
        if p.poll() is None:
            try:
                p.send_signal(signal.SIGTERM)
                p.send_signal(signal.SIGCONT)
            except ProcessLookupError:
                pass
            try:
                p.wait(timeout=10 * factor)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def _at_exit():
    stop_all()
    if failures or _crashed:
        show_stderr()
    if _stderr_dir:
        shutil.rmtree(_stderr_dir, ignore_errors=True)


def _excepthook(kind, value, tb):
    global _crashed
    _crashed = True
    _previous_hook(kind, value, tb)


_previous_hook = sys.excepthook
sys.excepthook = _excepthook
atexit.register(_at_exit)


# ---------------------------------------------------------------------------- zulsim, zulctl serve

class Sim(Program):
    """zulsim on a pseudo-terminal: path (the link when one was asked for, else the pty path
    it printed), pty (that printed path), wire (its --log, or None), ptys (every pty path it
    printed: a new one after --back-after)."""


def start_sim(zulsim, tmp=None, name="psu", *args, link=True, log=True, timeout=10):
    """zulsim with args, on a pty: with --link TMP/NAME when link, --log TMP/NAME.log when log
    (both need tmp). Returns once it printed its pty's path; raises when it does not."""
    extra = []
    link_path = os.path.join(tmp, name) if link else None
    wire = os.path.join(tmp, name + ".log") if log else None
    if link_path:
        extra += ["--link", link_path]
    if wire:
        extra += ["--log", wire]
    sim = Sim([zulsim, *extra, *[str(a) for a in args]], name=f"zulsim-{name}", stdout=subprocess.PIPE)
    sim.ptys = []
    got = threading.Event()

    def read():
        for line in sim.stdout:
            sim.ptys.append(line.decode().strip())
            got.set()
        got.set()

    threading.Thread(target=read, daemon=True).start()
    if not got.wait(timeout * factor) or not sim.ptys:
        raise RuntimeError(f"zulsim printed no pty path: {sim.text().strip()}")
    sim.pty = sim.ptys[0]
    sim.link = link_path
    sim.wire = wire
    sim.path = link_path or sim.pty
    return sim


def wire_commands(wire):
    """The command lines the simulated supply received, in order, from its --log (the last one
    possibly still without its CR)."""
    received = bytearray()
    with open(wire, errors="replace") as f:
        for line in f:
            parts = line.split()
            # A line being written is not read yet: its byte may be cut short.
            if line.endswith("\n") and len(parts) >= 3 and parts[1] == "recv":
                received.append(int(parts[2], 16))
    return [c for c in received.decode("latin-1").split("\r") if c]


class Serve(Program):
    """zulctl serve: the ports it printed (scpi_port, and metrics_port, http_port with page_url
    when those front ends were asked for; None otherwise). A bench's: scpi_ports, each supply's
    SCPI port by name (those given scpi=), and scpi_port None."""


_SERVING = {
    "scpi": r"serving SCPI on (\S+):(\d+)$",
    "metrics": r"serving metrics on http://(\S+):(\d+)/metrics",
    "http": r"serving the page on (http://(\S+):(\d+)/)",
}


def _serving(server, patterns, timeout):
    """The first match of each pattern (key -> regex) in the server's stderr, once all are
    there; raises with its stderr when it ends or they are not within timeout s (scaled)."""
    deadline = time.time() + timeout * factor
    found = {}
    while True:
        text = server.text()
        for k, pattern in patterns.items():
            m = re.search(pattern, text, re.M)
            if m:
                found[k] = m
        if len(found) == len(patterns):
            return found
        if server.poll() is not None or time.time() > deadline:
            why = f"ended with {server.returncode}" if server.returncode is not None else "timed out"
            raise RuntimeError(f"zulctl serve did not start ({why}); its stderr:\n{text}")
        time.sleep(0.02)


def _front_ends(server, args, found):
    server.metrics_port = int(found["metrics"].group(2)) if "metrics" in found else None
    server.http_port = int(found["http"].group(3)) if "http" in found else None
    server.page_url = found["http"].group(1) if "http" in found else None
    return server


def start_serve(zulctl, device, *args, listen="127.0.0.1:0", env=None, timeout=20):
    """zulctl DEVICE... serve --listen LISTEN ARGS...: device is zulctl's options before
    serve (["--port", path] or ["--simulate", "--sim-log", wire]). Returns once it printed the
    address of SCPI and of each front end asked for (--metrics, --http); raises with its stderr
    when it ends or does not within timeout seconds (scaled). A bench given as serve's own
    options: device [] and listen None, its supplies in args (--supply=NAME=PORT,scpi=ADDR);
    it returns once each supply with scpi= printed its address, in scpi_ports by name."""
    args = [str(a) for a in args]
    server = Serve([zulctl, *device, "serve", *(["--listen", listen] if listen else []), *args], name="zulctl-serve",
                   env=env)
    patterns = {"scpi": r"^zulctl: " + _SERVING["scpi"]} if listen else {}
    bench = [a.removeprefix("--supply=").split("=", 1)[0] for a in args if ",scpi=" in a]
    patterns.update({"supply " + n: _supply_serving(n) for n in bench})
    patterns.update({k: _SERVING[k] for k in ("metrics", "http") if f"--{k}" in args})
    found = _serving(server, patterns, timeout)
    server.scpi_port = int(found["scpi"].group(2)) if "scpi" in found else None
    server.scpi_ports = {n: int(found["supply " + n].group(2)) for n in bench}
    return _front_ends(server, args, found)


def _supply_serving(name):
    return r"(?:^|\s)" + re.escape(name) + r": " + _SERVING["scpi"]


def start_bench(zulctl, supplies, *args, env=None, timeout=20):
    """zulctl serve --supply NAME=PORT[,scpi=ADDR] for each (name, port) or (name, port, scpi)
    of supplies, then ARGS. Returns once it printed each supply's SCPI address ("NAME: serving
    SCPI on ...") and each front end's; raises as start_serve does."""
    args = [str(a) for a in args]
    given, patterns = [], {}
    for name, port, *scpi in supplies:
        given += ["--supply", f"{name}={port}" + (f",scpi={scpi[0]}" if scpi else "")]
        if scpi:
            patterns["supply " + name] = _supply_serving(name)
    patterns.update({k: _SERVING[k] for k in ("metrics", "http") if f"--{k}" in args})
    server = Serve([zulctl, "serve", *given, *args], name="zulctl-serve-bench", env=env)
    found = _serving(server, patterns, timeout)
    server.scpi_port = None
    server.scpi_ports = {name: int(found["supply " + name].group(2)) for name, _, *scpi in supplies if scpi}
    return _front_ends(server, args, found)
