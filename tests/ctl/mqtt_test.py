#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""zulctl serve --mqtt against a real broker (Debian's mosquitto, on a free loopback port,
with a password file) and a real client (Debian's python3-paho-mqtt): the discovery, the
availability and its last will, the state, set messages that become VOLT on the wire and
refused ones that do not (a retained one among them), credentials from a file, from the
environment and as systemd hands them to a dynamic user, the broker going away and coming
back while the supply's side goes on, two servers of one name under two prefixes, the
discovery of other options cleared at start; mqtts:// with a CA of the test's own (openssl),
a broker that CA did not sign, one whose certificate is for another name, and the name sent
as the server name. In namespaces of the test's own (skipped, with the reason, where none can
be made): localhost as ::1 and 127.0.0.1 with the broker on one of them only, and a broker
whose name server never answers while the metrics, SCPI and the watchdog go on.
Usage: mqtt_test.py ZULCTL ZULSIM"""
import fcntl
import json
import os
import pwd
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import paho.mqtt.client as paho

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import servers  # noqa: E402
from servers import check, factor, free_port, scpi  # noqa: E402

USER, PASSWORD = "lab", "s3cret-for-this-test"
UNSHARE = "/usr/bin/unshare"


class Broker:
    def __init__(self, tmp, port, tls=None, host="127.0.0.1"):
        self.port = port
        self.host = host
        passwords = os.path.join(tmp, f"passwords-{port}")
        with open(passwords, "w") as f:
            f.write(f"{USER}:{PASSWORD}\n")
        subprocess.run([mosquitto_passwd, "-U", passwords], check=True)
        self.conf = os.path.join(tmp, f"mosquitto-{port}.conf")
        with open(self.conf, "w") as f:
            # Started as root, mosquitto would become the user "mosquitto", who may not read
            # the test's private directory: it stays who we are.
            f.write(f"listener {port} {host}\nallow_anonymous false\npassword_file {passwords}\n"
                    f"persistence false\nuser {pwd.getpwuid(os.getuid()).pw_name}\n")
            if tls:
                f.write(f"cafile {tls['ca']}\ncertfile {tls['cert']}\nkeyfile {tls['key']}\n")
        self.proc = None

    def start(self):
        self.proc = servers.start([mosquitto, "-c", self.conf])
        servers.wait_listening(self.port, "mosquitto", host=self.host)

    def stop(self):
        if self.proc:
            servers.stop(self.proc, signal.SIGTERM, timeout=10)
            self.proc = None


class Watcher:
    """A paho client that keeps every message it sees, with the time it came."""
    made = 0

    def __init__(self, port, ca=None, host=None):
        self.messages = []
        self.cond = threading.Condition()
        Watcher.made += 1
        self.client = paho.Client(client_id=f"test-watcher-{os.getpid()}-{Watcher.made}")
        self.client.username_pw_set(USER, PASSWORD)
        if ca:
            self.client.tls_set(ca_certs=ca)
            # The observer reaches a broker by its address: its own name check is not tested.
            self.client.tls_insecure_set(host is not None)
        self.client.on_message = self._on_message
        self.client.on_connect = lambda c, u, f, rc: c.subscribe("#", 1)
        self.client.connect(host or ("localhost" if ca else "127.0.0.1"), port)
        self.client.loop_start()

    def _on_message(self, client, userdata, m):
        with self.cond:
            self.messages.append((m.topic, m.payload.decode("utf-8", "replace"), m.retain, time.time()))
            self.cond.notify_all()

    def wait_for(self, what, match, timeout=10, since=0):
        """The first message after index `since` for which match(topic, payload) holds."""
        deadline = time.time() + timeout * factor
        with self.cond:
            while True:
                for i, (t, p, r, at) in enumerate(self.messages[since:], since):
                    if match(t, p):
                        return i, t, p, r
                left = deadline - time.time()
                if left <= 0:
                    check(what, False, "not seen; saw " + repr([(t, p[:60]) for t, p, _, _ in self.messages[-8:]]))
                    return None
                self.cond.wait(left)

    def publish(self, topic, payload, retain=False):
        self.client.publish(topic, payload, qos=1, retain=retain).wait_for_publish()

    def count(self):
        with self.cond:
            return len(self.messages)

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


def start_server(args, env=None, wire=None, port_path=None, hosts=None):
    """zulctl serve with args; with hosts, in a user and mount namespace of its own with that
    file over /etc/hosts (mount_namespaces() said one can be made)."""
    device = ["--port", port_path] if port_path else ["--simulate"] + (["--sim-log", wire] if wire else [])
    if hosts:
        # start_serve runs PROGRAM DEVICE... serve ...: the program is unshare, and zulctl
        # comes first among the device's words.
        device = ["-rm", "sh", "-c", 'mount --bind "$0" /etc/hosts && exec "$@"', hosts, zulctl] + device
        return servers.start_serve(UNSHARE, device, *args, env=env)
    return servers.start_serve(zulctl, device, *args, env=env)


def wire_sets(wire):
    """The commands on the wire; the last one left out when it may be cut short (a SIGKILL
    in the middle of it)."""
    cmds = servers.wire_commands(wire)
    with open(wire, errors="replace") as f:
        received = [line.split()[2] for line in f if line.endswith("\n") and len(line.split()) >= 3 and
                    line.split()[1] == "recv"]
    return cmds if not received or received[-1].lower() == "0d" else cmds[:-1]


def set_acl(path, named_uid):
    """systemd's credential for a dynamic user: mode 0400 and a list entry that lets the user
    named_uid read it (ls then shows 0440). False where the file system keeps no lists."""
    entries = [(0x01, 4, 0xFFFFFFFF), (0x02, 4, named_uid), (0x04, 0, 0xFFFFFFFF), (0x10, 4, 0xFFFFFFFF),
               (0x20, 0, 0xFFFFFFFF)]
    os.chmod(path, 0o400)
    try:
        os.setxattr(path, "system.posix_acl_access",
                    struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *e) for e in entries))
        return True
    except OSError:
        return False


_namespaces = {}


def namespaces(kinds):
    """Whether unshare can make a user namespace with these others ("m" mount, "n" network)
    and mount a file there: "" when it can, else the reason."""
    if kinds not in _namespaces:
        r = subprocess.run([UNSHARE, "-r" + kinds, "sh", "-c", "mount --bind /dev/null /dev/null"],
                           capture_output=True, text=True)
        _namespaces[kinds] = "" if r.returncode == 0 else (r.stderr.strip() or f"unshare exit {r.returncode}")
    return _namespaces[kinds]


def usage_errors(tmp, port):
    """Credentials never from the command line, and a credentials file only when private."""
    loose = os.path.join(tmp, "loose")
    with open(loose, "w") as f:
        f.write(f"username={USER}\npassword={PASSWORD}\n")
    os.chmod(loose, 0o644)
    # A list entry for another user: refused however the mode bits look.
    other_user = os.path.join(tmp, "other-user")
    with open(other_user, "w") as f:
        f.write(f"username={USER}\npassword={PASSWORD}\n")
    acl = set_acl(other_user, os.geteuid() + 1)
    cases = [
        (["--mqtt", f"mqtt://{USER}:{PASSWORD}@127.0.0.1:{port}"], "credentials do not belong on the command line"),
        (["--mqtt", f"mqtt://127.0.0.1:{port}", "--mqtt-credentials", loose], "chmod 600"),
        (["--mqtt", f"mqtt://127.0.0.1:{port}", "--name", "a/b"], "--name"),
        (["--mqtt", f"mqtt://127.0.0.1:{port}", "--name", "x#"], "--name"),
        (["--mqtt", "http://127.0.0.1"], "not mqtt://"),
        (["--allow-set"], "need --mqtt"),
        (["--mqtt", f"mqtt://127.0.0.1:{port}", "--mqtt-ca", loose], "only with mqtts://"),
        (["--mqtt", f"mqtt://127.0.0.1:{port}", "--mqtt-prefix", "a//b"], "--mqtt-prefix"),
    ]
    if acl:
        cases.append((["--mqtt", f"mqtt://127.0.0.1:{port}", "--mqtt-credentials", other_user],
                      f"user {os.geteuid() + 1} may read or change it"))
    else:
        print("skipped: a credential with a list entry for another user (no lists in", tmp + ")")
    for args, want in cases:
        r = subprocess.run([zulctl, "--simulate", "serve", "--listen", "127.0.0.1:0"] + args,
                           capture_output=True, text=True, timeout=20 * factor)
        check(f"usage {args}", r.returncode == 2 and want in r.stderr,
              f"exit {r.returncode}, stderr {r.stderr.strip()!r}")
        check(f"no secret echoed {args}", PASSWORD not in r.stderr, r.stderr.strip())


def credentials_file(tmp):
    creds = os.path.join(tmp, "credentials")
    with open(creds, "w") as f:
        f.write(f"# the broker's account\nusername={USER}\npassword={PASSWORD}\n")
    os.chmod(creds, 0o600)
    return creds


def set_points_and_will(tmp, broker, creds):
    wire = os.path.join(tmp, "wire1.log")
    w = Watcher(broker.port)
    server = start_server(["--mqtt", f"mqtt://127.0.0.1:{broker.port}", "--mqtt-credentials", creds,
                           "--name", "lab1", "--ha-discovery", "--allow-set", "--interval", "0.2"], wire=wire)
    w.wait_for("online", lambda t, p: t == "zulan/lab1/availability" and p == "online")
    for obj, cls, unit in [("voltage", "voltage", "V"), ("current", "current", "A"), ("power", "power", "W"),
                           ("energy", "energy", "Wh")]:
        got = w.wait_for(f"discovery {obj}", lambda t, p: t == f"homeassistant/sensor/zulan_lab1/{obj}/config")
        if got:
            c = json.loads(got[2])
            check(f"discovery {obj}", c.get("device_class") == cls and c.get("unit_of_measurement") == unit and
                  c.get("state_topic") == "zulan/lab1/state", got[2])
    # The numbers: Home Assistant's command is a set message, within the supply's least and
    # its limits (0 V is allowed, 0.01 A is the least current).
    for obj, key, least, most in [("voltage_setpoint", "voltage_set_V", 0, 30), ("current_setpoint", "current_set_A", 0.01, 2.5)]:
        got = w.wait_for(f"discovery {obj}", lambda t, p: t == f"homeassistant/number/zulan_lab1/{obj}/config")
        if got:
            c = json.loads(got[2])
            check(f"number {obj}", c.get("command_topic") == "zulan/lab1/set" and
                  c.get("command_template") == '{"' + key + '": {{ value }}}' and c.get("min") == least and
                  c.get("max") == most and c.get("availability_topic") == "zulan/lab1/availability", got[2])
    # A client that comes later gets the configurations and "online" from the broker's store.
    late = Watcher(broker.port)
    for topic, payload in [("homeassistant/sensor/zulan_lab1/energy/config", None),
                           ("zulan/lab1/availability", "online")]:
        got = late.wait_for(f"retained {topic}", lambda t, p: t == topic and payload in (None, p))
        check(f"retained {topic}", got and got[3], str(got))
    late.close()
    got = w.wait_for("state", lambda t, p: t == "zulan/lab1/state")
    if got:
        s = json.loads(got[2])
        # The simulated supply starts at 5.0 V into its 10 ohm load; the one vocabulary, and the
        # last release's keys beside it.
        check("state", s.get("voltage_V") == 5.0 and s.get("current_A") == 0.5 and s.get("mode") == "CV" and
              s.get("power_W") == 2.5 and s.get("running") is False and s.get("time", "").endswith("Z") and
              "voltage_set_V" in s and "current_set_A" in s, got[2])
        check("the old keys beside", s.get("program_running") is False and s.get("set_voltage_V") == s.get("voltage_set_V")
              and s.get("set_current_A") == s.get("current_set_A"), got[2])

    # Each set message is answered on result; only a good one reaches the wire.
    table = [
        ('{"voltage": "12.5"}', True, "VOLT125"),
        ('{"voltage": 31}', False, "VOLT310"),
        ('{"current": 0.75}', True, "CURR075"),
        ('{"current": "9.99"}', False, "CURR999"),
        # The one number grammar of zulctl: an exponent is a number, a comma is none.
        ('{"voltage": "1e1"}', True, "VOLT100"),
        ('{"voltage": "12,5"}', False, None),
        ('{"voltage": "-1"}', False, None),
        ('VOLT 3', False, "VOLT030"),
        ('{"voltage": 3, "frob": 1}', False, "VOLT030"),
        ('{"voltage_set_V": 2.5, "current_set_A": "0.50"}', True, "VOLT025"),
        ('{"current_set_A": 0}', False, "CURR000"),
        ('{"voltage_set_V": 4, "voltage": 4}', False, "VOLT040"),
        ('{"voltage": "12.5"}', True, "VOLT125"),
    ]
    for payload, ok, command in table:
        at = w.count()
        w.publish("zulan/lab1/set", payload)
        got = w.wait_for(f"result of {payload}", lambda t, p: t == "zulan/lab1/result", since=at)
        if got:
            r = json.loads(got[2])
            check(f"result of {payload}", r.get("ok") is ok and (ok or r.get("error")) and
                  (not ok or r.get("voltage_set_V") == r.get("voltage_V")), got[2])
    w.wait_for("state after the set", lambda t, p: t == "zulan/lab1/state" and '"voltage_set_V":12.5' in p and
               '"set_voltage_V":12.5' in p)
    # A SIGKILL leaves no time for "offline": the broker sends the will.
    at = w.count()
    server.send_signal(signal.SIGKILL)
    server.wait(timeout=10 * factor)
    w.wait_for("last will", lambda t, p: t == "zulan/lab1/availability" and p == "offline", since=at)
    w.close()
    cmds = wire_sets(wire)
    for payload, ok, command in table:
        if command:
            check(f"wire for {payload}", (command in cmds) == ok, f"{command} {'missing' if ok else 'sent'}: {cmds[-12:]}")
    check("nothing but polls and the good sets",
          set(cmds) <= {"GMAX", "SESS", "GEEP", "GETD", "VOLT125", "CURR075", "VOLT100", "VOLT025", "CURR050"},
          str(sorted(set(cmds))))


def bench(tmp, broker, env):
    """A bench behind one server and one connection: each supply's availability and state under
    its name beside the connection's own (its last will), discovery that lists both, a set
    message that reaches its own supply's wire only, and a silent supply offline while the
    others go on."""
    sims = {n: servers.start_sim(zulsim, tmp, f"bench-{n}", *extra)
            for n, extra in [("a", []), ("b", []), ("slow", ["--late", "150"])]}
    never = os.path.join(tmp, "bench-never")
    w = Watcher(broker.port)
    server = servers.start_serve(
        zulctl, [], "--mqtt", f"mqtt://127.0.0.1:{broker.port}", "--name", "rack", "--ha-discovery", "--allow-set",
        "--interval", "0.2", *[f"--supply={n}={sim.path}" + (",scpi=127.0.0.1:0" if n == "a" else "")
                               for n, sim in sims.items()], f"--supply=gone={never}",
        "--metrics", "127.0.0.1:0", listen=None, env=env)
    w.wait_for("the connection online", lambda t, p: t == "zulan/rack/availability" and p == "online")
    for n in sims:
        w.wait_for(f"{n} online", lambda t, p: t == f"zulan/{n}/availability" and p == "online")
        w.wait_for(f"{n}'s state", lambda t, p: t == f"zulan/{n}/state" and json.loads(p).get("voltage_V") == 5.0)
    got = w.wait_for("discovery of a", lambda t, p: t == "homeassistant/sensor/zulan_a/voltage/config")
    if got:
        c = json.loads(got[2])
        topics = sorted(x.get("topic") for x in c.get("availability", []))
        check("a's availability beside the connection's", topics == ["zulan/a/availability", "zulan/rack/availability"]
              and c.get("availability_mode") == "all", got[2])
    check("the one never there is not online", not any(t == "zulan/gone/availability" and p == "online"
                                                       for t, p, _, _ in w.messages), "gone online")
    at = w.count()
    w.publish("zulan/b/set", '{"voltage_set_V": 6.5}')
    got = w.wait_for("b's result", lambda t, p: t == "zulan/b/result", since=at)
    check("b's set applied", got and json.loads(got[2]).get("ok") is True, str(got))
    check("b's set on b's wire only", "VOLT065" in servers.wire_commands(sims["b"].wire) and
          not any("VOLT065" in servers.wire_commands(sims[n].wire) for n in ("a", "slow")), "VOLT065")
    at = w.count()
    # Handed back to its front panel over SCPI, then set over MQTT: taken under remote
    # control again (SESS) before the setting.
    check("SYST:LOC to a", scpi(server.scpi_ports["a"], "SYST:LOC;*OPC?") == "1")
    at = w.count()
    w.publish("zulan/a/set", '{"voltage_set_V": 4.5}')
    got = w.wait_for("a's result", lambda t, p: t == "zulan/a/result", since=at)
    check("a's set applied", got and json.loads(got[2]).get("ok") is True, str(got))
    wire_a = servers.wire_commands(sims["a"].wire)
    tail = [c for c in wire_a[max(i for i, c in enumerate(wire_a) if c == "ENDS"):] if c not in ("GETD", "GEEP")]
    check("SESS before the setting after SYST:LOC", tail[:3] == ["ENDS", "SESS", "VOLT045"], str(tail))
    at = w.count()
    sims["b"].send_signal(signal.SIGSTOP)
    w.wait_for("b offline while silent", lambda t, p: t == "zulan/b/availability" and p == "offline", timeout=20,
               since=at)
    at = w.count()
    w.wait_for("a's state goes on", lambda t, p: t == "zulan/a/state", since=at)
    w.wait_for("slow's state goes on", lambda t, p: t == "zulan/slow/state", since=at)
    sims["b"].send_signal(signal.SIGCONT)
    w.wait_for("b online again", lambda t, p: t == "zulan/b/availability" and p == "online", timeout=20, since=at)
    # One connection for the bench.
    clients = [line for line in server.lines() if "connected" in line and "MQTT" in line]
    check("one connection", len(clients) == 1, "".join(server.lines()))
    at = w.count()
    server.send_signal(signal.SIGKILL)
    server.wait(timeout=10 * factor)
    w.wait_for("the bench's will", lambda t, p: t == "zulan/rack/availability" and p == "offline", since=at)
    w.close()
    for sim in sims.values():
        sim.terminate()
        sim.wait()


def broker_away(tmp, broker):
    """Credentials from the environment; no --allow-set: no set is taken; the broker stops and
    comes back: SCPI answers meanwhile and the client connects again by itself."""
    env = dict(os.environ, ZULAN_MQTT_USERNAME=USER, ZULAN_MQTT_PASSWORD=PASSWORD)
    wire = os.path.join(tmp, "wire2.log")
    w = Watcher(broker.port)
    server = start_server(["--mqtt", f"mqtt://127.0.0.1:{broker.port}", "--name", "lab2",
                           "--interval", "0.2"], env=env, wire=wire)
    port = server.scpi_port
    w.wait_for("online (environment credentials)", lambda t, p: t == "zulan/lab2/availability" and p == "online")
    w.publish("zulan/lab2/set", '{"voltage": "7"}')
    w.close()
    broker.stop()
    check("SCPI while the broker is away", scpi(port, "MEAS:VOLT?") == "5.0")
    time.sleep(1.5)
    check("SCPI while the broker is away, later", scpi(port, "MEAS:VOLT?") == "5.0")
    broker.start()
    w = Watcher(broker.port)
    at = w.count()
    w.wait_for("state again after the broker came back", lambda t, p: t == "zulan/lab2/state", timeout=20, since=at)
    at = w.count()
    server.send_signal(signal.SIGINT)
    check("exit code after SIGINT", server.wait(timeout=20 * factor) == 0)
    w.wait_for("offline on an orderly end", lambda t, p: t == "zulan/lab2/availability" and p == "offline", since=at)
    w.close()
    check("a set without --allow-set", "VOLT070" not in servers.wire_commands(wire), "VOLT070 sent")
    err = server.lines()
    check("told that the broker was lost", any("MQTT" in line and "again in" in line for line in err), "".join(err))
    check("no secret in the messages", not any(PASSWORD in line for line in err), "".join(err))


def silent_supply(tmp, broker):
    """A supply that stops answering (zulsim stopped) is not shown as current: "offline" and no
    state until it answers again, then "online" and the state again."""
    sim = servers.start_sim(zulsim, tmp, "psu", log=False)
    link = sim.path
    w = Watcher(broker.port)
    server = start_server(["--mqtt", f"mqtt://127.0.0.1:{broker.port}", "--name", "lab4", "--interval", "0.2"],
                          env=dict(os.environ, ZULAN_MQTT_USERNAME=USER, ZULAN_MQTT_PASSWORD=PASSWORD),
                          port_path=link)
    w.wait_for("online before the supply stops", lambda t, p: t == "zulan/lab4/availability" and p == "online")
    w.wait_for("state before the supply stops", lambda t, p: t == "zulan/lab4/state")
    sim.send_signal(signal.SIGSTOP)
    got = w.wait_for("offline while the supply is silent",
                     lambda t, p: t == "zulan/lab4/availability" and p == "offline", timeout=20)
    if got:
        time.sleep(2.5 * factor)   # at least one more failed poll
        check("no state while the supply is silent",
              not any(t == "zulan/lab4/state" for t, _, _, _ in w.messages[got[0]:]), str(w.messages[got[0]:]))
    at = w.count()
    sim.send_signal(signal.SIGCONT)
    w.wait_for("online again", lambda t, p: t == "zulan/lab4/availability" and p == "online", timeout=20, since=at)
    w.wait_for("state again", lambda t, p: t == "zulan/lab4/state", since=at)
    server.send_signal(signal.SIGTERM)
    check("exit code after SIGTERM (silent supply)", server.wait(timeout=20 * factor) == 0)
    w.close()
    sim.terminate()
    sim.wait()


def certificates(tmp):
    """A CA of the test's own and a certificate it signs for localhost; one it signs for
    another name, valid for the loopback addresses (a client that checked the address it
    connected to, not the name it was given, would take it); and a second CA that signs
    nothing of the broker's."""
    d = os.path.join(tmp, "tls")
    os.mkdir(d)
    run = lambda *a: subprocess.run(a, check=True, capture_output=True, cwd=d)
    for ca in ("ca", "other-ca"):
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{ca}.key", "-out", f"{ca}.pem",
            "-days", "2", "-subj", f"/CN=zulan test {ca}")
    for name, san in [("server", "DNS:localhost"), ("elsewhere", "DNS:broker.elsewhere.test,IP:127.0.0.1,IP:::1")]:
        run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.csr",
            "-subj", "/CN=" + san.split(",")[0][4:])
        with open(os.path.join(d, f"{name}.san"), "w") as f:
            f.write(f"subjectAltName={san}\n")
        run("openssl", "x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", f"{name}.pem", "-days", "2", "-extfile", f"{name}.san")
    return {k: os.path.join(d, v) for k, v in
            [("ca", "ca.pem"), ("cert", "server.pem"), ("key", "server.key"), ("other", "other-ca.pem"),
             ("elsewhere_cert", "elsewhere.pem"), ("elsewhere_key", "elsewhere.key")]}


class ServerNames:
    """A TLS server on 127.0.0.1 (Python's ssl, with the localhost certificate) that keeps the
    server name of each handshake and then closes: what a TLS proxy in front of a broker
    would route by. Not a broker: only the handshake is looked at."""

    def __init__(self, certs):
        self.names = []
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(certs["cert"], certs["key"])
        self.context.sni_callback = lambda sock, name, ctx: self.names.append(name)
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen()
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                c, _ = self.listener.accept()
            except OSError:
                return
            try:
                c.settimeout(5)
                with self.context.wrap_socket(c, server_side=True) as t:
                    t.recv(1)
            except (OSError, ssl.SSLError):
                pass

    def close(self):
        self.listener.close()


def tls(tmp, creds):
    """mqtts:// with --mqtt-ca: connects to a broker whose certificate the CA signed for the
    name given, and not to one it did not sign, nor to one it signed for another name that
    holds the address (the supply's side going on meanwhile); the name goes out as the
    handshake's server name."""
    certs = certificates(tmp)
    broker = Broker(tmp, free_port(), tls=certs)
    broker.start()
    elsewhere = Broker(tmp, free_port(), tls=dict(certs, cert=certs["elsewhere_cert"], key=certs["elsewhere_key"]))
    elsewhere.start()
    names = ServerNames(certs)
    try:
        w = Watcher(broker.port, ca=certs["ca"])
        server = start_server(["--mqtt", f"mqtts://localhost:{broker.port}", "--mqtt-ca", certs["ca"],
                               "--mqtt-credentials", creds, "--name", "tls1"])
        w.wait_for("online over TLS", lambda t, p: t == "zulan/tls1/availability" and p == "online")
        server.send_signal(signal.SIGTERM)
        check("exit code after SIGTERM (TLS)", server.wait(timeout=20 * factor) == 0)
        for what, port, ca, name in [("a broker the CA did not sign", broker.port, certs["other"], "tls2"),
                                     ("a certificate for another name", elsewhere.port, certs["ca"], "tls3")]:
            at = w.count()
            server = start_server(["--mqtt", f"mqtts://localhost:{port}", "--mqtt-ca", ca,
                                   "--mqtt-credentials", creds, "--name", name])
            told = server.wait_stderr(r"MQTT .*TLS failed")
            check(f"SCPI beside {what}", scpi(server.scpi_port, "MEAS:VOLT?") == "5.0")
            check(f"no connection to {what}",
                  not any(t.startswith(f"zulan/{name}") for t, _, _, _ in w.messages[at:]), str(w.messages[at:]))
            check(f"told why ({what})", told, server.text())
            server.send_signal(signal.SIGTERM)
            check(f"exit code after SIGTERM ({what})", server.wait(timeout=20 * factor) == 0)
        w.close()
        server = start_server(["--mqtt", f"mqtts://localhost:{names.port}", "--mqtt-ca", certs["ca"], "--name", "tls4"])
        servers.until("a handshake", lambda: names.names, 10)
        check("the name given as the server name", names.names[:1] == ["localhost"], repr(names.names))
        server.send_signal(signal.SIGTERM)
        check("exit code after SIGTERM (server names)", server.wait(timeout=20 * factor) == 0)
        if not namespaces("m"):
            localhost_both(tmp, certs, creds)
        else:
            print("skipped: localhost as ::1 and 127.0.0.1 (no mount namespace:", namespaces("m") + ")")
    finally:
        names.close()
        elsewhere.stop()
        broker.stop()


def localhost_both(tmp, certs, creds):
    """localhost as Debian's hosts file has it (::1 and 127.0.0.1), the broker on one of the
    two only: each address is tried in turn, over TLS the certificate still checked against
    the name; with no broker on either, the message names both addresses."""
    hosts = os.path.join(tmp, "hosts")
    with open(hosts, "w") as f:
        f.write("127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n")
    order = subprocess.run([UNSHARE, "-rm", "sh", "-c", 'mount --bind "$0" /etc/hosts && exec "$@"', hosts,
                            sys.executable, "-c", "import socket; print(' '.join(a[4][0] for a in "
                            "socket.getaddrinfo('localhost', 1, type=socket.SOCK_STREAM)))"],
                           capture_output=True, text=True).stdout.split()
    check("localhost is both addresses there", sorted(order) == ["127.0.0.1", "::1"], repr(order))
    print("localhost resolves to", " then ".join(order))
    n = 0
    for listen in ("127.0.0.1", "::1"):
        for tls_on in (False, True):
            n += 1
            name = f"both{n}"
            broker = Broker(tmp, free_port(), tls=certs if tls_on else None, host=listen)
            broker.start()
            try:
                w = Watcher(broker.port, ca=certs["ca"] if tls_on else None, host=listen)
                scheme = "mqtts" if tls_on else "mqtt"
                server = start_server(["--mqtt", f"{scheme}://localhost:{broker.port}", "--mqtt-credentials", creds,
                                       "--name", name] + (["--mqtt-ca", certs["ca"]] if tls_on else []), hosts=hosts)
                what = f"{scheme}://localhost with the broker on {listen} only"
                w.wait_for(f"online ({what})", lambda t, p: t == f"zulan/{name}/availability" and p == "online")
                check(f"said where ({what})", server.wait_stderr(r"connected \(to " + ("\\[::1\\]" if ":" in listen
                                                                                       else "127\\.0\\.0\\.1")),
                      server.text())
                server.send_signal(signal.SIGTERM)
                check(f"exit code after SIGTERM ({what})", server.wait(timeout=20 * factor) == 0)
                w.close()
            finally:
                broker.stop()
    # A certificate for another name on the address that answers: refused there too.
    elsewhere = Broker(tmp, free_port(), tls=dict(certs, cert=certs["elsewhere_cert"], key=certs["elsewhere_key"]))
    elsewhere.start()
    try:
        p = elsewhere.port
        server = start_server(["--mqtt", f"mqtts://localhost:{p}", "--mqtt-credentials", creds, "--name", "both9",
                               "--mqtt-ca", certs["ca"]], hosts=hosts)
        told = server.wait_stderr(rf"MQTT localhost:{p}: .*127\.0\.0\.1:{p}: TLS failed")
        check("another name's certificate refused at the address that answers", told, server.text())
        check("never connected to another name's broker", "connected" not in server.text(), server.text())
    finally:
        elsewhere.stop()
    # Nothing on either: one line that names each address and its reason.
    p = free_port()
    server = start_server(["--mqtt", f"mqtt://localhost:{p}", "--name", "both10"], hosts=hosts)
    line = server.wait_stderr(rf"MQTT localhost:{p}: .*again in 1 s")
    text = line.group(0) if line else server.text()
    check("each address named", f"[::1]:{p}: Connection refused" in text and f"127.0.0.1:{p}: Connection refused" in text,
          text)


def service_credentials(tmp, broker):
    """The credentials the service manager passes (LoadCredential=mqtt:FILE): a file "mqtt" in
    $CREDENTIALS_DIRECTORY, mode 0400; and as systemd hands it to a dynamic user: root's
    file of mode 0400 with a list entry for the service's user (shown as 0440)."""
    for n, listed in [(1, False), (2, True)]:
        directory = os.path.join(tmp, f"credentials{n}.d")
        os.mkdir(directory)
        path = os.path.join(directory, "mqtt")
        with open(path, "w") as f:
            f.write(f"username={USER}\npassword={PASSWORD}\n")
        os.chmod(path, 0o400)
        what = "a list entry for this user" if listed else "mode 0400"
        if listed:
            if not set_acl(path, os.geteuid()):
                print("skipped: a credential with a list entry (no lists in", tmp + ")")
                continue
            check("shown as 0440", os.stat(path).st_mode & 0o777 == 0o440, oct(os.stat(path).st_mode))
        w = Watcher(broker.port)
        env = dict(os.environ, CREDENTIALS_DIRECTORY=directory)
        server = start_server(["--mqtt", f"mqtt://127.0.0.1:{broker.port}", "--name", f"lab3-{n}"], env=env)
        w.wait_for(f"online (service credentials, {what})",
                   lambda t, p: t == f"zulan/lab3-{n}/availability" and p == "online")
        server.send_signal(signal.SIGTERM)
        check(f"exit code after SIGTERM ({what})", server.wait(timeout=20 * factor) == 0)
        w.close()


def retained_set(tmp, broker, env):
    """A set message left retained on the broker (published with the retain flag, by mistake or
    in an earlier run) is replayed at every subscription: never applied, and /result says why;
    a live one is; clearing the retained one (an empty retained message) asks for nothing."""
    wire = os.path.join(tmp, "wire5.log")
    w = Watcher(broker.port)
    w.publish("zulan/lab5/set", '{"voltage": 3.3}', retain=True)
    for run in (1, 2):
        at = w.count()
        server = start_server(["--mqtt", f"mqtt://127.0.0.1:{broker.port}", "--name", "lab5", "--allow-set",
                               "--interval", "0.2"], env=env, wire=wire if run == 1 else wire + "2")
        got = w.wait_for(f"a result for the retained set (start {run})", lambda t, p: t == "zulan/lab5/result", since=at)
        if got:
            r = json.loads(got[2])
            check(f"retained set refused (start {run})", r.get("ok") is False and "retained" in r.get("error", ""), got[2])
        if run == 1:
            at = w.count()
            w.publish("zulan/lab5/set", '{"voltage": 4.4}')
            got = w.wait_for("a result for the live set", lambda t, p: t == "zulan/lab5/result", since=at)
            check("the live set applied", got and json.loads(got[2]).get("ok") is True, str(got))
        server.send_signal(signal.SIGTERM)
        check(f"exit code after SIGTERM (retained, start {run})", server.wait(timeout=20 * factor) == 0)
        check(f"told on stderr (start {run})", "retained set message" in server.text(), server.text())
    cmds = wire_sets(wire) + wire_sets(wire + "2")
    check("the retained set never on the wire", "VOLT033" not in cmds, str(cmds))
    check("the live set on the wire", "VOLT044" in cmds, str(cmds))
    # Cleared while a server listens: the next result is the next live set's, not the empty
    # message's.
    at = w.count()
    server = start_server(["--mqtt", f"mqtt://127.0.0.1:{broker.port}", "--name", "lab5", "--allow-set"], env=env)
    w.wait_for("the retained set refused again", lambda t, p: t == "zulan/lab5/result" and "retained" in p, since=at)
    at = w.count()
    w.publish("zulan/lab5/set", "", retain=True)
    w.publish("zulan/lab5/set", '{"current": 0.5}')
    got = w.wait_for("a result after the clearing", lambda t, p: t == "zulan/lab5/result", since=at)
    check("the empty message asked for nothing", got and json.loads(got[2]).get("ok") is True, str(got))
    server.send_signal(signal.SIGTERM)
    server.wait(timeout=20 * factor)
    w.close()


def prefixes_and_discovery(tmp, broker, env):
    """Two servers named psu under two prefixes: client ids and node ids of their own, so that
    neither pushes the other off the broker; and a restart with other options clears the
    configurations the last one announced and this one does not."""
    w = Watcher(broker.port)
    first = start_server(["--mqtt", f"mqtt://127.0.0.1:{broker.port}", "--name", "psu", "--ha-discovery"], env=env)
    second = start_server(["--mqtt", f"mqtt://127.0.0.1:{broker.port}", "--name", "psu", "--mqtt-prefix", "site/lab",
                           "--ha-discovery"], env=env)
    w.wait_for("the default prefix online", lambda t, p: t == "zulan/psu/availability" and p == "online")
    w.wait_for("the other prefix online", lambda t, p: t == "site/lab/psu/availability" and p == "online")
    for node, state in [("zulan_psu", "zulan/psu/state"), ("zulan_site_lab_psu", "site/lab/psu/state")]:
        got = w.wait_for(f"discovery of {node}", lambda t, p: t == f"homeassistant/sensor/{node}/voltage/config")
        check(f"discovery of {node}", got and json.loads(got[2]).get("state_topic") == state, str(got))
    at = w.count()
    time.sleep(3 * factor)   # a clash of client ids pushes one off within a second, again and again
    flaps = [(t, p) for t, p, _, _ in w.messages[at:] if t.endswith("psu/availability") and p == "offline"]
    check("neither pushed off the broker", not flaps, repr(flaps))
    for server in (first, second):
        check("connected once", server.text().count("connected") == 1 and "lost" not in server.text(), server.text())
        server.send_signal(signal.SIGTERM)
        server.wait(timeout=20 * factor)
    # Announced without --allow-set (set-points as sensors), then with it (as numbers).
    server = start_server(["--mqtt", f"mqtt://127.0.0.1:{broker.port}", "--name", "lab6", "--ha-discovery"], env=env)
    w.wait_for("set-point as a sensor", lambda t, p: t == "homeassistant/sensor/zulan_lab6/voltage_setpoint/config" and p)
    server.send_signal(signal.SIGTERM)
    server.wait(timeout=20 * factor)
    at = w.count()
    server = start_server(["--mqtt", f"mqtt://127.0.0.1:{broker.port}", "--name", "lab6", "--ha-discovery",
                           "--allow-set"], env=env)
    for obj in ("voltage_setpoint", "current_setpoint"):
        w.wait_for(f"the sensor {obj} cleared",
                   lambda t, p: t == f"homeassistant/sensor/zulan_lab6/{obj}/config" and p == "", since=at)
        w.wait_for(f"the number {obj}", lambda t, p: t == f"homeassistant/number/zulan_lab6/{obj}/config" and p, since=at)
    late = Watcher(broker.port)
    late.wait_for("the numbers kept", lambda t, p: t == "homeassistant/number/zulan_lab6/current_setpoint/config")
    time.sleep(0.5 * factor)   # the broker hands a new subscriber all it keeps at once
    kept = [t for t, p, _, _ in late.messages if t.startswith("homeassistant/sensor/zulan_lab6/") and "setpoint" in t]
    check("no set-point sensor kept", not kept, repr(kept))
    late.close()
    server.send_signal(signal.SIGTERM)
    server.wait(timeout=20 * factor)
    w.close()


# ---------------------------------------------------------------------------- a name server that never answers

def silent_name_server(tmp):
    """The whole case in a user, network and mount namespace of its own (this script again,
    inside): its own loopback, a name server there that reads and never answers, and
    resolv.conf and nsswitch.conf of the test's own."""
    why = namespaces("nm")
    if why:
        print("skipped: a name server that never answers (no network namespace:", why + ")")
        return
    resolv = os.path.join(tmp, "resolv.conf")
    with open(resolv, "w") as f:
        # One try of 30 s (the resolver's longest): the lookup hangs through the whole case.
        f.write("nameserver 127.0.0.1\noptions timeout:30 attempts:1\n")
    nsswitch = os.path.join(tmp, "nsswitch.conf")
    with open(nsswitch, "w") as f:
        f.write("hosts: files dns\n")
    script = 'mount --bind "$0" /etc/resolv.conf && mount --bind "$1" /etc/nsswitch.conf && shift && exec "$@"'
    r = subprocess.run([UNSHARE, "-rnm", "sh", "-c", script, resolv, nsswitch, sys.executable,
                        os.path.abspath(__file__), "--inside-silent-dns", zulctl, zulsim, tmp],
                       capture_output=True, text=True, timeout=120 * factor)
    print(r.stdout, end="", flush=True)
    check("a name server that never answers", r.returncode == 0, r.stderr[-3000:])


def loopback_up():
    """The namespace's loopback up (SIOCGIFFLAGS, SIOCSIFFLAGS with IFF_UP)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    flags = struct.unpack("16sH14s", fcntl.ioctl(s, 0x8913, struct.pack("16sH14s", b"lo", 0, b"")))[1]
    fcntl.ioctl(s, 0x8914, struct.pack("16sH14s", b"lo", flags | 1, b""))
    s.close()


def scrape_times(port, seconds=None, count=None, also=None):
    """Scrapes of /metrics one after another: the time of each (s); a scrape that fails counts
    as its time-out. also() is called between scrapes."""
    times = []
    start = time.time()
    while (count and len(times) < count) or (seconds and time.time() - start < seconds):
        t = time.perf_counter()
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5 * factor) as r:
                r.read()
        except OSError:
            pass
        times.append(time.perf_counter() - t)
        if also:
            also()
    return times


def p99(times):
    return sorted(times)[max(0, int(len(times) * 0.99) - 1)]


def inside_silent_dns(tmp):
    loopback_up()
    queries = []
    dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    dns.bind(("127.0.0.1", 53))

    def listen():
        while True:
            data, _ = dns.recvfrom(4096)
            queries.append(data)   # read, never answered

    threading.Thread(target=listen, daemon=True).start()
    # What a scrape takes here with no broker at all: the ratio's base.
    base = servers.start_serve(zulctl, ["--simulate"], "--metrics", "127.0.0.1:0", "--interval", "0.2")
    base_times = scrape_times(base.metrics_port, count=300)
    servers.stop(base, signal.SIGTERM)

    notify_path = os.path.join(tmp, "notify-inside")
    notifications = []
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(notify_path)

    def collect():
        while True:
            notifications.append((time.time(), sock.recv(4096).decode()))

    threading.Thread(target=collect, daemon=True).start()
    env = dict(os.environ, NOTIFY_SOCKET=notify_path, WATCHDOG_USEC="1000000")
    server = servers.start_serve(zulctl, ["--simulate"], "--metrics", "127.0.0.1:0", "--interval", "0.2",
                                 "--mqtt", "mqtt://broker.zulan-test.invalid", env=env)
    servers.until("the name asked of the name server", lambda: any(b"zulan-test" in q for q in queries), 10)
    scpi_times, answers = [], []

    def query():
        if len(answers) * 0.25 < time.time() - hang_start:
            t = time.perf_counter()
            try:
                answers.append(scpi(server.scpi_port, "MEAS:VOLT?"))
            except OSError as e:
                answers.append(f"no answer: {e}")
            scpi_times.append(time.perf_counter() - t)

    hang_start = time.time()
    times = scrape_times(server.metrics_port, seconds=5, also=query)
    hang_end = time.time()
    text = server.text()
    check("the lookup still under way", "connected" not in text and "cannot look" not in text, text)
    print(f"scrape p99 {p99(times) * 1000:.2f} ms while the lookup hangs ({len(times)} scrapes, slowest "
          f"{max(times) * 1000:.1f} ms); {p99(base_times) * 1000:.2f} ms without MQTT; SCPI slowest "
          f"{max(scpi_times) * 1000:.1f} ms")
    # A scrape that waited on the lookup would take its 30 s (or its own 5 s time-out).
    check("no scrape waits on the lookup", max(times) < 0.5 * factor, f"slowest {max(times):.3f} s")
    check("scrapes as fast as without MQTT", p99(times) <= max(0.005, 3 * p99(base_times)),
          f"p99 {p99(times) * 1000:.2f} ms, {p99(base_times) * 1000:.2f} ms without")
    check("SCPI answers while the lookup hangs", answers and set(answers) == {"5.0"} and max(scpi_times) < 0.5 * factor,
          f"{answers} in {scpi_times}")
    pings = [t for t, m in notifications if "WATCHDOG=1" in m and hang_start <= t <= hang_end]
    gaps = [b - a for a, b in zip([hang_start] + pings, pings + [hang_end])]
    # At half of WATCHDOG_USEC: 0.5 s apart; a gap of the watchdog's 1 s has the service killed.
    check("watchdog pings at half the interval", len(pings) >= 8 and max(gaps) < 1.0, repr(gaps))
    # The end does not wait for the lookup either.
    t = time.time()
    code = servers.stop(server, signal.SIGTERM, timeout=10)
    check("ends at once beside the lookup", code == 0 and time.time() - t < 2 * factor,
          f"exit {code} after {time.time() - t:.1f} s")
    tcp_line_beside(tmp, queries)
    servers.finish()


def tcp_line_beside(tmp, queries):
    """A bench of a supply on a tcp:// line whose name never resolves beside one that answers:
    the other one's SCPI and the scrapes go on, and the end does not wait for the lookup."""
    queries.clear()
    sim = servers.start_sim(zulsim, tmp, "beside")
    server = servers.start_bench(zulctl, [("net", "tcp://psu.zulan-test.invalid:4000", "127.0.0.1:0"),
                                          ("sim", sim.path, "127.0.0.1:0")], "--metrics", "127.0.0.1:0")
    servers.until("the tcp:// line's name asked of the name server",
                  lambda: any(b"psu" in q for q in queries), 10)
    t = time.perf_counter()
    answer = scpi(server.scpi_ports["sim"], "MEAS:VOLT?")
    took = time.perf_counter() - t
    check("the other supply answers while the line's name is looked up", answer == "5.0" and took < 0.5 * factor,
          f"{answer!r} in {took:.3f} s")
    times = scrape_times(server.metrics_port, count=50)
    check("no scrape waits on the line's lookup", max(times) < 0.5 * factor, f"slowest {max(times):.3f} s")
    t = time.time()
    code = servers.stop(server, signal.SIGTERM, timeout=10)
    check("the bench ends at once beside the line's lookup", code == 0 and time.time() - t < 2 * factor,
          f"exit {code} after {time.time() - t:.1f} s")
    print(f"a tcp:// line's lookup that never ends: the other supply answered in {took * 1000:.1f} ms, "
          f"scrape slowest {max(times) * 1000:.1f} ms, the end {time.time() - t:.2f} s")


if len(sys.argv) == 5 and sys.argv[1] == "--inside-silent-dns":
    zulctl, zulsim = sys.argv[2], sys.argv[3]
    inside_silent_dns(sys.argv[4])

zulctl, zulsim = sys.argv[1], sys.argv[2]
mosquitto = servers.need("mosquitto")
mosquitto_passwd = servers.need("mosquitto_passwd")

with tempfile.TemporaryDirectory() as tmp:
    broker = Broker(tmp, free_port())
    broker.start()
    env = dict(os.environ, ZULAN_MQTT_USERNAME=USER, ZULAN_MQTT_PASSWORD=PASSWORD)
    creds = credentials_file(tmp)
    try:
        usage_errors(tmp, broker.port)
        set_points_and_will(tmp, broker, creds)
        broker_away(tmp, broker)
        service_credentials(tmp, broker)
        silent_supply(tmp, broker)
        bench(tmp, broker, env)
        retained_set(tmp, broker, env)
        prefixes_and_discovery(tmp, broker, env)
        tls(tmp, creds)
        silent_name_server(tmp)
    finally:
        servers.stop_all()

servers.finish()
