"""How requests arrive at the real server program: a request line and headers dripped a byte at
a time are cut off one receive time-out after they began, a request line split over segments is
read whole, datagrams of methods not served by datagram get no reply, and HITS counts POST."""
import select
import socket
import time
import unittest

from harness import (ServerTestCase, Site, cvp_reply, error_page, exchange, ok_header, read_to_close,
                     request, split_reply)

MORNING = "2024-03-04T08:00:00"
RATE = 10            # the emulated clock runs ten times faster than the host's
TIME_OUT = 10.0      # the receive time-out, in emulated seconds
FILE = b"12345"
FILE_REPLY = ok_header(b"text/plain", len(FILE)) + FILE


def send_in_segments(port, data, cuts, gap=0.1):
    """Sends `data` cut at the given offsets, with `gap` host seconds between the pieces (long
    enough for the server to have read each piece alone, and an emulated second each, far short
    of the time-out even when a loaded machine stretches them); the reply."""
    with socket.create_connection(("127.0.0.1", port), timeout=15) as s:
        start = 0
        for cut in list(cuts) + [len(data)]:
            s.sendall(data[start:cut])
            start = cut
            if cut < len(data):
                time.sleep(gap)
        return read_to_close(s)


class RequestLimitsTest(ServerTestCase, unittest.TestCase):
    def setUp(self):
        site = Site()
        site.write("WEBFILES/r.txt", FILE.decode())
        site.write("WEBFILES/hits.htm", '<!--#svar="HITS" -->')
        self.start(site, env={"OZNI_CLOCK_RATE": str(RATE), "OZNI_CLOCK_START": MORNING})

    def test_a_dripping_client_is_cut_off_one_time_out_after_its_first_byte(self):
        second = 1.0 / RATE
        cut_off_after = None
        reply = b""
        with socket.create_connection(("127.0.0.1", self.port), timeout=15) as s:
            first = time.monotonic()
            s.sendall(b"GET /r.txt HTTP/1.0\r\n")
            # Then a header, one byte an emulated second, for at most ten time-outs: each byte
            # comes well within a receive's time-out, and the headers never end.
            for byte in b"X-Drip: " + b"d" * int(10 * TIME_OUT):
                try:
                    s.sendall(bytes([byte]))
                    ready, _, _ = select.select([s], [], [], second)
                    chunk = s.recv(4096) if ready else None
                except (BrokenPipeError, ConnectionResetError):
                    chunk = b""
                if chunk == b"":
                    cut_off_after = (time.monotonic() - first) * RATE
                    break
                reply += chunk or b""
        self.assertIsNotNone(cut_off_after, "the dripping client held the server throughout")
        self.assertEqual(reply, b"")   # a request that ran out of time gets no reply
        self.assertLess(cut_off_after, 3 * TIME_OUT)   # one time-out, and a wide margin
        # The server is free again: the next request is answered in full.
        self.assertEqual(request(self.port, b"GET", b"/r.txt"), FILE_REPLY)

    def test_a_request_line_split_over_segments_is_answered_as_a_whole_one(self):
        get = b"GET /r.txt HTTP/1.0\r\n\r\n"
        ping = b"CVPPING ver=CVP/2.12 HTTP/1.0\r\n\r\n"
        rows = [
            # (request, offsets of the cuts, why)
            (get, [len(b"GET /r.txt HT")], "the cut inside the version"),
            (get, [len(b"GE"), len(b"GET /r.txt HTTP")], "three pieces, the first inside the method"),
            (get, [len(b"GET /r.txt HTTP/1.0\r")], "the CR alone ends the first piece"),
            (b"GET /r.txt HTTP/1.0\r\nHost: x\r\n\r\n", [len(b"GET /r.txt HTTP/1.0\r\nHo")],
             "the cut inside a header"),
            (ping, [len(b"CVPPING ver=CVP/")], "a CVP method"),
        ]
        for data, cuts, why in rows:
            with self.subTest(why=why):
                self.assertEqual(send_in_segments(self.port, data, cuts), exchange(self.port, data))

    def test_datagrams_of_methods_not_served_by_datagram_get_no_reply(self):
        marker = b"CVPPING ver=CVP/0.00 HTTP/1.0\r\n\r\n"
        marker_reply = cvp_reply(-20, b"CVP/2.12", udp=True)
        rows = [
            # (datagram, the replies it gets, why)
            (b"X\r\n", [], "three bytes would draw a page forty times their size"),
            (b"FETCH / HTTP/1.0\r\n\r\n", [], "a method the server does not know"),
            (b"get /r.txt HTTP/1.0\r\n\r\n", [], "a method in lower case is none"),
            (b"POST /form HTTP/1.0\r\n\r\n", [], "a POST needs a connection for its body"),
            (b"GET /r.txt HTTP/1.0\r\n\r\n", [ok_header(b"text/plain", len(FILE))],
             "a GET gets its header, as ever"),
            (b"CVPPING ver=CVP/2.12 HTTP/1.0\r\n\r\n", [cvp_reply(0, b"CVP/2.12", udp=True)],
             "a CVP request is answered, as ever"),
        ]
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.1", 0))
            s.settimeout(10)
            for data, expected, why in rows:
                with self.subTest(why=why):
                    # The server serves datagrams one at a time, in order: what comes before the
                    # marker's reply is this datagram's.
                    s.sendto(data, ("127.0.0.1", self.udp_port))
                    s.sendto(marker, ("127.0.0.1", self.udp_port))
                    replies = []
                    for _ in range(3):
                        reply = s.recv(4096)
                        if reply == marker_reply:
                            break
                        replies.append(reply)
                    self.assertEqual(replies, expected)

    def test_hits_count_every_post(self):
        def hits():
            return int(split_reply(request(self.port, b"GET", b"/hits.htm"))[1])

        before = hits()
        post = b"POST /form HTTP/1.0\r\nContent-Length: 3\r\n\r\na=b"   # not a form: refused
        self.assertEqual(exchange(self.port, post), error_page(b"400 Request not understood"))
        self.assertEqual(exchange(self.port, post), error_page(b"400 Request not understood"))
        self.assertEqual(hits(), before + 1 + 2)   # the GET that showed `before`, and the two POSTs


if __name__ == "__main__":
    unittest.main()
