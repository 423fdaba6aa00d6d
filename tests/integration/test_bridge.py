"""cvpbridge between real servers and a real Mosquitto broker on loopback: three servers, each with
its bridge, one broker. Sets published for a box reach only that box's server, changes appear
retained under their box's topic, a bridge that dies leaves its "offline" will, and a broker and a
server restarted in turn lose no final value. Status follows the server, new variables are taken
up, only news is published and only as the server holds it, the checks cost no connections, and
sets of one name follow at the server's pace. A broker behind TLS is reached, and reached again
after its restart. Bad configurations stop the bridge with status 2."""
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from harness import (SUBSCRIBED, Server, Site, binary, cvp_result, cvp_tcp, cvp_udp, free_port, wait_for)

MOSQUITTO = shutil.which("mosquitto")
CLIENTS = shutil.which("mosquitto_sub") and shutil.which("mosquitto_pub")
OPENSSL = shutil.which("openssl")
PREFIX = "fleet"
LIMIT = 20.0   # seconds any one thing may take to travel through the fleet
CHECK_S = 2.0  # the bridge's checks of every name come this often


def cvp_get(port, name):
    code, value = cvp_result(cvp_tcp(port, b"CVPGET var=" + name + b" HTTP/1.0"))
    return value if code == 0 else None


def cvp(port, line):
    return cvp_result(cvp_tcp(port, line + b" HTTP/1.0"))[0]


class Broker:
    """A Mosquitto broker on its own configuration in a temporary directory; restartable on the
    same port. Without persistence, so a restart loses every retained message and session."""

    def __init__(self, extra=""):
        self.dir = tempfile.mkdtemp(prefix="ozni-broker-")
        self.port = free_port()
        self.conf = os.path.join(self.dir, "mosquitto.conf")
        with open(self.conf, "w") as f:
            f.write("listener %d 127.0.0.1\npersistence false\nlog_dest none\nuser root\n%s"
                    % (self.port, extra or "allow_anonymous true\n"))
        self.proc = None
        self.start()

    def start(self):
        self.proc = subprocess.Popen([MOSQUITTO, "-c", self.conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_for(self.up, timeout=LIMIT, what="the broker to listen")

    def up(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=LIMIT)

    def remove(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def publish(self, topic, payload, *options):
        subprocess.run(["mosquitto_pub", "-p", str(self.port), "-q", "1", "-t", topic, "-m", payload]
                       + list(options), check=True, timeout=LIMIT)

    def publish_lines(self, topic, lines):
        """Each line one message, all on one connection, as fast as the client sends them."""
        subprocess.run(["mosquitto_pub", "-p", str(self.port), "-q", "1", "-t", topic, "-l"],
                       input=b"".join(l + b"\n" for l in lines), check=True, timeout=LIMIT)

    def retained(self, topic):
        """The retained payload of a topic, or None when it holds none."""
        out = subprocess.run(["mosquitto_sub", "-p", str(self.port), "-t", topic, "-C", "1",
                              "-W", "1", "-N", "--retained-only"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=LIMIT)
        return out.stdout if out.returncode == 0 else None

    def wait_retained(self, topic, payload):
        wait_for(lambda: self.retained(topic) == payload, timeout=LIMIT, interval=0.1,
                 what="%r retained on %s (last %r)" % (payload, topic, self.retained(topic)))


class Listener:
    """A subscriber that collects "topic payload" lines; ready once it has seen its own probe."""

    def __init__(self, broker, *topics):
        args = ["mosquitto_sub", "-p", str(broker.port), "-v", "-t", "sync/probe"]
        for topic in topics:
            args += ["-t", topic]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        wait_for(lambda: broker.publish("sync/probe", b"ready") or b"sync/probe ready" in self.lines,
                 timeout=LIMIT, interval=0.1, what="the listener to subscribe")

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip(b"\n"))

    def wait_line(self, line):
        wait_for(lambda: line in self.lines, timeout=LIMIT, what="%r among %r" % (line, self.lines))

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.reader.join(timeout=LIMIT)
        self.proc.stdout.close()


class Bridge:
    """cvpbridge started in a directory holding its bridge.cfg (the default file name)."""

    def __init__(self, directory, config):
        self.dir = directory
        with open(os.path.join(directory, "bridge.cfg"), "w") as f:
            f.write(config)
        self.log = open(os.path.join(directory, "bridge.log"), "w+b")
        self.proc = subprocess.Popen([binary("cvpbridge")], cwd=directory, stdout=self.log,
                                     stderr=subprocess.STDOUT)

    def output(self):
        self.log.seek(0)
        return self.log.read().decode("latin-1")

    def terminate(self):
        """SIGTERM; the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        return self.proc.wait(timeout=LIMIT)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


@unittest.skipUnless(os.path.exists(binary("cvpbridge")), "cvpbridge was not built (libmosquitto-dev)")
@unittest.skipUnless(MOSQUITTO and CLIENTS, "mosquitto and mosquitto-clients are not installed: "
                                            "the bridge tests need a real broker (apt-get install "
                                            "mosquitto mosquitto-clients)")
class FleetTest(unittest.TestCase):
    # Box: the bridge's vars key. A bridges two names, B every name, C one name.
    BOXES = {"A": "LAMP, FLOOR1", "B": "*", "C": "LAMP"}

    def setUp(self):
        self.broker = Broker()
        self.addCleanup(self.broker.remove)
        self.sites, self.servers, self.bridges = {}, {}, {}
        for box in self.BOXES:
            site = Site()
            self.addCleanup(site.remove)
            self.sites[box] = site
            self.start_server(box)
            self.assertEqual(cvp(site.http_port, b"CVPCREATE var=LAMP&val=off"), 0)
        for box in self.BOXES:
            self.start_bridge(box)
        for box in self.BOXES:
            self.broker.wait_retained(self.topic(box, "status"), b"online")
            self.broker.wait_retained(self.topic(box, "var/LAMP"), b"off")

    def start_server(self, box):
        server = Server(self.sites[box])
        self.addCleanup(server.kill)
        server.started()
        self.servers[box] = server

    def start_bridge(self, box):
        site = self.sites[box]
        bridge = Bridge(site.dir, "server = 127.0.0.1\nhttp_port = %d\nbroker = 127.0.0.1:%d\n"
                                  "prefix = %s\nbox = %s\nvars = %s   # the bridged names\n"
                        % (site.http_port, self.broker.port, PREFIX, box, self.BOXES[box]))
        self.addCleanup(bridge.kill)
        self.bridges[box] = bridge
        return bridge

    def topic(self, box, rest):
        return "%s/%s/%s" % (PREFIX, box, rest)

    def port(self, box):
        return self.sites[box].http_port

    def values(self, name=b"LAMP"):
        return {box: cvp_get(self.port(box), name) for box in self.BOXES}

    def test_a_set_reaches_only_its_box_and_a_change_is_retained_under_its_box(self):
        self.broker.publish(self.topic("B", "set/LAMP"), b"on")
        wait_for(lambda: cvp_get(self.port("B"), b"LAMP") == b"on", timeout=LIMIT, what="B's set")
        self.broker.wait_retained(self.topic("B", "var/LAMP"), b"on")
        self.assertEqual(self.values(), {"A": b"off", "B": b"on", "C": b"off"})

        # A change made on C's server (a datagram CVPSET) is published under C's topic only.
        self.assertEqual(cvp_result(cvp_udp(self.sites["C"].udp_port,
                                            b"CVPSET var=LAMP&val=dim HTTP/1.0"))[0], 0)
        self.broker.wait_retained(self.topic("C", "var/LAMP"), b"dim")
        for box, value in (("A", b"off"), ("B", b"on")):
            self.assertEqual(self.broker.retained(self.topic(box, "var/LAMP")), value)

        # Every byte that the request's decoding would change, or that would end the request line,
        # is stored as published and comes back unchanged.
        # A line end inside a value does not end the value in the change message either.
        awkward = b'50% & "x";\tZZCVPOP+\xe9\r\nCVPCHANGE'
        self.broker.publish(self.topic("A", "set/LAMP"), awkward)
        self.broker.wait_retained(self.topic("A", "var/LAMP"), awkward)
        self.assertEqual(cvp_get(self.port("A"), b"LAMP"), b'50%% & "x";%09ZZCVPOP+%E9%0D%0ACVPCHANGE')
        self.assertNotIn("channel to the server ended", self.bridges["A"].output())

        # A change message cuts a value after 126 characters; the bridge publishes it whole at once.
        listener = Listener(self.broker, self.topic("C", "var/LAMP"))
        self.addCleanup(listener.stop)
        long_value = b"L" * 120 + b"-whole!"
        self.broker.publish(self.topic("C", "set/LAMP"), long_value)
        wait_for(lambda: [l for l in listener.lines if b" LLL" in l], timeout=LIMIT, what="the long value")
        self.assertEqual([l for l in listener.lines if b" LLL" in l][0].split(b" ", 1)[1], long_value)

    def test_failed_sets_are_published_on_the_error_topic(self):
        listener = Listener(self.broker, self.topic("C", "error"), self.topic("B", "error"))
        self.addCleanup(listener.stop)
        cases = [
            # (box, name, value, error line)
            ("C", b"FLOOR1", b"ON", b"FLOOR1 -5 No such variable"),   # exists, but C does not bridge it
            ("B", b"NOSUCH", b"1", b"NOSUCH -5 No such variable"),    # "*" bridges it, the server has none
            ("B", b"LAMP", b"v" * 129, b"LAMP -7 Value too long"),    # more than a request carries
        ]
        for box, name, value, line in cases:
            with self.subTest(name=name):
                self.broker.publish(self.topic(box, "set/" + name.decode()), value)
                listener.wait_line(self.topic(box, "error").encode() + b" " + line)
        self.assertEqual(cvp_get(self.port("C"), b"FLOOR1"), b"ON")
        self.assertEqual(self.values(), {"A": b"off", "B": b"off", "C": b"off"})

    def test_a_flood_of_sets_held_busy_by_another_watcher_ends_at_the_last_one(self):
        # A datagram watcher that does not acknowledge holds every set of LAMP busy.
        port = self.port("B")
        chan = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(chan.close)
        chan.bind(("127.0.0.1", 0))
        chan.settimeout(LIMIT)
        chan.sendto(b"SUBCH ch=1 HTTP/1.0\r\n\r\n", ("127.0.0.1", self.sites["B"].udp_port))
        self.assertEqual(chan.recv(4096), SUBSCRIBED)
        self.assertEqual(cvp(port, b"CVPWATCH var=LAMP&prt=%d" % chan.getsockname()[1]), 0)
        self.assertEqual(cvp(port, b"CVPSET var=LAMP&val=held"), 0)
        self.assertEqual(cvp(port, b"CVPSET var=LAMP&val=x"), -16)

        values = [b"%d" % i for i in range(300)]
        self.broker.publish_lines(self.topic("B", "set/LAMP"), values)
        time.sleep(0.5)
        self.assertEqual(cvp_get(port, b"LAMP"), b"held")   # the bridge waits out the busy rule
        chan.sendto(b"CVPACK x=1 HTTP/1.0\r\nCVPWATCH LAMP .\r\n\r\n",
                    ("127.0.0.1", self.sites["B"].udp_port))
        self.broker.wait_retained(self.topic("B", "var/LAMP"), values[-1])
        self.assertEqual(cvp_get(port, b"LAMP"), values[-1])

    def test_a_bridge_that_dies_or_stops_leaves_offline(self):
        self.bridges["A"].proc.kill()   # no goodbye: the broker publishes the will
        self.broker.wait_retained(self.topic("A", "status"), b"offline")
        self.assertEqual(self.bridges["C"].terminate(), 0)
        self.broker.wait_retained(self.topic("C", "status"), b"offline")
        self.assertEqual(self.broker.retained(self.topic("B", "status")), b"online")

    def test_a_broker_restart_and_then_a_server_restart_lose_no_final_value(self):
        # Changes while the broker is away are published once it is back, retained messages and all.
        self.broker.stop()
        self.assertEqual(cvp(self.port("A"), b"CVPSET var=LAMP&val=while-away"), 0)
        # A bridge that starts while the broker is away keeps trying to reach it.
        self.assertEqual(self.bridges["A"].terminate(), 0)
        bridge = self.start_bridge("A")
        wait_for(lambda: "cannot reach the broker" in bridge.output(), timeout=LIMIT,
                 what="the new bridge's first try")
        self.broker.start()
        self.broker.wait_retained(self.topic("A", "var/LAMP"), b"while-away")
        for box, value in (("B", b"off"), ("C", b"off")):
            self.broker.wait_retained(self.topic(box, "status"), b"online")
            self.broker.wait_retained(self.topic(box, "var/LAMP"), value)
        self.broker.publish(self.topic("B", "set/LAMP"), b"after-broker")
        wait_for(lambda: cvp_get(self.port("B"), b"LAMP") == b"after-broker", timeout=LIMIT,
                 what="a set after the broker's restart")

        # C's server restarts (its variables start afresh); the bridge opens its channel again.
        self.assertEqual(self.servers["C"].stop(), 0)
        self.start_server("C")
        self.assertEqual(cvp(self.port("C"), b"CVPCREATE var=LAMP&val=fresh"), 0)
        self.broker.wait_retained(self.topic("C", "var/LAMP"), b"fresh")
        self.broker.publish(self.topic("C", "set/LAMP"), b"after-server")
        wait_for(lambda: cvp_get(self.port("C"), b"LAMP") == b"after-server", timeout=LIMIT,
                 what="a set after the server's restart")
        self.assertEqual(cvp(self.port("C"), b"CVPSET var=LAMP&val=last"), 0)
        self.broker.wait_retained(self.topic("C", "var/LAMP"), b"last")
        self.assertEqual(self.values(), {"A": b"while-away", "B": b"after-broker", "C": b"last"})

    def test_a_variable_deleted_and_created_again_is_bridged_again(self):
        port = self.port("B")
        self.assertEqual(cvp(port, b"CVPDELETE var=LAMP"), 0)
        wait_for(lambda: self.broker.retained(self.topic("B", "var/LAMP")) is None, timeout=LIMIT,
                 what="the deleted variable's retained value to be cleared")
        self.assertEqual(cvp(port, b"CVPCREATE var=LAMP&val=new"), 0)
        self.broker.wait_retained(self.topic("B", "var/LAMP"), b"new")
        self.assertEqual(cvp(port, b"CVPSET var=LAMP&val=changed"), 0)   # watched again
        self.broker.wait_retained(self.topic("B", "var/LAMP"), b"changed")
        self.broker.publish(self.topic("B", "set/LAMP"), b"from-broker")
        wait_for(lambda: cvp_get(port, b"LAMP") == b"from-broker", timeout=LIMIT, what="the set")

    def test_status_follows_a_dead_and_a_revived_server(self):
        # B's server is killed: its bridge says offline at once, the others stay online.
        self.servers["B"].kill()
        self.broker.wait_retained(self.topic("B", "status"), b"offline")
        for box in ("A", "C"):
            self.assertEqual(self.broker.retained(self.topic(box, "status")), b"online")
        # Back (its variables start afresh, without LAMP): online again, the lift's variables
        # published, and LAMP's retained value cleared as a deletion clears it.
        self.start_server("B")
        self.broker.wait_retained(self.topic("B", "status"), b"online")
        self.broker.wait_retained(self.topic("B", "var/POS"), cvp_get(self.port("B"), b"POS"))
        wait_for(lambda: self.broker.retained(self.topic("B", "var/LAMP")) is None, timeout=LIMIT,
                 what="the retained value of a variable the new server does not have to be cleared")
        self.broker.publish(self.topic("B", "set/POS"), b"2")
        wait_for(lambda: cvp_get(self.port("B"), b"POS") == b"2", timeout=LIMIT, what="a set after the restart")

    def test_a_name_created_after_the_bridge_started_appears_on_its_topic(self):
        port = self.port("B")
        for name in (b"NEWER", b"NEWEST"):
            self.assertEqual(cvp(port, b"CVPCREATE var=" + name + b"&val=first"), 0)
        for name in ("NEWER", "NEWEST"):
            self.broker.wait_retained(self.topic("B", "var/" + name), b"first")
        self.assertEqual(cvp(port, b"CVPSET var=NEWEST&val=second"), 0)   # watched from then on
        self.broker.wait_retained(self.topic("B", "var/NEWEST"), b"second")
        self.broker.publish(self.topic("B", "set/NEWER"), b"from-broker")
        self.broker.wait_retained(self.topic("B", "var/NEWER"), b"from-broker")
        # A box that bridges named variables only does not take it up.
        self.assertEqual(cvp(self.port("C"), b"CVPCREATE var=NEWER&val=first"), 0)
        time.sleep(CHECK_S + 0.5)
        self.assertIsNone(self.broker.retained(self.topic("C", "var/NEWER")))

    def test_an_unchanged_value_is_not_republished(self):
        listener = Listener(self.broker, self.topic("A", "var/LAMP"), self.topic("B", "var/LAMP"))
        self.addCleanup(listener.stop)
        for box in ("A", "B"):
            for value in (b"off", b"off", b"on", b"on", b"on", b"off"):
                self.assertEqual(cvp(self.port(box), b"CVPSET var=LAMP&val=" + value), 0)
                time.sleep(0.05)
        self.broker.publish(self.topic("A", "set/LAMP"), b"off")   # a set of the value it has
        for box in ("A", "B"):
            wait_for(lambda: listener.lines.count(self.topic(box, "var/LAMP off").encode()) >= 2,
                     timeout=LIMIT, what="%s's change back to off" % box)
        time.sleep(CHECK_S + 0.5)   # a check of every name between
        for box in ("A", "B"):
            topic = self.topic(box, "var/LAMP").encode()
            # The retained value that the subscription got, then each value that differs.
            self.assertEqual([l for l in listener.lines if l.startswith(topic + b" ")],
                             [topic + b" off", topic + b" on", topic + b" off"])

    def test_ten_sets_of_one_name_in_a_row_take_well_under_a_second(self):
        start = time.monotonic()
        for i in range(10):
            value = b"step-%d" % i
            self.broker.publish(self.topic("B", "set/LAMP"), value)
            wait_for(lambda: cvp_get(self.port("B"), b"LAMP") == value, timeout=LIMIT, interval=0.005,
                     what="set %d" % i)
        # Each waited a second for the previous set's change, which had already come.
        self.assertLess(time.monotonic() - start, 3.0)
        self.broker.wait_retained(self.topic("B", "var/LAMP"), b"step-9")

    def test_an_idle_bridged_box_opens_no_connection_per_check(self):
        def closed_connections():
            """Every connection to or from a server's port that is in TIME_WAIT: each connection
            that was closed in the last minute leaves one, on the side that closed first."""
            found = set()
            for box in self.BOXES:
                out = subprocess.run(["ss", "-Htan", "state", "time-wait", "( sport = :%d or dport = :%d )"
                                      % (self.port(box), self.port(box))], stdout=subprocess.PIPE,
                                     check=True, timeout=LIMIT, text=True).stdout
                found.update(tuple(line.split()[-2:]) for line in out.splitlines() if line.strip())
            return found

        before = closed_connections()
        time.sleep(2 * CHECK_S + 1)
        self.assertEqual(closed_connections() - before, set())
        # The checks ran all the same: a variable deleted meanwhile is seen to be gone.
        self.assertEqual(cvp(self.port("B"), b"CVPDELETE var=LAMP"), 0)
        wait_for(lambda: self.broker.retained(self.topic("B", "var/LAMP")) is None, timeout=LIMIT,
                 what="the deleted variable's retained value to be cleared")

    def test_a_stored_value_cannot_make_the_bridge_publish_a_name_or_value_the_server_does_not_hold(self):
        listener = Listener(self.broker, self.topic("A", "#"), self.topic("B", "#"))
        self.addCleanup(listener.stop)
        held = {box: {name: cvp_get(self.port(box), name) for name in (b"POS", b"FLOOR1")} for box in ("A", "B")}
        cases = [
            # (box, the forged block's name and value, how the value holding it is stored)
            ("B", b"NOSUCHVAR", b"spoofed", "set"),   # "*": a name the server does not have
            ("B", b"POS", b"99", "set"),              # "*": a bridged name, a value not held
            ("A", b"CALL1", b"spoofed", "set"),       # a name the server has and A does not bridge
            ("A", b"FLOOR1", b"99", "set"),           # a name A bridges, a value not held
            ("B", b"POS", b"98", "cvp"),              # the same stored by a CVP client
        ]
        for i, (box, name, value, how) in enumerate(cases):
            with self.subTest(box=box, name=name, how=how):
                forged = b"x\r\nCVPCHANGE\r\n" + name + b"\r\n" + value
                if how == "set":
                    self.broker.publish(self.topic(box, "set/LAMP"), forged)
                else:
                    cvp(self.port(box), b"CVPSET var=LAMP&val=" + forged.replace(b"\r\n", b"%0D%0A"))
                # Stored, or refused by the server: either way the bridge has had it.
                escaped = forged.replace(b"\r\n", b"%0D%0A")
                error = self.topic(box, "error LAMP ").encode()
                wait_for(lambda: cvp_get(self.port(box), b"LAMP") == escaped or how == "cvp" or
                         any(l.startswith(error) for l in listener.lines), timeout=LIMIT, what="the set")
                marker = b"marker-%d" % i
                self.broker.publish(self.topic(box, "set/LAMP"), marker)
                self.broker.wait_retained(self.topic(box, "var/LAMP"), marker)
        for box, name in (("B", b"NOSUCHVAR"), ("A", b"CALL1"), ("A", b"NOSUCHVAR")):
            self.assertFalse([l for l in listener.lines if l.startswith(self.topic(box, "var/").encode() + name)])
        for box, name in (("B", b"POS"), ("A", b"FLOOR1")):
            topic = self.topic(box, "var/").encode() + name
            self.assertEqual({l for l in listener.lines if l.startswith(topic + b" ")},
                             {topic + b" " + held[box][name]})


@unittest.skipUnless(os.path.exists(binary("cvpbridge")), "cvpbridge was not built (libmosquitto-dev)")
class ConfigTest(unittest.TestCase):
    SECRET = "pa55-w0rd-never-shown"

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ozni-bridge-cfg-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        with open(os.path.join(self.dir, "secret"), "w") as f:
            f.write(self.SECRET + "\n")

    def run_bridge(self, config, *args):
        path = os.path.join(self.dir, "bridge.cfg")
        with open(path, "w") as f:
            f.write(config)
        return subprocess.run([binary("cvpbridge")] + list(args), cwd=self.dir, timeout=LIMIT,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def test_a_bad_or_missing_key_exits_2_naming_it(self):
        good = "box = A\nuser = u\npassword_file = secret\n"
        cases = [
            # (configuration, text the message must hold)
            ("vars = X\n", "'box'"),                                     # the one required key
            (good + "qos = 2\n", "'qos'"),
            (good + "http_port = 0\n", "'http_port'"),
            (good + "http_port = 80x\n", "'http_port'"),
            (good + "broker = 127.0.0.1:70000\n", "'broker'"),
            (good + "vars = A, B C\n", "'vars'"),                         # a name with a space
            (good + "vars = " + "N" * 33 + "\n", "'vars'"),               # longer than the server takes
            (good + "box2 = B\n", "'box2'"),                              # a typing error is no key
            (good + "box = B\n", "'box'"),                                # given twice
            (good + "prefix =\n", "'prefix'"),                            # no value
            (good + "prefix = a/#\n", "'prefix'"),
            ("box = A/B\n", "'box'"),                                     # one topic level only
            ("box = A\npassword_file = secret\n", "'password_file'"),     # a password without a user
            ("box = A\nuser = u\npassword_file = nosuchfile\n", "'password_file'"),
            (good + "tls_ca = secret\ntls_cert = secret\n", "'tls_key'"),
            (good + "tls_ca = nosuchfile\n", "'tls_ca'"),
            (good + "just words\n", "line 4"),
        ]
        for config, named in cases:
            with self.subTest(config=config):
                out = self.run_bridge(config)
                self.assertEqual(out.returncode, 2, out.stdout)
                self.assertIn(named, out.stdout)
                self.assertNotIn(self.SECRET, out.stdout)

    def test_command_line(self):
        out = self.run_bridge("box = A\n", "-c", os.path.join(self.dir, "nosuch.cfg"))
        self.assertEqual(out.returncode, 2)
        self.assertIn("nosuch.cfg", out.stdout)
        self.assertEqual(self.run_bridge("box = A\n", "-x").returncode, 2)

    @unittest.skipUnless(MOSQUITTO and CLIENTS, "mosquitto is not installed")
    def test_the_password_reaches_the_broker_and_never_the_output(self):
        passwords = os.path.join(self.dir, "broker-passwords")
        subprocess.run(["mosquitto_passwd", "-b", "-c", passwords, "bridge", self.SECRET],
                       check=True, timeout=LIMIT)
        broker = Broker("allow_anonymous false\npassword_file %s\n" % passwords)
        self.addCleanup(broker.remove)
        with open(os.path.join(self.dir, "wrong"), "w") as f:
            f.write("not-" + self.SECRET + "\n")
        # No server listens behind the bridge, so a connected bridge says "offline".
        for password_file, status in (("secret", b"offline"), ("wrong", None)):
            with self.subTest(password_file=password_file):
                bridge = Bridge(self.dir, "server = 127.0.0.1\nhttp_port = %d\nbroker = 127.0.0.1:%d\n"
                                          "box = P\nuser = bridge\npassword_file = %s\n"
                                % (free_port(), broker.port, password_file))
                self.addCleanup(bridge.kill)
                if status:
                    wait_for(lambda: status in subprocess.run(
                        ["mosquitto_sub", "-p", str(broker.port), "-u", "bridge", "-P", self.SECRET,
                         "-t", "ozni/P/status", "-C", "1", "-W", "1"], stdout=subprocess.PIPE,
                        stderr=subprocess.DEVNULL, timeout=LIMIT).stdout, timeout=LIMIT,
                        what="the bridge to connect with its password")
                else:
                    wait_for(lambda: "refused" in bridge.output(), timeout=LIMIT,
                             what="the broker to refuse the wrong password")
                self.assertEqual(bridge.terminate(), 0)
                self.assertNotIn(self.SECRET, bridge.output())

    @unittest.skipUnless(MOSQUITTO and CLIENTS and OPENSSL, "mosquitto or openssl is not installed")
    def test_a_tls_broker_is_reached_and_reached_again_after_its_restart(self):
        # A CA of the test's own and the broker's certificate for the loopback address.
        ca, key, cert = (os.path.join(self.dir, n) for n in ("ca.crt", "broker.key", "broker.crt"))
        extensions = os.path.join(self.dir, "ext")
        with open(extensions, "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\n")
        for cmd in (["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", os.path.join(self.dir, "ca.key"),
                     "-out", ca, "-days", "2", "-subj", "/CN=test-ca"],
                    ["req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", os.path.join(self.dir, "broker.csr"),
                     "-subj", "/CN=127.0.0.1"],
                    ["x509", "-req", "-in", os.path.join(self.dir, "broker.csr"), "-CA", ca,
                     "-CAkey", os.path.join(self.dir, "ca.key"), "-CAcreateserial", "-out", cert, "-days", "2",
                     "-extfile", extensions]):
            subprocess.run([OPENSSL] + cmd, check=True, timeout=LIMIT, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        broker = Broker("allow_anonymous true\ncafile %s\ncertfile %s\nkeyfile %s\n" % (ca, cert, key))
        self.addCleanup(broker.remove)

        def status():
            return subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "--cafile", ca,
                                   "-t", "ozni/T/status", "-C", "1", "-W", "1", "--retained-only"],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=LIMIT).stdout

        # No server listens behind the bridge, so a connected bridge says "offline"; a broker
        # restarted without persistence has lost it until the bridge, connected again, says it anew.
        bridge = Bridge(self.dir, "http_port = %d\nbroker = 127.0.0.1:%d\nbox = T\ntls_ca = %s\n"
                                  % (free_port(), broker.port, ca))
        self.addCleanup(bridge.kill)
        wait_for(lambda: status() == b"offline\n", timeout=LIMIT, what="the status over TLS")
        broker.stop()
        broker.start()
        wait_for(lambda: status() == b"offline\n", timeout=LIMIT, what="the status after the broker's restart")
        self.assertEqual(bridge.terminate(), 0)
        self.assertIn("the broker connection was lost", bridge.output())


if __name__ == "__main__":
    unittest.main()
