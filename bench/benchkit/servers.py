"""A server process of the run: started with its output in a log, ready once its port accepts,
stopped by its PID (or, for ours in the foreground, by Esc on its standard input)."""
import os
import random
import signal
import socket
import subprocess
import time

from .base import log


class Server:
    def __init__(self, name, proc, port, stdin_esc=False):
        self.name, self.proc, self.port, self.stdin_esc = name, proc, port, stdin_esc

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if not self.alive():
            return
        try:
            if self.stdin_esc:
                self.proc.stdin.write(b"\x1b")
                self.proc.stdin.flush()
                self.proc.wait(timeout=5)
                return
        except (OSError, subprocess.TimeoutExpired):
            pass
        os.kill(self.proc.pid, signal.SIGTERM)
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait()


def start(name, cmd, port, logpath, cwd=None, env=None, stdin_esc=False, udp=False):
    logf = open(logpath, "wb")
    proc = subprocess.Popen(cmd, cwd=cwd, env=env, stdout=logf, stderr=subprocess.STDOUT,
                            stdin=subprocess.PIPE if stdin_esc else subprocess.DEVNULL)
    srv = Server(name, proc, port, stdin_esc)
    if not udp and not wait_listening(srv):
        log("%s did not start; its output: %s" % (name, open(logpath, errors="replace").read()[-1000:]))
        srv.stop()
        return None
    return srv


def accepts(port):
    """Whether a connection to the port on loopback is accepted; the probe closes without sending."""
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def bindable(port, reuse_addr=False):
    """Whether the port on loopback can be bound for both TCP and UDP; with reuse_addr, as a server
    that sets SO_REUSEADDR binds it (a port held only by TIME_WAIT connections counts as free)."""
    for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
        with socket.socket(socket.AF_INET, kind) as s:
            if reuse_addr:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                return False
    return True


def wait_listening(srv, seconds=10):
    """Connects until the port accepts."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        if not srv.alive():
            return False
        if accepts(srv.port):
            return True
        time.sleep(0.05)
    return False


def free_port(used):
    """A random high port that is free for both TCP and UDP on loopback."""
    while True:
        port = random.randint(20000, 32000)
        if port in used or not bindable(port, reuse_addr=True):
            continue
        used.add(port)
        return port
