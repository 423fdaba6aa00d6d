"""Starts the real server binaries on a temporary copy of the sample installation, on loopback
with random high ports, and speaks to them with raw sockets and real clients."""
import fcntl
import os
import random
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

BIN_DIR = os.environ.get("OZNI_BIN_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
SOURCE_DIR = os.environ.get("OZNI_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
SITE_DIR = os.path.join(SOURCE_DIR, "site")
SERVER_LINE = b"Server: OzniWeb/2.1 (DOS)"
# The local program interface's signature, AX of its INT 2Fh (API_SIGNATURE in protocol/protocol.h).
API_SIGNATURE = 0x28CC

# Where every tool the tests use is installed (CI's .ci/run says so with OZNI_REQUIRE_TOOLS=1),
# a test that would be skipped, for a missing browser, broker or SMTP library or any other
# reason, fails instead: a skip there means something goes untested without anyone seeing it.
if os.environ.get("OZNI_REQUIRE_TOOLS") == "1":
    def _skip_fails(result, test, reason):
        failure = AssertionError("skipped although OZNI_REQUIRE_TOOLS=1: %s" % reason)
        result.addFailure(test, (AssertionError, failure, None))

    unittest.TestResult.addSkip = _skip_fails
    unittest.TextTestResult.addSkip = _skip_fails


def binary(name):
    return os.path.join(BIN_DIR, name)


def _port_candidates():
    """The ports a test may give a server: those the kernel never hands to an outgoing
    connection, so that no client of a test running beside (curl, a browser, a raw socket) takes
    one as its own end between the choice and the server's bind."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(n) for n in f.read().split())
    except (OSError, ValueError):
        low, high = 32768, 60999
    ports = [p for p in range(10000, 65536) if not low <= p <= high]
    return ports if len(ports) >= 1000 else list(range(10000, 65536))


_PORT_CANDIDATES = _port_candidates()
# Each port given out is reserved by a lock on a file of its own, held as long as this process
# runs, so that test programs running at once (of this tree or another) never pick the same one.
_PORT_LOCK_DIR = os.path.join(tempfile.gettempdir(), "ozni-test-ports-%d" % os.getuid())
_PORT_LOCKS = []


def _reserve(port):
    fd = os.open(os.path.join(_PORT_LOCK_DIR, "%d" % port), os.O_CREAT | os.O_RDWR, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return False
    _PORT_LOCKS.append(fd)
    return True


def _bindable(port):
    for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
        with socket.socket(socket.AF_INET, kind) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                return False
    return True


def free_port():
    """A port that is free for both TCP and UDP on loopback, and stays this process's: outside the
    range of outgoing connections' ports and reserved against other test programs."""
    os.makedirs(_PORT_LOCK_DIR, mode=0o700, exist_ok=True)
    for _ in range(500):
        port = random.choice(_PORT_CANDIDATES)
        if _reserve(port):
            if _bindable(port):
                return port
            # Taken by something else: kept reserved, so it is not tried again.
    raise RuntimeError("no free port")


class Site:
    """A temporary installation directory made from site/, with the ports replaced."""

    def __init__(self, http_port=None, udp_port=None, extra_cfg="", skip=()):
        self.dir = tempfile.mkdtemp(prefix="ozni-site-")
        shutil.copytree(SITE_DIR, self.dir, dirs_exist_ok=True)
        for name in skip:
            os.remove(os.path.join(self.dir, name))
        self.http_port = http_port if http_port is not None else free_port()
        self.udp_port = udp_port if udp_port is not None else free_port()
        lines = []
        with open(os.path.join(SITE_DIR, "ozni.cfg")) as f:
            template = f.read()
        for line in template.splitlines():
            key = line.split("=")[0].strip().lower()
            if key in ("http_port", "cvp_udp_port"):
                continue
            lines.append(line)
        lines.append("http_port = %d" % self.http_port)
        lines.append("cvp_udp_port = %d" % self.udp_port)
        lines.append(extra_cfg)
        self.write("ozni.cfg", "\n".join(lines) + "\n")

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def read(self, rel):
        with open(self.path(rel)) as f:
            return f.read()

    def write(self, rel, data, mode="w"):
        full = self.path(rel)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, mode) as f:
            f.write(data)

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class Server:
    """One run of a server binary in a site directory, with standard input as its keyboard."""

    def __init__(self, site, name="ozniwebe", args=("-f",), env=None):
        self.site = site
        full_env = dict(os.environ)
        full_env.pop("OZNI_DRIVE_C", None)
        if env:
            full_env.update(env)
        self.proc = subprocess.Popen([binary(name)] + list(args), cwd=site.dir, env=full_env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.out = b""

    def read_until(self, text, timeout=30.0):
        """Reads standard output until `text` appears; returns everything read so far."""
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while text.encode() not in self.out:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no %r in output: %r" % (text, self.out))
            ready, _, _ = select.select([fd], [], [], left)
            if ready:
                chunk = os.read(fd, 4096)
                if not chunk:
                    raise AssertionError("output ended without %r: %r" % (text, self.out))
                self.out += chunk
        return self.out.decode("latin-1")

    def started(self):
        return self.read_until("mode\n")

    def read_starts(self, n, timeout=15):
        """Reads standard output until a foreground server has started n times (a restart runs
        the program again in the same process)."""
        deadline = time.monotonic() + timeout
        while self.out.count(b"Running in foreground mode\n") < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no start number %d: %r" % (n, self.out))
            try:
                self.read_until("\0", timeout=min(0.5, left))   # reads whatever comes
            except AssertionError:
                pass

    def press(self, keys):
        self.proc.stdin.write(keys)
        self.proc.stdin.flush()

    def wait(self, timeout=30.0):
        """Waits for the exit; returns (status, all standard output, all standard error)."""
        try:
            rest, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rest, err = self.proc.communicate()
            raise AssertionError("server did not exit; output %r" % (self.out + rest))
        self.out += rest
        return self.proc.returncode, self.out.decode("latin-1"), err.decode("latin-1")

    def stop(self):
        """Esc, then the exit status."""
        if self.proc.poll() is None:
            try:
                self.press(b"\x1b")
            except BrokenPipeError:
                pass
        return self.wait()[0]

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()


def exchange(port, data, timeout=15.0, chunks=None):
    """Sends `data` on a new connection (in the given chunk sizes, if any) and reads until the
    server closes; returns the reply bytes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        if chunks:
            pos = 0
            for n in chunks:
                s.sendall(data[pos:pos + n])
                pos += n
                time.sleep(0.01)
            s.sendall(data[pos:])
        else:
            s.sendall(data)
        return read_to_close(s)


def read_to_close(s):
    """Everything the peer sends until it closes (or resets) the connection."""
    reply = b""
    while True:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        reply += chunk
    return reply


def read_exactly(sock, n, timeout=15.0):
    """n bytes from a stream socket, or fewer when it closes first; bounded in time."""
    data = b""
    deadline = time.monotonic() + timeout
    while len(data) < n:
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError("only %r of %d bytes arrived" % (data, n))
        ready, _, _ = select.select([sock], [], [], left)
        if ready:
            chunk = sock.recv(n - len(data))
            if not chunk:
                break
            data += chunk
    return data


def datagram(port, data, timeout=15.0):
    """Sends one datagram and returns (reply bytes, sender address), or (None, None)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        s.settimeout(timeout)
        s.sendto(data, ("127.0.0.1", port))
        try:
            return s.recvfrom(4096)
        except socket.timeout:
            return None, None


# A datagram behind others that tells when the server has served them: it serves datagrams one at
# a time, in order, so whatever comes back before this one's reply belongs to those sent before it.
DATAGRAM_MARKER = b"CVPPING ver=CVP/0.00 HTTP/1.0\r\n\r\n"


def datagram_replies(port, datagrams, timeout=15.0):
    """Sends the datagrams and the marker from one socket; returns the replies that came before
    the marker's, in order (an empty list: none of them got a reply)."""
    marker_reply = cvp_reply(-20, b"CVP/2.12", udp=True)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        s.settimeout(timeout)
        for data in datagrams:
            s.sendto(data, ("127.0.0.1", port))
        s.sendto(DATAGRAM_MARKER, ("127.0.0.1", port))
        replies = []
        while True:
            reply = s.recv(4096)
            if reply == marker_reply:
                return replies
            replies.append(reply)


# ---------------------------------------------------------------------------------------------
# Helpers for the protocol tests: raw requests, real clients, CVP replies, bounded polling.

LIFT_VARIABLES = [
    # The lift model's variables in the order it creates them, with their initial values.
    ("CVP_INP0", "OFF"), ("CVP_INP1", "OFF"), ("CVP_INP2", "OFF"), ("CVP_INP3", "OFF"),
    ("CVP_INP4", "OFF"), ("FLOOR1", "ON"), ("FLOOR2", "OFF"), ("FLOOR3", "OFF"),
    ("CALL1", "OFF"), ("CALL2", "OFF"), ("CALL3", "OFF"), ("MOTORUP", "OFF"), ("MOTORDN", "OFF"),
    ("HOURSSRUN", "0"), ("NUMOP", "0"), ("POS", "0"),
]
LIFT_NAMES = [name for name, _ in LIFT_VARIABLES]

PAGE_501 = (b"HTTP/1.0 501 Not implemented\r\n" + SERVER_LINE + b"\r\n\r\n"
            b"<HTML>\r\n<H3>Server error: 501 Not implemented</H3></HTML>\r\n")


ACCESS_DENIED = (b"HTTP/1.0 401 Access Denied\r\n" + SERVER_LINE +
                 b"\r\nWWW-Authenticate: Basic realm=\"ozniweb\"\r\n\r\n"
                 b"<HTML>\r\n<H3>Server error: 401 Access Denied</H3></HTML>\r\n")


def error_page(status):
    """The error reply the server sends for a status such as b"404 not found"."""
    return (b"HTTP/1.0 " + status + b"\r\n" + SERVER_LINE + b"\r\n\r\n<HTML>\r\n<H3>Server error: "
            + status + b"</H3></HTML>\r\n")


def ok_header(content_type, length=None):
    """The 200 header of a file or page reply."""
    head = b"HTTP/1.0 200 OK\r\n" + SERVER_LINE + b"\r\nContent-Type: " + content_type + b"\r\n"
    if length is not None:
        head += b"Content-Length: %d\r\n" % length
    return head + b"\r\n"


def split_reply(raw):
    """(header bytes with the blank line, body bytes) of an HTTP reply."""
    end = raw.find(b"\r\n\r\n")
    if end < 0:
        return raw, b""
    return raw[:end + 4], raw[end + 4:]


def request(port, method, path, headers=(), timeout=15.0):
    """One HTTP/1.0 request with the given header lines; the whole reply."""
    data = b"%s %s HTTP/1.0\r\n" % (method, path)
    for line in headers:
        data += line + b"\r\n"
    return exchange(port, data + b"\r\n", timeout=timeout)


def lenient_exchange(port, data, timeout=15.0, half_close=False):
    """Like `exchange`, for abusive requests: a server that closes while the request is still
    being sent (or resets the connection) ends the exchange instead of failing it."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        try:
            s.sendall(data)
            if half_close:
                s.shutdown(socket.SHUT_WR)
        except (BrokenPipeError, ConnectionResetError):
            pass
        return read_to_close(s)


CURL_TIMEOUT = 20


def curl(port, path, *options, timeout=CURL_TIMEOUT):
    """Runs curl on a URL of the server; returns (exit status, header bytes, body bytes).
    The headers are written to standard error's place through -D, the body to standard output."""
    url = "http://127.0.0.1:%d%s" % (port, path)
    with tempfile.NamedTemporaryFile(prefix="ozni-curl-") as headers:
        proc = subprocess.run(["curl", "-s", "--max-time", str(timeout), "-D", headers.name]
                              + list(options) + [url],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=timeout + 10)
        with open(headers.name, "rb") as f:
            head = f.read()
    return proc.returncode, head, proc.stdout


def cvp_tcp(port, line):
    """A CVP request line over a new TCP connection; the whole reply."""
    return exchange(port, line + b"\r\n\r\n")


def cvp_udp(port, line, timeout=15.0):
    """A CVP request line as one datagram; the reply datagram (None when none came)."""
    return datagram(port, line + b"\r\n\r\n", timeout=timeout)[0]


CVP_TCP_HEAD = b"HTTP/1.0 200 OK\r\n" + SERVER_LINE + b"\r\nContent-Type: text/html\r\n\r\n"


# The header of a subscription channel, and one change message on it: the size of the blocks in
# four upper-case hexadecimal digits, then a CVPCHANGE block per (name, value).
SUBSCRIBED = (b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nCache-control: no-cache\r\n"
              b"Transfer-coding: chunked\r\nConnection: Keep-alive\r\n\r\n")


def change_message(*changes):
    blocks = b"".join(b"CVPCHANGE\r\n" + name + b"\r\n" + value + b"\r\n"
                      for name, value in changes)
    return b"%04X\r\n" % len(blocks) + blocks + b"\r\n"


def cvp_reply(code, value=None, udp=False):
    """The exact reply of a CVP method: result code and, when given, the value line."""
    body = b"%d\r\n" % code
    if value is not None:
        body += b"val=" + value + b"\r\n"
    body += b"\r\n"
    return (b"\r\n" + body) if udp else (CVP_TCP_HEAD + body)


def cvp_result(reply):
    """(result code, value bytes or None) from a CVP reply of any transport."""
    if reply is None:
        raise AssertionError("no CVP reply")
    body = split_reply(reply)[1] if reply.startswith(b"HTTP/") else reply[2:]
    lines = body.split(b"\r\n")
    value = lines[1][4:] if len(lines) > 1 and lines[1].startswith(b"val=") else None
    return int(lines[0]), value


def cvp_get(port, name):
    """The value of a variable through CVPGET over TCP, or None when it does not exist."""
    code, value = cvp_result(cvp_tcp(port, b"CVPGET var=" + name + b" HTTP/1.0"))
    return value if code == 0 else None


def cvp_list(port, limit=300):
    """Every variable name, by a CVPLIST walk from index 0 until -5 (bounded)."""
    names = []
    for index in range(limit):
        code, value = cvp_result(cvp_tcp(port, b"CVPLIST var=&idx=%d HTTP/1.0" % index))
        if code == -5:
            return names
        if code != 0:
            raise AssertionError("CVPLIST %d answered %d" % (index, code))
        names.append(value.decode("latin-1"))
    raise AssertionError("CVPLIST did not end within %d entries" % limit)


def alive(pid):
    """True while the process exists and has not ended (a zombie has ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def wait_for(predicate, timeout=30.0, interval=0.02, what="condition"):
    """Polls `predicate` until it returns a true value (returned), at most `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        result = predicate()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(interval)


class ServerTestCase:
    """Mixin for unittest.TestCase: `start` runs a server on a fresh site and ends it (and removes
    the site) when the test ends, checking that it still ends with status 0 at Esc."""

    def start(self, site=None, env=None, name="ozniwebe"):
        if site is None:
            site = Site()
        self.addCleanup(site.remove)
        server = Server(site, name=name, env=env)
        self.addCleanup(server.kill)
        self.addCleanup(self._end_server, server)
        server.started()
        self.site, self.server = site, server
        self.port, self.udp_port = site.http_port, site.udp_port
        return server

    def _end_server(self, server):
        if server.proc.poll() is None:
            try:
                server.press(b"\x1b")
            except BrokenPipeError:
                pass
        code, _, err = server.wait()
        self.assertEqual(code, 0, "server ended with %r; standard error: %s" % (code, err[-3000:]))


# A resident server's local program socket: there from just after the start-up message.
RESIDENT_SOCKET_LIMIT = 20.0


class ResidentServerCase:
    """Mixin for unittest.TestCase: `resident_server` runs a resident server kept attached
    (OZNI_NODETACH=1) in a run directory, and ends it at SIGTERM when the test ends, checking that
    it ends with status 0 and takes its local program socket along."""

    def resident_server(self, site, rundir, name="ozniwebe", env=None):
        server = Server(site, name=name, args=("-b",),
                        env=dict({"OZNI_RUNDIR": rundir, "OZNI_NODETACH": "1"}, **(env or {})))
        server.rundir = rundir
        self.addCleanup(server.kill)
        self.addCleanup(self.ends_at_sigterm, server)
        self.assertIn("Running in background mode\n", server.started())
        # The message comes just before the server goes resident and opens its socket.
        wait_for(lambda: os.path.exists(os.path.join(rundir, "int2f")), timeout=RESIDENT_SOCKET_LIMIT,
                 what="the local program socket in " + rundir)
        return server

    def ends_at_sigterm(self, server):
        """SIGTERM, unless the server has ended already; it ends with status 0 and its socket goes."""
        server.proc.send_signal(signal.SIGTERM)
        self.assertEqual(server.wait()[0], 0)
        self.assertFalse(os.path.exists(os.path.join(server.rundir, "int2f")))
