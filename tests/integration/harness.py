"""Starts the real server binaries on a temporary copy of the sample installation, on loopback
with random high ports, and speaks to them with raw sockets and real clients."""
import os
import select
import shutil
import socket
import subprocess
import tempfile
import time

BIN_DIR = os.environ.get("OZNI_BIN_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
SOURCE_DIR = os.environ.get("OZNI_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
SITE_DIR = os.path.join(SOURCE_DIR, "site")
SERVER_LINE = b"Server: OzniWeb/2.1 (DOS)"


def binary(name):
    return os.path.join(BIN_DIR, name)


def free_port():
    """A port that is free for both TCP and UDP on loopback at this moment."""
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as t:
            t.bind(("127.0.0.1", 0))
            port = t.getsockname()[1]
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                try:
                    u.bind(("127.0.0.1", port))
                except OSError:
                    continue
            return port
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

    def read_until(self, text, timeout=10.0):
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

    def press(self, keys):
        self.proc.stdin.write(keys)
        self.proc.stdin.flush()

    def wait(self, timeout=15.0):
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


def datagram(port, data, timeout=3.0):
    """Sends one datagram and returns (reply bytes, sender address), or (None, None)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        s.settimeout(timeout)
        s.sendto(data, ("127.0.0.1", port))
        try:
            return s.recvfrom(4096)
        except socket.timeout:
            return None, None
