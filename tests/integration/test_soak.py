"""A soak run of the resident server as it is used for months: for OZNI_SOAK_SECONDS (90 by
default) two local programs set and read their variables without pause, their texts in fresh
allocations, while clients fetch a page, upload files to the Remote Control Centre, set variables
over CVP and hold an event stream open. At the end no call or request failed, the values are the
last ones set, and the server's descriptors and memory are what they were once it had warmed up.

    OZNI_SOAK_SECONDS=3600 OZNI_BIN_DIR=$PWD/build python3 tests/integration/run_module.py test_soak
"""
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from harness import (BIN_DIR, Server, Site, curl, cvp_get, cvp_reply, cvp_tcp, request, split_reply,
                     wait_for)

SECONDS = int(os.environ.get("OZNI_SOAK_SECONDS", "90"))
RCC_LOGIN = ("-u", "admin:change-me")


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Load(threading.Thread):
    """One kind of client in a loop until stopped: counts its rounds and its failures."""

    def __init__(self, name, step):
        super().__init__(daemon=True, name=name)
        self.step, self.rounds, self.failures, self.stop = step, 0, [], threading.Event()

    def run(self):
        while not self.stop.is_set():
            try:
                problem = self.step(self.rounds)
            except Exception as e:   # a refused or reset connection is a failure to report
                problem = repr(e)
            if problem:
                self.failures.append(problem)
            self.rounds += 1


class SoakTest(unittest.TestCase):
    def setUp(self):
        self.site = Site()
        self.addCleanup(self.site.remove)
        os.makedirs(self.site.path("INBOX"))
        self.base = tempfile.mkdtemp(prefix="ozni-soak-")
        self.addCleanup(shutil.rmtree, self.base, ignore_errors=True)
        self.rundir = os.path.join(self.base, "run")
        self.server = Server(self.site, args=("-b",), env={"OZNI_RUNDIR": self.rundir, "OZNI_NODETACH": "1"})
        self.addCleanup(self.server.kill)
        self.server.started()
        wait_for(lambda: os.path.exists(os.path.join(self.rundir, "int2f")), timeout=15,
                 what="the local program socket")
        self.port = self.site.http_port
        self.upload = os.path.join(self.base, "up.bin")
        with open(self.upload, "wb") as f:
            f.write(bytes(range(256)) * 64)

    def page(self, n):
        head, body = split_reply(request(self.port, b"GET", b"/index.htm"))
        return None if head.startswith(b"HTTP/1.0 200 OK") and b"</html>" in body.lower() else head[:60]

    def uploads(self, n):
        landed = self.site.path("INBOX", "u%d.bin" % (n % 4))
        if os.path.exists(landed):   # the Centre does not write over a file
            os.remove(landed)
        code, head, body = curl(self.port, "/cgi-bin/rcc", *RCC_LOGIN, "-F", "action=upload",
                                "-F", "path=C:\\INBOX", "-F", "uploadname=@%s;filename=u%d.bin" % (self.upload, n % 4))
        return None if code == 0 and b"Upload complete" in body else "upload: %r" % head[:60]

    def sets(self, n):
        reply = cvp_tcp(self.port, b"CVPSET var=SOAKCVP&val=%d HTTP/1.0" % n)
        if reply == cvp_reply(-16):   # the event stream has not had the last change yet
            return None
        self.last_cvp = n if reply == cvp_reply(0) else self.last_cvp
        return None if reply == cvp_reply(0) else "set: %r" % reply

    def clients(self):
        loads = [Load("page", self.page), Load("upload", self.uploads), Load("cvp", self.sets)]
        for load in loads:
            load.start()
        return loads

    @staticmethod
    def finish(loads):
        for load in loads:
            load.stop.set()
        for load in loads:
            load.join(30)

    def test_programs_and_clients_for_minutes_leave_the_server_as_it_was(self):
        self.assertEqual(cvp_tcp(self.port, b"CVPCREATE var=SOAKCVP&val=0 HTTP/1.0"), cvp_reply(0))
        self.last_cvp = 0
        stream = socket.create_connection(("127.0.0.1", self.port), timeout=15)
        self.addCleanup(stream.close)
        stream.sendall(b"GET /__CVPEVENTS?var=SOAKCVP HTTP/1.0\r\n\r\n")
        events = Load("events", lambda n: None if stream.recv(65536) else "the event stream ended")
        events.start()
        # A warm-up of every kind of client first: the first of each touches its pages. The
        # readings are taken with no client between two requests.
        warm = self.clients()
        time.sleep(5)
        self.finish(warm)
        pid = self.server.proc.pid
        fds, kib = descriptors(pid), resident_kib(pid)
        env = dict(os.environ, OZNI_RUNDIR=self.rundir)
        env.pop("OZNI_DRIVE_C", None)
        loads = self.clients()
        programs = [subprocess.Popen([os.path.join(BIN_DIR, "tests", "soak_program"), tag, str(SECONDS)],
                                     env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    for tag in ("A", "B")]
        outputs = [p.communicate(timeout=SECONDS + 60) for p in programs]
        self.finish(loads)
        # Every call of the programs was answered right, and the store holds their last values.
        for p, (out, err) in zip(programs, outputs):
            self.assertEqual(p.returncode, 0, err)
            words = out.decode().split()
            self.assertGreater(int(words[1]), 1000, out)
            for pair in words[5:]:
                name, value = pair.split("=", 1)
                self.assertEqual(cvp_get(self.port, name.encode()), value.encode(), name)
        for load in loads + [events]:
            self.assertEqual(load.failures, [], load.name)
            self.assertGreater(load.rounds, 10, load.name)
        self.assertEqual(cvp_get(self.port, b"SOAKCVP"), b"%d" % self.last_cvp)
        self.assertEqual([n for n in os.listdir(self.site.dir) if n.endswith(".$$$")], [])
        # The server's descriptors and memory: what they were, the event stream's still open and
        # the programs' connections gone with them.
        wait_for(lambda: descriptors(pid) == fds, timeout=15, what="%d descriptors, as before" % fds)
        self.assertLess(resident_kib(pid) - kib, 512, "resident memory grew")
        stream.close()
        self.server.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.server.wait()[0], 0)


if __name__ == "__main__":
    unittest.main()
