"""Kept variables of the real server: what persist names comes back after a restart from the
Remote Control Centre, after SIGTERM (in the foreground and resident) and after SIGKILL, and a
server killed again and again while a client sets a counter as fast as it can always comes back
with one of the last values set, read from a whole file."""
import base64
import os
import random
import shutil
import signal
import tempfile
import threading
import time
import unittest

from harness import (Server, ServerTestCase, Site, cvp_get, cvp_result, cvp_tcp, request,
                     split_reply, wait_for)

PERSIST = "persist = COUNT,PAD*,CFG_*\n"
AUTH = b"Authorization: Basic " + base64.b64encode(b"admin:change-me")
# Values with odd bytes, enough of them for the file to take several writes.
PADS = [(b"PAD%d" % i, b"%d=" % i + b"p" * 80 + b"%=\xe9\x01 end") for i in range(8)]


def cvp(port, method, name, value):
    line = b"%s var=%s&val=%s HTTP/1.0" % (method, name, value)
    return cvp_result(cvp_tcp(port, line))[0]


def encoded(value):
    """A value as a CVP request carries it."""
    return b"".join(b"%%%02X" % c if c < 0x20 or c >= 0x80 or c in b"%&\"+ " else bytes([c]) for c in value)


def wire(value):
    """A value as a CVP reply gives it back."""
    return b"".join(b"%%" if c == 0x25 else b"%%%02X" % c if c < 0x20 or c >= 0x80 else bytes([c]) for c in value)


def kept_file(site):
    try:
        with open(site.path("VARS.DAT"), "rb") as f:
            return f.read()
    except OSError:
        return b""


def create_pads(test, port):
    for name, value in PADS:
        test.assertEqual(cvp(port, b"CVPCREATE", name, encoded(value)), 0)


def assert_pads(test, port):
    for name, value in PADS:
        test.assertEqual(cvp_get(port, name), wire(value))


class KeptVariablesTest(ServerTestCase, unittest.TestCase):
    def setUp(self):
        self.kept_site = Site(extra_cfg=PERSIST)

    def fill(self, port):
        self.assertEqual(cvp(port, b"CVPCREATE", b"CFG_MODE", b"eco"), 0)
        create_pads(self, port)
        self.assertEqual(cvp(port, b"CVPCREATE", b"COUNT", b"1"), 0)
        self.assertEqual(cvp(port, b"CVPCREATE", b"OTHER", b"lost"), 0)   # not kept
        self.assertEqual(cvp(port, b"CVPSET", b"COUNT", b"2"), 0)

    def assert_kept(self, port, count=b"2"):
        self.assertEqual(cvp_get(port, b"COUNT"), count)
        self.assertEqual(cvp_get(port, b"CFG_MODE"), b"eco")
        assert_pads(self, port)
        self.assertIsNone(cvp_get(port, b"OTHER"))
        self.assertEqual(cvp_get(port, b"CALL1"), b"OFF")   # the lift's variables start anew

    def test_a_restart_from_the_centre_keeps_a_change_made_just_before_it(self):
        server = self.start(self.kept_site)
        self.fill(self.port)
        # No second passes between the set and the restart: the pass that restarts saves first.
        head, body = split_reply(request(self.port, b"GET", b"/cgi-bin/rcc?ACTION=boot&PATH=x", headers=(AUTH,)))
        self.assertIn(b"The machine restarts now.", body)
        server.read_starts(2)
        server.read_until("Kept variables: 10 of 10 read from C:\\VARS.DAT\n")
        wait_for(lambda: self.try_get(b"COUNT"), timeout=15, what="the server to answer again")
        self.assert_kept(self.port)

    def test_sigterm_in_the_foreground_and_resident_saves_the_last_change(self):
        server = self.start(self.kept_site)
        self.fill(self.port)
        server.proc.send_signal(signal.SIGTERM)   # Esc, at once after the set
        self.assertEqual(server.wait()[0], 0)
        # Resident, kept attached so that the test sees its output.
        rundir = tempfile.mkdtemp(prefix="ozni-run-")
        self.addCleanup(shutil.rmtree, rundir, True)
        env = {"OZNI_RUNDIR": rundir, "OZNI_NODETACH": "1"}
        for count in (b"3", b"4"):
            resident = Server(self.kept_site, args=("-b",), env=env)
            self.addCleanup(resident.kill)
            resident.read_until("Kept variables: 10 of 10 read from C:\\VARS.DAT\n")
            wait_for(lambda: self.try_get(b"COUNT"), timeout=15, what="the resident server to answer")
            self.assert_kept(self.port, count=b"2" if count == b"3" else b"3")
            # Two sets within a second: the first is saved in the next pass, the second waits for
            # the second to end, and the host's stop at once after it saves it.
            self.assertEqual(cvp(self.port, b"CVPSET", b"COUNT", b"0"), 0)
            self.assertEqual(cvp(self.port, b"CVPSET", b"COUNT", count), 0)
            resident.proc.send_signal(signal.SIGTERM)
            self.assertEqual(resident.wait()[0], 0)
        self.start(self.kept_site)
        self.assert_kept(self.port, count=b"4")

    def test_sigkill_while_a_client_sets_a_counter_leaves_one_of_the_last_values(self):
        site = self.kept_site
        self.addCleanup(site.remove)
        rng = random.Random()
        sent = [0]   # the highest value sent: it may have been set even if no reply came
        floor = 0    # the least value the next start may come back with
        for round_no in range(20):
            server = Server(site)
            self.addCleanup(server.kill)
            said = server.read_until("mode\n")
            port = site.http_port
            if round_no == 0:
                create_pads(self, port)
                self.assertEqual(cvp(port, b"CVPCREATE", b"COUNT", b"0"), 0)
                wait_for(lambda: b"\nCOUNT=0\r\n" in kept_file(site), timeout=10, what="the first save")
            else:
                said = server.read_until(" read from C:\\VARS.")
                loaded = cvp_get(port, b"COUNT")
                self.assertIsNotNone(loaded, "round %d came back without the counter: %s" % (round_no, said))
                assert_pads(self, port)
                value = int(loaded)
                self.assertLessEqual(value, sent[0], "a value never set")
                self.assertGreaterEqual(value, floor, "round %d came back with %d, older than %d: %s"
                                        % (round_no, value, floor, said))
                sent[0] = value
            # What this start holds is in its file: no later start goes back before it.
            floor = sent[0]
            acked = []
            stop = threading.Event()

            def setter():
                while not stop.is_set():
                    n = sent[0] + 1
                    sent[0] = n
                    try:
                        code = cvp(port, b"CVPSET", b"COUNT", b"%d" % n)
                    except (OSError, IndexError, ValueError):
                        return
                    if code == 0:
                        acked.append((time.monotonic(), n))

            thread = threading.Thread(target=setter)
            thread.start()
            # Most kills come at once, any instant of a save included; every fourth after a few
            # seconds of sets, so that a value set long enough before it must come back.
            time.sleep(rng.uniform(2.5, 3.0) if round_no % 4 == 3 else rng.uniform(0.05, 1.0))
            killed_at = time.monotonic()
            server.proc.send_signal(signal.SIGKILL)
            server.proc.wait()
            stop.set()
            thread.join(timeout=15)
            self.assertFalse(thread.is_alive())
            server.proc.communicate()
            # A value set 2 s before the kill had time to reach the file (a save comes within
            # about a second of a change): the next start comes back with it or a later one.
            settled = [n for t, n in acked if t <= killed_at - 2.0]
            if settled:
                floor = max(floor, settled[-1])
        self.start(site)
        self.assertGreaterEqual(int(cvp_get(self.port, b"COUNT")), floor)

    def try_get(self, name):
        try:
            return cvp_get(self.port, name)
        except OSError:
            return None


if __name__ == "__main__":
    unittest.main()
