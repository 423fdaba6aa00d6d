"""Subscribers of the real server program that cannot hold it or its channel table: one that never
reads is dropped instead of waited for, ones that leave with bytes unread give their channels up,
and datagram channels that watch nothing are freed after twelve seconds (on a fast clock)."""
import socket
import threading
import time
import unittest

from harness import SUBSCRIBED, cvp_reply, cvp_result, cvp_tcp, cvp_udp, read_exactly
from test_watch import READ_LIMIT, WatchTest

SUBCH = b"SUBCH ch=1 HTTP/1.0\r\n"
ATTACK_LIMIT = 120.0   # seconds; the sets needed depend on how much the host buffers


class SubscriberLimitsTest(WatchTest, unittest.TestCase):
    def test_a_subscriber_that_never_reads_is_dropped_and_the_server_goes_on(self):
        self.start(self.site_with_page())
        self.assertEqual(self.cvp(b"CVPCREATE var=W&val=start"), cvp_reply(0))
        chan = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(chan.close)
        chan.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        chan.settimeout(READ_LIMIT)
        chan.connect(("127.0.0.1", self.port))
        chan.sendall(SUBCH + b"\r\n")
        self.assertEqual(read_exactly(chan, len(SUBSCRIBED)), SUBSCRIBED)
        self.assertEqual(self.cvp(b"CVPWATCH var=W&prt=%d" % chan.getsockname()[1]),
                         cvp_reply(0, b"start"))

        # A probe client asks all through the attack; each question must be answered.
        start = time.monotonic()
        stop = threading.Event()
        probes = []   # (asked, answered or None)

        def probe():
            while not stop.is_set() and len(probes) < 10000:
                asked = time.monotonic()
                try:
                    reply = cvp_tcp(self.port, b"CVPPING ver=CVP/2.12 HTTP/1.0")
                except OSError:
                    reply = None
                answered = time.monotonic() if reply == cvp_reply(0, b"CVP/2.12") else None
                probes.append((asked, answered))
                if answered is None:
                    return
                stop.wait(0.2)

        prober = threading.Thread(target=probe)
        prober.start()
        try:
            # Every set is one change message to a subscriber that takes none of them.
            setter = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.addCleanup(setter.close)
            setter.settimeout(READ_LIMIT)
            line = b"CVPSET var=W&val=" + b"v" * 120 + b" HTTP/1.0\r\n\r\n"
            for sets in range(1, 400000):
                setter.sendto(line, ("127.0.0.1", self.udp_port))
                self.assertEqual(setter.recv(4096), cvp_reply(0, udp=True), "set %d" % sets)
                if sets % 500 == 0 and self.num_watch() == 0:
                    break
                self.assertLess(time.monotonic() - start, ATTACK_LIMIT, "the channel stayed")
        finally:
            stop.set()
            prober.join(READ_LIMIT + 5)
        self.assertEqual(self.num_watch(), 0)
        self.assertTrue(probes)
        self.assertLess(probes[0][1] - start, 15.0)
        for asked, answered in probes:
            self.assertIsNotNone(answered, "a probe asked %.1f s into the attack" % (asked - start))
            self.assertLess(answered - asked, 15.0)
        # The channel's watch went with it: nothing holds the variable busy.
        self.assertEqual(self.set(b"W", b"after"), 0)
        self.assertEqual(self.set(b"W", b"again"), 0)

    def test_subscribers_that_leave_with_bytes_unread_give_their_channels_up(self):
        self.start()
        for _ in range(4):
            chan = socket.create_connection(("127.0.0.1", self.port), timeout=READ_LIMIT)
            chan.sendall(SUBCH)   # the request line alone first: the channel is open at once
            self.assertEqual(read_exactly(chan, len(SUBSCRIBED)), SUBSCRIBED)
            chan.sendall(b"Host: 127.0.0.1\r\nAccept: */*\r\n\r\n")   # the rest of its header
            chan.close()
        self.stream_channel()   # the subscription header, not -21

    def test_datagram_channels_that_watch_nothing_are_freed_after_twelve_seconds(self):
        self.start(env={"OZNI_CLOCK_RATE": "10"})
        clients = []
        for _ in range(16):
            client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.addCleanup(client.close)
            client.bind(("127.0.0.1", 0))
            client.settimeout(READ_LIMIT)
            client.sendto(SUBCH + b"\r\n", ("127.0.0.1", self.udp_port))
            self.assertEqual(client.recv(4096), SUBSCRIBED)
            clients.append(client)
        self.assertEqual(cvp_udp(self.udp_port, SUBCH.rstrip()), cvp_reply(-21, udp=True))
        # Twelve emulated seconds are 1.2 s here; 15 s is the bound of the whole wait.
        start = time.monotonic()
        for _ in range(300):
            reply = cvp_udp(self.udp_port, SUBCH.rstrip())
            if reply == SUBSCRIBED:
                break
            self.assertEqual(cvp_result(reply)[0], -21)
            self.assertLess(time.monotonic() - start, 15.0, "the channels were never freed")
            time.sleep(0.05)
        self.assertEqual(reply, SUBSCRIBED)


if __name__ == "__main__":
    unittest.main()
