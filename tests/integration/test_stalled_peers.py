"""Peers that would hold the real server program: a client that never reads its reply,
connections that stay silent, and a second program on the CVP port. During each attack a probe
client is answered within a bounded time, and at once after it."""
import socket
import time
import unittest

from harness import Server, ServerTestCase, Site, ok_header, read_to_close, request, split_reply

# Ten times the clock: the 10-second limits pass in about one second.
RATE = 10
PROBE = b"/__CVPCFG.HTM"
ATTACK_BOUND = 15.0       # seconds from an attack's start to the probe's answer
AFTER_BOUND = 5.0         # seconds for a probe once the attack is over
BIG = 20 * 1024 * 1024    # more than the host's buffers of one connection hold
SMALL_WINDOW = 4096


def big_bytes():
    # A pattern whose period (251) divides no buffer size: a lost or repeated piece shows.
    return bytes(range(251)) * (BIG // 251) + bytes(BIG % 251)


class StalledPeersTest(ServerTestCase, unittest.TestCase):
    def setUp(self):
        site = Site()
        site.write("WEBFILES/big.zip", big_bytes(), mode="wb")
        self.start(site=site, env={"OZNI_CLOCK_RATE": str(RATE)})
        self.page = request(self.port, b"GET", PROBE)
        self.assertTrue(self.page.startswith(ok_header(b"text/html")), self.page)

    def probe(self, started, bound):
        """A probe request; it must be answered in full within `bound` seconds of `started`."""
        self.assertEqual(request(self.port, b"GET", PROBE, timeout=bound + 5), self.page)
        self.assertLess(time.monotonic() - started, bound)

    def reader(self, window=SMALL_WINDOW):
        s = socket.socket()
        self.addCleanup(s.close)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, window)
        s.settimeout(30)
        s.connect(("127.0.0.1", self.port))
        s.sendall(b"GET /big.zip HTTP/1.0\r\n\r\n")
        return s

    def test_a_client_that_never_reads_its_reply_is_dropped_after_the_send_limit(self):
        started = time.monotonic()
        attacker = self.reader()
        time.sleep(0.2)              # the server is sending to the attacker now
        self.probe(started, ATTACK_BOUND)
        self.probe(time.monotonic(), AFTER_BOUND)
        # The attacker's connection was reset: it holds part of the reply at most.
        self.assertLess(len(read_to_close(attacker)), BIG)

    def test_a_silent_connection_is_closed_after_the_receive_limit(self):
        idle = socket.create_connection(("127.0.0.1", self.port), timeout=ATTACK_BOUND)
        self.addCleanup(idle.close)
        self.probe(time.monotonic(), AFTER_BOUND)
        # Ten seconds on the server's clock: the connection ends without a byte.
        self.assertEqual(idle.recv(100), b"")

    def test_a_slow_reader_that_keeps_reading_gets_the_whole_file(self):
        # Pauses of 1.5 seconds on the server's clock, after every MiB: many more than ten
        # seconds in all, but never ten without a byte taken, however a loaded machine
        # stretches a pause.
        s = self.reader(window=1 << 16)
        reply = bytearray()
        next_pause = 1 << 20
        for _ in range(100000):
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            reply += chunk
            if len(reply) >= next_pause:
                next_pause += 1 << 20
                time.sleep(0.15)
        head, body = split_reply(bytes(reply))
        self.assertEqual(head, ok_header(b"application/octet-stream", BIG))
        self.assertEqual(body, big_bytes())


class SilentPeersTest(ServerTestCase, unittest.TestCase):
    # The real clock: were a silent connection to hold the server for its receive limit, a few
    # of them would keep the probe waiting far beyond the bound.
    def setUp(self):
        self.start()
        self.page = request(self.port, b"GET", PROBE)

    def probe(self, started, bound):
        self.assertEqual(request(self.port, b"GET", PROBE, timeout=bound + 5), self.page)
        self.assertLess(time.monotonic() - started, bound)

    def silent(self, count):
        """`count` connections that never send a byte, their connects not waited for."""
        opened = []
        for _ in range(count):
            s = socket.socket()
            self.addCleanup(s.close)
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", self.port))
            opened.append(s)
        return opened

    def test_idle_connections_hold_nobody(self):
        started = time.monotonic()
        self.silent(5)               # as a browser's speculative connections
        time.sleep(0.2)              # the server has seen them
        self.probe(started, ATTACK_BOUND)
        self.probe(time.monotonic(), AFTER_BOUND)

    def test_more_silent_connections_than_the_backlog_never_starve_a_probe(self):
        started = time.monotonic()
        crowd = self.silent(300)     # beyond what the server keeps and the host queues
        time.sleep(0.2)
        self.probe(started, ATTACK_BOUND)
        for s in crowd:
            s.close()
        self.probe(time.monotonic(), AFTER_BOUND)

    def test_a_connection_that_sends_only_its_fin_is_closed_without_a_reply(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=ATTACK_BOUND) as s:
            s.shutdown(socket.SHUT_WR)
            self.assertEqual(read_to_close(s), b"")
        self.probe(time.monotonic(), AFTER_BOUND)


class PortTest(ServerTestCase, unittest.TestCase):
    def test_a_second_server_cannot_take_the_datagram_port(self):
        self.start()
        second_site = Site(udp_port=self.udp_port)
        self.addCleanup(second_site.remove)
        second = Server(second_site)
        self.addCleanup(second.kill)
        code, out, _ = second.wait()
        self.assertEqual(code, 1)
        self.assertIn("Can't bind CVP socket\nError: ozniweb not installed\n", out)
        self.assertNotIn("Running in", out)
        # The first server still has its port and answers.
        head, _ = split_reply(request(self.port, b"GET", b"/"))
        self.assertEqual(head, ok_header(b"text/html"))


if __name__ == "__main__":
    unittest.main()
