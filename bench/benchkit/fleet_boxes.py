"""The fleet on loopback: boxes (each a server on a port of its own, with its own installation and
run directory, and its cvpbridge), Mosquitto brokers, and the two layouts that join them:

    one    every bridge connects to one broker, which the dashboard reads;
    sites  the boxes are split into sites of site_size boxes; each site has its own broker, which
           Mosquitto's own bridge joins to the central one (the values and statuses go out to it,
           the sets of the site's own boxes come in from it), and the dashboard reads the central.

Every port comes from outside the host's range of ephemeral ports (ip_local_port_range): a port
inside it can be taken by any client's outgoing connection between the choice and the bind, and
a box whose port was taken so does not start. Each port chosen is also reserved by a lock file,
as the integration tests reserve theirs, so that a test running beside the fleet never takes one.
Every process is stopped by its PID."""
import fcntl
import os
import random
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from .servers import accepts, bindable

PREFIX = "ozni"
SET_VAR = "SETPOINT"       # the variable of each box that the sets change; the lift never touches it
# Each site broker's bridge into the central broker publishes its state there, retained: 1 while up.
SITE_STATES = "$SYS/broker/connection/+/state"
PORT_LOCK_DIR = os.path.join(tempfile.gettempdir(), "ozni-test-ports-%d" % os.getuid())


def ephemeral_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(n) for n in f.read().split())
        return low, high
    except (OSError, ValueError):
        return 32768, 60999


class Ports:
    """Ports free for TCP and UDP on loopback, outside the ephemeral range and reserved for as
    long as this process runs (or until release)."""

    def __init__(self):
        low, high = ephemeral_range()
        self.candidates = [p for p in range(10000, 65536) if not low <= p <= high]
        random.shuffle(self.candidates)
        self.locks = {}
        os.makedirs(PORT_LOCK_DIR, mode=0o700, exist_ok=True)

    def take(self):
        while self.candidates:
            port = self.candidates.pop()
            fd = os.open(os.path.join(PORT_LOCK_DIR, str(port)), os.O_CREAT | os.O_RDWR, 0o600)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                os.close(fd)
                continue
            if bindable(port):
                self.locks[port] = fd
                return port
            os.close(fd)
        raise RuntimeError("no free port left outside the ephemeral range")

    def release(self):
        for fd in self.locks.values():
            os.close(fd)
        self.locks.clear()


def cvp_datagram(port, line, timeout=2.0):
    """One CVP request as a datagram: (result code, value or None), or None without a reply."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        s.settimeout(timeout)
        s.sendto((line + " HTTP/1.0\r\n\r\n").encode(), ("127.0.0.1", port))
        try:
            reply = s.recv(4096).decode(errors="replace")
        except OSError:
            return None
    lines = reply.strip("\r\n").split("\r\n")
    try:
        code = int(lines[0])
    except ValueError:
        return None
    value = lines[1][4:] if len(lines) > 1 and lines[1].startswith("val=") else None
    return code, value


def cvp_value(port, name):
    """The value of a variable as its server holds it (CVPGET as a datagram), or None."""
    r = cvp_datagram(port, "CVPGET var=" + name)
    return r[1] if r and r[0] == 0 else None


def stop_process(proc, sig=signal.SIGTERM, wait=5.0):
    """Ends one process by its PID: sig, then SIGKILL after wait seconds."""
    if proc is None or proc.poll() is not None:
        return
    try:
        os.kill(proc.pid, sig)
        proc.wait(timeout=wait)
    except subprocess.TimeoutExpired:
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait()
    except ProcessLookupError:
        pass


def stop_all(procs, wait=10.0):
    """Ends every process of procs by its PID: SIGTERM to all, then SIGKILL to those still
    running after wait seconds."""
    running = [p for p in procs if p is not None and p.poll() is None]
    for p in running:
        try:
            os.kill(p.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.time() + wait
    for p in running:
        try:
            p.wait(timeout=max(0.1, deadline - time.time()))
        except subprocess.TimeoutExpired:
            os.kill(p.pid, signal.SIGKILL)
            p.wait()


def spawn(cmd, logpath, cwd=None, env=None):
    """A process with its output appended to logpath; the parent keeps no descriptor of it."""
    with open(logpath, "ab") as logf:
        return subprocess.Popen(cmd, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=logf,
                                stderr=subprocess.STDOUT)


# ---------------------------------------------------------------------------------------------
# Brokers

BROKER_CONF = """listener %(port)d 127.0.0.1
allow_anonymous true
persistence false
log_dest none
set_tcp_nodelay true
sys_interval 1
max_queued_messages 100000
user root
"""

# A site broker's bridge into the central one: values and statuses out, the sets of the site's
# own boxes in, each at QoS 1; a fixed client id and no clean session, so a short break loses
# nothing. Its state ($SYS/broker/connection/<name>/state, retained) tells the run it is up.
SITE_BRIDGE = """connection %(name)s
address 127.0.0.1:%(central)d
clientid %(name)s
cleansession false
notifications true
try_private true
keepalive_interval 30
restart_timeout 1 5
topic %(prefix)s/+/var/# out 1
topic %(prefix)s/+/status out 1
"""


class Broker:
    def __init__(self, name, port, workdir, bridge_to=None, boxes=()):
        self.name, self.port = name, port
        self.dir = os.path.join(workdir, name)
        os.makedirs(self.dir, exist_ok=True)
        self.conf = os.path.join(self.dir, "mosquitto.conf")
        text = BROKER_CONF % {"port": port}
        if bridge_to:
            text += SITE_BRIDGE % {"name": name, "central": bridge_to, "prefix": PREFIX}
            text += "".join("topic %s/%s/set/# in 1\n" % (PREFIX, box) for box in boxes)
        with open(self.conf, "w") as f:
            f.write(text)
        self.proc = None

    def start(self):
        self.proc = spawn(["mosquitto", "-c", self.conf], os.path.join(self.dir, "out.log"))

    def wait_up(self, timeout=15.0):
        deadline = time.time() + timeout
        while not accepts(self.port):
            if self.proc.poll() is not None or time.time() > deadline:
                raise RuntimeError("the broker %s did not start; see %s" % (self.name, self.dir))
            time.sleep(0.05)

    def stop(self):
        stop_process(self.proc)


# ---------------------------------------------------------------------------------------------
# Boxes

BOX_CFG = """http_port = %(port)d
cvp_udp_port = %(port)d
webroot = D:\\WEBFILES
cvp_buf_len = 4
ssi_vars = on
rcc = off
MY_IP = 127.0.0.1
NETMASK = 255.0.0.0
"""

BRIDGE_CFG = """server = 127.0.0.1
http_port = %(port)d
broker = 127.0.0.1:%(broker)d
prefix = %(prefix)s
box = %(box)s
vars = *
"""


class Box:
    """One box: the server (ozniweb -f, its installation on drive C:, the shared web files on D:,
    its own run directory) and its bridge to the broker of its site."""

    def __init__(self, name, port, broker_port, workdir, bindir, webdir, sitefiles):
        self.name, self.port, self.broker_port = name, port, broker_port
        self.bindir = bindir
        self.dir = os.path.join(workdir, name)
        self.inst = os.path.join(self.dir, "c")
        self.rundir = os.path.join(self.dir, "run")
        os.makedirs(self.inst, exist_ok=True)
        os.makedirs(self.rundir, mode=0o700, exist_ok=True)
        with open(os.path.join(self.inst, "ozni.cfg"), "w") as f:
            f.write(BOX_CFG % {"port": port})
        open(os.path.join(self.inst, "pwd"), "w").close()
        shutil.copy(os.path.join(sitefiles, "local.str"), os.path.join(self.inst, "local.str"))
        self.bridge_cfg = os.path.join(self.dir, "bridge.cfg")
        with open(self.bridge_cfg, "w") as f:
            f.write(BRIDGE_CFG % {"port": port, "broker": broker_port, "prefix": PREFIX, "box": name})
        self.env = dict(os.environ, OZNI_RUNDIR=self.rundir, OZNI_DRIVE_C=self.inst, OZNI_DRIVE_D=webdir)
        self.server = self.bridge = None

    def start_server(self):
        self.server = spawn([os.path.join(self.bindir, "ozniweb"), "-f"], os.path.join(self.dir, "server.log"),
                            cwd=self.inst, env=self.env)

    def server_ready(self):
        """Whether the server answers, with the set variable created (a datagram each)."""
        r = cvp_datagram(self.port, "CVPCREATE var=%s&val=0" % SET_VAR, timeout=0.5)
        return r is not None and r[0] in (0, -9)   # created, or there already

    def start_bridge(self):
        self.bridge = spawn([os.path.join(self.bindir, "cvpbridge"), "-c", self.bridge_cfg],
                            os.path.join(self.dir, "bridge.log"))

    def pids(self):
        return [p.pid for p in (self.server, self.bridge) if p is not None and p.poll() is None]

    def stop(self):
        stop_process(self.bridge)
        stop_process(self.server)


# ---------------------------------------------------------------------------------------------
# The fleet

def box_names(n):
    width = max(4, len(str(n)))
    return ["b%0*d" % (width, i + 1) for i in range(n)]


class Fleet:
    """N boxes in a layout ("one" or "sites"), started by start() and stopped by stop().
    take_port gives each box and broker its port; bindir holds ozniweb and cvpbridge."""

    def __init__(self, layout, n, bindir, workdir, take_port, sitefiles, site_size=50):
        self.layout, self.n = layout, n
        self.workdir = workdir
        os.makedirs(workdir, exist_ok=True)
        self.webdir = os.path.join(workdir, "www")
        os.makedirs(os.path.join(self.webdir, "WEBFILES"), exist_ok=True)
        with open(os.path.join(self.webdir, "WEBFILES", "index.htm"), "w") as f:
            f.write("<html><body>A box of the fleet: lift at <!--#echo var=\"POS\"--></body></html>\n")
        names = box_names(n)
        self.central = Broker("central", take_port(), workdir)
        self.sites = []
        self.site_of = {}
        if layout == "sites":
            count = max(2, -(-n // site_size))
            groups = [names[i::count] for i in range(count)]
            for i, group in enumerate(groups):
                site = Broker("site%02d" % (i + 1), take_port(), workdir, bridge_to=self.central.port,
                              boxes=sorted(group))
                self.sites.append(site)
                for box in group:
                    self.site_of[box] = site
        self.boxes = {}
        for name in names:
            broker = self.site_of.get(name, self.central)
            self.boxes[name] = Box(name, take_port(), broker.port, workdir, bindir, self.webdir, sitefiles)

    @property
    def brokers(self):
        return [self.central] + self.sites

    def start_brokers(self, dashboard_factory):
        """The brokers, then the dashboard on the central one (returned); in the sites layout, once
        every site's bridge into the central broker is up."""
        self.central.start()
        self.central.wait_up()
        for site in self.sites:
            site.start()
        for site in self.sites:
            site.wait_up()
        dash = dashboard_factory(self.central.port)
        if self.sites:
            dash.sub.subscribe([SITE_STATES])
            states = ["$SYS/broker/connection/%s/state" % s.name for s in self.sites]
            if not dash.wait(lambda: all(dash.sys.get(t, ("",))[0] == "1" for t in states), 30):
                raise RuntimeError("a site broker did not join the central broker")
        return dash

    def start_boxes(self, timeout=120.0):
        """Every server, then (once each answers and holds the set variable) every bridge."""
        for box in self.boxes.values():
            box.start_server()
        waiting = list(self.boxes.values())
        deadline = time.time() + timeout
        while waiting:
            dead = [b.name for b in waiting if b.server.poll() is not None]
            if dead:
                raise RuntimeError("the server of %s ended at its start; see %s/server.log"
                                   % (dead[0], self.boxes[dead[0]].dir))
            waiting = [b for b in waiting if not b.server_ready()]
            if waiting and time.time() > deadline:
                raise RuntimeError("%d servers did not answer, e.g. %s" % (len(waiting), waiting[0].name))
        for box in self.boxes.values():
            box.start_bridge()

    def stop(self):
        """The bridges, the servers and then the brokers, each group signalled at once."""
        stop_all([b.bridge for b in self.boxes.values()])
        stop_all([b.server for b in self.boxes.values()])
        stop_all([b.proc for b in reversed(self.brokers)])
