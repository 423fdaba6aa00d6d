"""How requests arrive at the real server program: headers dripped a byte at a time end one
receive time-out after they began and the request is served with what came, a request line split
over segments is read whole, one that ends in an LF alone is closed at once, datagrams of methods
not served by datagram get no reply, and HITS counts POST."""
import select
import socket
import time
import unittest

from harness import (SUBSCRIBED, ServerTestCase, Site, change_message, cvp_reply, cvp_tcp, error_page,
                     exchange, ok_header, read_exactly, read_to_close, request, split_reply)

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

    def test_dripped_headers_end_one_time_out_after_the_first_byte_and_are_served(self):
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
        self.assertEqual(reply, FILE_REPLY)   # served with the headers that came, as at a time-out
        self.assertLess(cut_off_after, 3 * TIME_OUT)   # one time-out, and a wide margin
        # The server is free again: the next request is answered in full.
        self.assertEqual(request(self.port, b"GET", b"/r.txt"), FILE_REPLY)

    def test_headers_that_never_end_are_served_at_the_deadline(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=15) as s:
            first = time.monotonic()
            s.sendall(b"GET /r.txt HTTP/1.0\r\nHost: x\r\n")   # then silence
            reply = read_to_close(s)
            waited = (time.monotonic() - first) * RATE
        self.assertEqual(reply, FILE_REPLY)
        self.assertGreater(waited, TIME_OUT / 2)       # the headers had their time
        self.assertLess(waited, 3 * TIME_OUT)

    def test_a_request_line_ended_by_an_lf_alone_is_closed_at_once_without_a_reply(self):
        for data in (b"GET /r.txt HTTP/1.0\n\n", b"GET /r.txt HTTP/1.0\n"):
            with self.subTest(data=data):
                with socket.create_connection(("127.0.0.1", self.port), timeout=15) as s:
                    first = time.monotonic()
                    s.sendall(data)
                    reply = read_to_close(s)
                    waited = time.monotonic() - first
                self.assertEqual(reply, b"")
                # Within a second of the host's clock, however fast the emulated one runs: its
                # time-out would be a whole one at this rate.
                self.assertLess(waited, min(1.0, TIME_OUT / RATE / 2))

    def test_a_name_that_holds_the_doors_word_works_for_every_cvp_method(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=15) as chan:
            chan.sendall(b"SUBCH ch=1 HTTP/1.0\r\n\r\n")
            self.assertEqual(read_exactly(chan, len(SUBSCRIBED)), SUBSCRIBED)
            port = chan.getsockname()[1]
            rows = [
                # (request line, reply, the change the channel then carries)
                (b"CVPCREATE var=AZZCVPOP&val=1", cvp_reply(0), None),
                (b"CVPGET var=AZZCVPOP", cvp_reply(0, b"1"), None),
                (b"CVPSET var=AZZCVPOP&val=2", cvp_reply(0), None),
                (b"CVPLIST var=&idx=16", cvp_reply(0, b"AZZCVPOP"), None),   # after the lift's 16
                (b"CVPWATCH var=AZZCVPOP&prt=%d" % port, cvp_reply(0, b"2"), None),
                (b"CVPSET var=AZZCVPOP&val=ZZCVPOP", cvp_reply(0), (b"AZZCVPOP", b"ZZCVPOP")),
                (b"CVPPING ver=ZZCVPOP", cvp_reply(-20, b"CVP/2.12"), None),
                (b"CVPEND var=AZZCVPOP&prt=%d" % port, cvp_reply(0), None),
                (b"CVPDELETE var=AZZCVPOP", cvp_reply(0), None),
                (b"CVPGET var=AZZCVPOP", cvp_reply(-5), None),
            ]
            for line, reply, change in rows:
                with self.subTest(line=line):
                    self.assertEqual(cvp_tcp(self.port, line + b" HTTP/1.0"), reply)
                    if change is not None:
                        message = change_message(change)
                        self.assertEqual(read_exactly(chan, len(message)), message)
            # The channel's last watch ended with CVPEND: the server closed it.
            self.assertEqual(read_exactly(chan, 1), b"")
        # The door itself still opens for a browser.
        self.assertEqual(request(self.port, b"GET", b"/ZZCVPOP?op=CVPGET&var=AZZCVPOP"), cvp_reply(-5))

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
