#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""zulctl serve --mqtt against a real broker (Debian's mosquitto, on a free loopback port,
with a password file) and a real client (Debian's python3-paho-mqtt): the discovery, the
availability and its last will, the state, set messages that become VOLT on the wire and
refused ones that do not, credentials from a file and from the environment, and the broker
going away and coming back while the supply's side goes on; mqtts:// with a CA of the test's
own (openssl), and a broker that CA did not sign.
Usage: mqtt_test.py ZULCTL ZULSIM"""
import json
import os
import pwd
import signal
import subprocess
import sys
import tempfile
import threading
import time

import paho.mqtt.client as paho

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import servers  # noqa: E402
from servers import check, factor, free_port, scpi  # noqa: E402

zulctl, zulsim = sys.argv[1], sys.argv[2]
USER, PASSWORD = "lab", "s3cret-for-this-test"
mosquitto = servers.need("mosquitto")
mosquitto_passwd = servers.need("mosquitto_passwd")


class Broker:
    def __init__(self, tmp, port, tls=None):
        self.port = port
        passwords = os.path.join(tmp, "passwords")
        with open(passwords, "w") as f:
            f.write(f"{USER}:{PASSWORD}\n")
        subprocess.run([mosquitto_passwd, "-U", passwords], check=True)
        self.conf = os.path.join(tmp, "mosquitto.conf")
        with open(self.conf, "w") as f:
            # Started as root, mosquitto would become the user "mosquitto", who may not read
            # the test's private directory: it stays who we are.
            f.write(f"listener {port} 127.0.0.1\nallow_anonymous false\npassword_file {passwords}\n"
                    f"persistence false\nuser {pwd.getpwuid(os.getuid()).pw_name}\n")
            if tls:
                f.write(f"cafile {tls['ca']}\ncertfile {tls['cert']}\nkeyfile {tls['key']}\n")
        self.proc = None

    def start(self):
        self.proc = servers.start([mosquitto, "-c", self.conf])
        servers.wait_listening(self.port, "mosquitto")

    def stop(self):
        if self.proc:
            servers.stop(self.proc, signal.SIGTERM, timeout=10)
            self.proc = None


class Watcher:
    """A paho client that keeps every message it sees, with the time it came."""
    made = 0

    def __init__(self, port, ca=None):
        self.messages = []
        self.cond = threading.Condition()
        Watcher.made += 1
        self.client = paho.Client(client_id=f"test-watcher-{os.getpid()}-{Watcher.made}")
        self.client.username_pw_set(USER, PASSWORD)
        if ca:
            self.client.tls_set(ca_certs=ca)
        self.client.on_message = self._on_message
        self.client.on_connect = lambda c, u, f, rc: c.subscribe([("zulan/#", 1), ("homeassistant/#", 1)])
        self.client.connect("localhost" if ca else "127.0.0.1", port)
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

    def publish(self, topic, payload):
        self.client.publish(topic, payload, qos=1).wait_for_publish()

    def count(self):
        with self.cond:
            return len(self.messages)

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


def start_server(args, env=None, wire=None, port_path=None):
    device = ["--port", port_path] if port_path else ["--simulate"] + (["--sim-log", wire] if wire else [])
    return servers.start_serve(zulctl, device, *args, env=env)


def usage_errors(tmp, port):
    """Credentials never from the command line, and a credentials file only when private."""
    loose = os.path.join(tmp, "loose")
    with open(loose, "w") as f:
        f.write(f"username={USER}\npassword={PASSWORD}\n")
    os.chmod(loose, 0o644)
    cases = [
        (["--mqtt", f"mqtt://{USER}:{PASSWORD}@127.0.0.1:{port}"], "credentials do not belong on the command line"),
        (["--mqtt", f"mqtt://127.0.0.1:{port}", "--mqtt-credentials", loose], "chmod 600"),
        (["--mqtt", f"mqtt://127.0.0.1:{port}", "--name", "a/b"], "--name"),
        (["--mqtt", f"mqtt://127.0.0.1:{port}", "--name", "x#"], "--name"),
        (["--mqtt", "http://127.0.0.1"], "not mqtt://"),
        (["--allow-set"], "need --mqtt"),
        (["--mqtt", f"mqtt://127.0.0.1:{port}", "--mqtt-ca", loose], "only with mqtts://"),
    ]
    for args, want in cases:
        r = subprocess.run([zulctl, "--simulate", "serve", "--listen", "127.0.0.1:0"] + args,
                           capture_output=True, text=True, timeout=20 * factor)
        check(f"usage {args}", r.returncode == 2 and want in r.stderr,
              f"exit {r.returncode}, stderr {r.stderr.strip()!r}")
        check(f"no secret echoed {args}", PASSWORD not in r.stderr, r.stderr.strip())


def set_points_and_will(tmp, broker):
    creds = os.path.join(tmp, "credentials")
    with open(creds, "w") as f:
        f.write(f"# the broker's account\nusername={USER}\npassword={PASSWORD}\n")
    os.chmod(creds, 0o600)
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
    for obj, key in [("voltage_setpoint", "voltage"), ("current_setpoint", "current")]:
        got = w.wait_for(f"discovery {obj}", lambda t, p: t == f"homeassistant/number/zulan_lab1/{obj}/config")
        if got:
            c = json.loads(got[2])
            check(f"number {obj}", c.get("command_topic") == "zulan/lab1/set" and key in c.get("command_template", "")
                  and c.get("max") in (30, 2.5), got[2])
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
        # The simulated supply starts at 5.0 V into its 10 ohm load.
        check("state", s.get("voltage_V") == 5.0 and s.get("current_A") == 0.5 and s.get("mode") == "CV" and
              s.get("power_W") == 2.5, got[2])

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
    ]
    for payload, ok, command in table:
        at = w.count()
        w.publish("zulan/lab1/set", payload)
        got = w.wait_for(f"result of {payload}", lambda t, p: t == "zulan/lab1/result", since=at)
        if got:
            r = json.loads(got[2])
            check(f"result of {payload}", r.get("ok") is ok and (ok or r.get("error")), got[2])
    got = w.wait_for("state after the set", lambda t, p: t == "zulan/lab1/state" and '"set_voltage_V":12.5' in p)
    # A SIGKILL leaves no time for "offline": the broker sends the will.
    at = w.count()
    server.send_signal(signal.SIGKILL)
    server.wait(timeout=10 * factor)
    w.wait_for("last will", lambda t, p: t == "zulan/lab1/availability" and p == "offline", since=at)
    w.close()
    cmds = servers.wire_commands(wire)
    for payload, ok, command in table:
        if command:
            check(f"wire for {payload}", (command in cmds) == ok, f"{command} {'missing' if ok else 'sent'}: {cmds[-12:]}")
    check("nothing but polls and the good sets", set(cmds) <= {"GMAX", "SESS", "GEEP", "GETD", "VOLT125", "CURR075", "VOLT100"},
          str(sorted(set(cmds))))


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
    """A CA of the test's own and a certificate it signs for localhost; and a second CA that
    signs nothing of the broker's."""
    d = os.path.join(tmp, "tls")
    os.mkdir(d)
    run = lambda *a: subprocess.run(a, check=True, capture_output=True, cwd=d)
    for ca in ("ca", "other-ca"):
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{ca}.key", "-out", f"{ca}.pem",
            "-days", "2", "-subj", f"/CN=zulan test {ca}")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
        "-subj", "/CN=localhost")
    with open(os.path.join(d, "san"), "w") as f:
        f.write("subjectAltName=DNS:localhost\n")
    run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.pem", "-days", "2", "-extfile", "san")
    return {k: os.path.join(d, v) for k, v in
            [("ca", "ca.pem"), ("cert", "server.pem"), ("key", "server.key"), ("other", "other-ca.pem")]}


def tls(tmp, creds):
    """mqtts:// with --mqtt-ca: connects to a broker whose certificate the CA signed, and not
    to one it did not sign (the supply's side going on meanwhile)."""
    certs = certificates(tmp)
    broker = Broker(tmp, free_port(), tls=certs)
    broker.start()
    try:
        w = Watcher(broker.port, ca=certs["ca"])
        server = start_server(["--mqtt", f"mqtts://localhost:{broker.port}", "--mqtt-ca", certs["ca"],
                               "--mqtt-credentials", creds, "--name", "tls1"])
        w.wait_for("online over TLS", lambda t, p: t == "zulan/tls1/availability" and p == "online")
        server.send_signal(signal.SIGTERM)
        check("exit code after SIGTERM (TLS)", server.wait(timeout=20 * factor) == 0)
        at = w.count()
        server = start_server(["--mqtt", f"mqtts://localhost:{broker.port}", "--mqtt-ca", certs["other"],
                               "--mqtt-credentials", creds, "--name", "tls2"])
        port = server.scpi_port
        time.sleep(2 * factor)
        check("SCPI beside a broker it does not trust", scpi(port, "MEAS:VOLT?") == "5.0")
        check("no connection to a broker the CA did not sign",
              not any(t.startswith("zulan/tls2") for t, _, _, _ in w.messages[at:]), str(w.messages[at:]))
        err = server.lines()
        check("told why", any("MQTT" in line and "TLS" in line for line in err), "".join(err))
        server.send_signal(signal.SIGTERM)
        check("exit code after SIGTERM (untrusted)", server.wait(timeout=20 * factor) == 0)
        w.close()
    finally:
        broker.stop()


def service_credentials(tmp, broker):
    """The credentials the service manager passes (LoadCredential=mqtt:FILE): a file "mqtt" in
    $CREDENTIALS_DIRECTORY, mode 0400."""
    directory = os.path.join(tmp, "credentials.d")
    os.mkdir(directory)
    with open(os.path.join(directory, "mqtt"), "w") as f:
        f.write(f"username={USER}\npassword={PASSWORD}\n")
    os.chmod(os.path.join(directory, "mqtt"), 0o400)
    w = Watcher(broker.port)
    env = dict(os.environ, CREDENTIALS_DIRECTORY=directory)
    server = start_server(["--mqtt", f"mqtt://127.0.0.1:{broker.port}", "--name", "lab3"], env=env)
    w.wait_for("online (service credentials)", lambda t, p: t == "zulan/lab3/availability" and p == "online")
    server.send_signal(signal.SIGTERM)
    check("exit code after SIGTERM", server.wait(timeout=20 * factor) == 0)
    w.close()


with tempfile.TemporaryDirectory() as tmp:
    broker = Broker(tmp, free_port())
    broker.start()
    try:
        usage_errors(tmp, broker.port)
        set_points_and_will(tmp, broker)
        broker_away(tmp, broker)
        service_credentials(tmp, broker)
        silent_supply(tmp, broker)
        tls(tmp, os.path.join(tmp, "credentials"))
    finally:
        servers.stop_all()

servers.finish()
