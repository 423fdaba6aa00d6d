"""Abuse of the real server program on loopback, bounded in count and time: silent and half-sent
requests, a burst of empty connections, garbage datagrams and garbage requests. After each the
server still answers a GET and a CVPPING and the variable store holds only what it should."""
import random
import socket
import struct
import time
import unittest

from harness import (ACCESS_DENIED, LIFT_NAMES, LIFT_VARIABLES, PAGE_501, ServerTestCase, cvp_get,
                     cvp_list, cvp_reply, cvp_tcp, cvp_udp, error_page, lenient_exchange,
                     ok_header, request, split_reply)

MORNING = "2024-03-04T08:00:00"
NOT_FOUND = error_page(b"404 not found")
END = b" HTTP/1.0\r\n\r\n"
PING = b"CVPPING ver=CVP/2.12 HTTP/1.0\r\n\r\n"
PING_REPLY_UDP = cvp_reply(0, b"CVP/2.12", udp=True)
MARKER = b"CVPGET var=CVP_INP4 HTTP/1.0\r\n\r\n"     # a request no garbage row answers alike
MARKER_REPLY = cvp_reply(0, b"OFF", udp=True)


def random_bytes(rnd, n):
    return bytes(rnd.randrange(256) for _ in range(n))


class RobustnessTest(ServerTestCase, unittest.TestCase):
    def setUp(self):
        # Ten times the clock: the 10-second receive limit passes in about one second.
        self.start(env={"OZNI_CLOCK_RATE": "10", "OZNI_CLOCK_START": MORNING})

    def assert_intact(self, made=()):
        """The server answers a page, the port page and pings, and the store holds the lift's
        variables with their values and the names the test made, nothing else."""
        head, body = split_reply(request(self.port, b"GET", b"/"))
        self.assertEqual(head, ok_header(b"text/html"))
        self.assertIn(b"<H1>Ozni Brantor + Email 2.1 build 0912</H1>", body)
        self.assertTrue(body.endswith(b"</HTML>\n"))
        self.assertEqual(request(self.port, b"GET", b"/__CVPCFG.HTM"),
                         ok_header(b"text/html") +
                         b"cvp_port_tcp %d\ncvp_port_udp %d\n" % (self.port, self.udp_port))
        self.assertEqual(cvp_tcp(self.port, PING.rstrip()), cvp_reply(0, b"CVP/2.12"))
        self.assertEqual(cvp_udp(self.udp_port, PING.rstrip()), PING_REPLY_UDP)
        self.assertEqual(sorted(cvp_list(self.port)), sorted(LIFT_NAMES + list(made)))
        for name, value in LIFT_VARIABLES:
            self.assertEqual(cvp_get(self.port, name.encode()), value.encode(), name)

    def test_silent_and_half_sent_requests_hold_the_server_only_until_the_receive_limit(self):
        page = request(self.port, b"GET", b"/__CVPCFG.HTM")
        cases = [
            # (what the client sends before it falls silent, what it receives in the end, why)
            (b"", b"", "connects and sends nothing"),
            (b"GET /__CVPCFG.HT", b"", "a request line without its end"),
            (b"GET /__CVPCFG.HTM HTTP/1.0\r\nHost: x\r\n", page,
             "headers without the empty line: they end at the limit and the page goes out"),
        ]
        for sent, final, why in cases:
            with self.subTest(why=why):
                silent = socket.create_connection(("127.0.0.1", self.port), timeout=30)
                self.addCleanup(silent.close)
                silent.sendall(sent)
                time.sleep(0.1)          # let the server take the silent connection first
                # The next client waits for the limit, then is served in full.
                self.assertEqual(request(self.port, b"GET", b"/__CVPCFG.HTM", timeout=60), page)
                reply = b""
                while True:
                    chunk = silent.recv(4096)
                    if not chunk:
                        break
                    reply += chunk
                self.assertEqual(reply, final)
        self.assert_intact()

    def test_a_burst_of_connections_without_data(self):
        rnd = random.Random(200)
        # Batches of ten stay within the host's listen queue, so no SYN waits for a retransmission.
        for _ in range(20):
            batch = [socket.create_connection(("127.0.0.1", self.port), timeout=10)
                     for _ in range(10)]
            for s in batch:
                if rnd.random() < 0.3:   # some leave with a reset instead of a close
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                s.close()
        self.assert_intact()

    def test_garbage_datagrams(self):
        rnd = random.Random(1000)
        long_name = b"N" * 40
        structured = [
            # (datagram, reply or None when any reply will do, why)
            (b"CVPSET var=X HTTP/1.0\r\n", cvp_reply(-19, udp=True), "no '&'"),
            (b"CVPCREATE var=" + long_name + b"&val=1 HTTP/1.0\r\n", cvp_reply(-14, udp=True),
             "a name of 40 characters"),
            (b"CVPCREATE var=G1&val=" + b"v" * 900 + b" HTTP/1.0\r\n", cvp_reply(0, udp=True),
             "a value cut to 128 characters"),
            (b"CVPGET var=G1 HTTP/1.0\r\n", cvp_reply(-7, udp=True), "too long to read back"),
            (b"CVPGET var=" + b"n" * 900 + b" HTTP/1.0\r\n", cvp_reply(-5, udp=True),
             "a name of 900 characters"),
            (b"CVPDELETE var=" + b"n" * 1100 + b" HTTP/1.0\r\n", b"",
             "no line end within 1024 bytes"),
            (PING + b"x" * 3000, PING_REPLY_UDP, "longer than a datagram is read"),
            (b"CVPPING ver=CVP/2.12", b"", "no CR"),
            (b"CVPACK x HTTP/1.0\r\nCVPWATCH POS 1\r\n", b"", "an acknowledgement from no channel"),
            (b"CVPLIST var=&idx=99999 HTTP/1.0\r\n", None, "an index beyond 16 bits"),
            (b"CVPSET\r\n", None, "no target at all"),
            (b"CVPGET \r\n", None, "an empty target"),
            (b"CVPSET v&\r\n", None, "a target shorter than its four skipped characters"),
            (b"GET /index.htm HTTP/1.0\r\n", ok_header(b"text/html"),
             "the header only, as a datagram"),
            (b"GET /x?y HTTP/1.0\r\n", b"", "datagrams never reach the CGI registry"),
            # An error page would be many times the datagram's size, towards a sender that may
            # be forged: a datagram that fails gets no reply.
            (b"GET x\r", b"", "six bytes would draw a 106-byte page"),
            (b"GET /nosuch.htm HTTP/1.0\r\n", b"", "a missing file"),
            (b"HEAD /nosuch.htm HTTP/1.0\r\n", b"", "a missing file by HEAD"),
            (b"GET /__CVPEVENTS?var=POS HTTP/1.0\r\n", b"", "an event stream needs a connection"),
            (b"GET /../x HTTP/1.0\r\n", b"", "a path leaving the web root"),
            (b"", b"", "an empty datagram"),
        ]
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.1", 0))
            s.settimeout(10)
            for data, expected, why in structured:
                with self.subTest(why=why):
                    replies = self.served(s, [data])
                    if expected is not None:
                        self.assertEqual(replies, [expected] if expected else [])
            count = len(structured)
            while count < 1000:
                batch = [random_bytes(rnd, rnd.randrange(1, 1500)) for _ in range(20)]
                count += len(batch)
                for reply in self.served(s, batch):   # random bytes draw the 501 page at most
                    self.assertEqual(reply, PAGE_501)
        self.assert_intact(made=["G1"])

    def served(self, s, datagrams):
        """Sends the datagrams and a marker request behind them; returns, in order, the replies
        that came before the marker's (the server serves datagrams one at a time, in order)."""
        for data in datagrams:
            s.sendto(data, ("127.0.0.1", self.udp_port))
        s.sendto(MARKER, ("127.0.0.1", self.udp_port))
        replies = []
        for _ in range(len(datagrams) + 1):
            reply = s.recv(4096)
            if reply == MARKER_REPLY:
                return replies
            replies.append(reply)
        self.fail("no reply to the marker behind %d datagrams" % len(datagrams))

    def test_garbage_requests(self):
        rnd = random.Random(200)
        page = request(self.port, b"GET", b"/__CVPCFG.HTM")
        headers = b"".join(b"X-Header-%d: %s\r\n" % (i, b"h" * rnd.randrange(300))
                           for i in range(60))

        structured = [
            # (request, reply or None when any reply will do, why)
            (b"GET /" + b"a" * 2000 + END, b"", "a line longer than the first receive"),
            (b"GET /" + b"p" * 8192 + END, b"", "an 8 KB path"),
            (b"GET /" + b"b" * 300 + END, NOT_FOUND, "a path cut to 255 characters"),
            (b"GET /__CVPCFG.HTM HTTP/1.0\r\nX-Big: " + b"h" * 20000 + b"\r\n" + headers + b"\r\n",
             page, "20 KB of headers"),
            (b"GET /cgi-bin/rcc HTTP/1.0\r\nAuthorization: Basic " + b"A" * 500 + b"\r\n\r\n",
             ACCESS_DENIED, "a token longer than its field"),
            (b"GET /__CVPCFG.HTM HTTP/1.0\r\nContent-Length: 99999999999999999999\r\n\r\n", page,
             "a length beyond 32 bits"),
            (b"GET /__CVPCFG.HTM HTTP/1.0\r\n\r\nGET / HTTP/1.0\r\n\r\n", page,
             "one request per connection"),
            (b"CVPSET var=X HTTP/1.0\r\n\r\n", cvp_reply(-19), "no '&'"),
            (b"CVPCREATE var=X HTTP/1.0\r\n\r\n", cvp_reply(-19), "no '&'"),
            (b"CVPLIST var= HTTP/1.0\r\n\r\n", cvp_reply(-19), "no '&'"),
            (b"CVPWATCH var=X HTTP/1.0\r\n\r\n", cvp_reply(-19), "no '&'"),
            (b"CVPEND var=X HTTP/1.0\r\n\r\n", cvp_reply(-19), "no '&'"),
            (b"CVPCREATE var=" + b"N" * 40 + b"&val=1" + END, cvp_reply(-14), "a long name"),
            (b"CVPCREATE var=" + b"N" * 240 + b"&val=1" + END, cvp_reply(-14), "a longer one"),
            (b"CVPGET var=" + b"N" * 240 + END, cvp_reply(-5), "a long name"),
            (b"CVPSET var=" + b"N" * 200 + b"&val=1" + END, cvp_reply(-5), "a long name"),
            (b"CVPDELETE var=" + b"N" * 240 + END, cvp_reply(-5), "a long name"),
            (b"CVPWATCH var=" + b"N" * 100 + b"&prt=1" + END, cvp_reply(-5), "a long name"),
            (b"CVPCREATE var=R1&val=" + b"v" * 230 + END, cvp_reply(0), "a long value"),
            (b"CVPSET var=R1&val=" + b"%" * 230 + END, cvp_reply(0), "'%' without digits"),
            (b"CVPSET var=R1&val=v%4" + END, cvp_reply(0), "'%' and one digit"),
            (b"CVPSET var=R1&val=%" + END, cvp_reply(0), "'%' at the end"),
            (b"CVPGET x\r\n\r\n", None, "a line shorter than its version"),
            (b"GET\r\n\r\n", None, "a method and nothing else"),
            (b"HEAD /\r\n\r\n", None, "no version"),
            (b"GET /index.htm\x00 HTTP/1.0\r\n\r\n", None, "a NUL in the line"),
            (b"\r\n\r\n", PAGE_501, "an empty line"),
            (b"get / HTTP/1.0\r\n\r\n", PAGE_501, "a lower-case method"),
            (b"GET /index.htm HTTP/1.0\r\nHost: x\r\n", None, "headers cut off by a half close"),
        ]
        requests = list(structured)
        while len(requests) < 200:
            data = random_bytes(rnd, rnd.randrange(1, 1024))
            requests.append((data, "random", "random bytes"))
        for data, expected, why in requests:
            with self.subTest(why=why, data=data[:40]):
                reply = lenient_exchange(self.port, data, timeout=30,
                                         half_close=why.endswith("half close"))
                if expected == "random":
                    self.assertIn(reply, (b"", PAGE_501))
                elif expected is not None:
                    self.assertEqual(reply, expected)
        self.assert_intact(made=["R1"])


if __name__ == "__main__":
    unittest.main()
