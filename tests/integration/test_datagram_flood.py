"""A server kept busy by datagrams on the real binary: the pass acts on what its idle wait saw
ready, so while datagrams keep the wait short a connection is still accepted, Esc still ends a
foreground server, a resident one still answers local programs, and the datagrams are still
answered."""
import socket
import threading
import unittest

from harness import ServerTestCase, cvp_reply, cvp_udp, request, wait_for
from test_local_programs import ResidentCase

PING = b"CVPPING ver=CVP/2.12 HTTP/1.0\r\n\r\n"
PING_REPLY = cvp_reply(0, b"CVP/2.12", udp=True)


class Flood:
    """Threads that send pings to the datagram port as fast as replies come back (some also
    without waiting), until stopped; `answered` counts the replies."""

    def __init__(self, port, senders=4):
        self.port, self.stop, self.answered = port, threading.Event(), 0
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self.run, args=(i % 2 == 0,)) for i in range(senders)]
        for t in self.threads:
            t.start()

    def run(self, burst):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.1", 0))
            s.settimeout(0.5)
            while not self.stop.is_set():
                for _ in range(4 if burst else 1):
                    s.sendto(PING, ("127.0.0.1", self.port))
                try:
                    while True:
                        reply, _ = s.recvfrom(4096)
                        if reply == PING_REPLY:
                            with self.lock:
                                self.answered += 1
                        s.settimeout(0.0 if burst else 0.5)
                except (socket.timeout, BlockingIOError):
                    s.settimeout(0.5)

    def count(self):
        with self.lock:
            return self.answered

    def end(self):
        self.stop.set()
        for t in self.threads:
            t.join(timeout=10)


class DatagramFloodTest(ServerTestCase, unittest.TestCase):
    def setUp(self):
        self.start()
        self.flood = Flood(self.udp_port)
        self.addCleanup(self.flood.end)
        wait_for(lambda: self.flood.count() > 200, what="datagrams answered")

    def test_connections_are_still_served_while_datagrams_flood(self):
        page = request(self.port, b"GET", b"/__CVPCFG.HTM")
        self.assertTrue(page.startswith(b"HTTP/1.0 200 OK\r\n"), page)
        for _ in range(20):
            self.assertEqual(request(self.port, b"GET", b"/__CVPCFG.HTM"), page)
        before = self.flood.count()
        wait_for(lambda: self.flood.count() > before + 100, what="datagrams answered after the pages")

    def test_esc_ends_the_server_while_datagrams_flood(self):
        self.server.press(b"\x1b")
        code, out, err = self.server.wait(timeout=20)
        self.assertEqual(code, 0, err[-2000:])


class ResidentDatagramFloodTest(ResidentCase):
    def test_local_programs_and_connections_are_served_while_datagrams_flood(self):
        self.resident()
        flood = Flood(self.site.udp_port)
        self.addCleanup(flood.end)
        wait_for(lambda: flood.count() > 200, what="datagrams answered")
        program = self.program()
        self.assertEqual(program.ask("create FLOODED 1"), "0")
        for value in range(2, 12):
            self.assertEqual(program.ask("set FLOODED %d" % value), "0")
            self.assertEqual(program.ask("get FLOODED"), "0 %d" % value)
            self.assertEqual(request(self.site.http_port, b"GET", b"/__CVPCFG.HTM")[:17],
                             b"HTTP/1.0 200 OK\r\n")
        # A datagram may be dropped by the host while the flood fills the port's queue, as any
        # datagram may: a client asks again, and one of three tries is answered.
        replies = [cvp_udp(self.site.udp_port, b"CVPGET var=FLOODED HTTP/1.0", timeout=3) for _ in range(3)]
        self.assertIn(cvp_reply(0, b"11", udp=True), replies)
        before = flood.count()
        wait_for(lambda: flood.count() > before + 100, what="datagrams answered after the calls")


if __name__ == "__main__":
    unittest.main()
