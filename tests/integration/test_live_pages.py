"""Event streams of the real server program from raw sockets: the exact bytes of the header and
the events while the lift makes a trip (on a fast clock), the keep-alive line, sets that are never
held busy, a watched variable deleted and created again, a stream of every variable, the refusals
of full tables, and access control on the events path."""
import socket
import unittest

from harness import (ACCESS_DENIED, SERVER_LINE, SUBSCRIBED, ServerTestCase, Site, cvp_get, cvp_list, cvp_reply,
                     cvp_tcp, cvp_udp, exchange, read_exactly, request, split_reply, wait_for)
from test_watch import READ_LIMIT

STREAM_HEADER = (b"HTTP/1.0 200 OK\r\n" + SERVER_LINE +
                 b"\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n\r\n")
TOKEN = b"dXNlcjpwdw=="   # user:pw


def change(event_id, name, value):
    return b"event: change\nid: %d\ndata: %s=%s\n\n" % (event_id, name, value)


def missing(event_id, name):
    return b"event: missing\nid: %d\ndata: %s\n\n" % (event_id, name)


def listed(event_id, count):
    return b"event: listed\nid: %d\ndata: %d\n\n" % (event_id, count)


def refused(code):
    return b"event: refused\ndata: %d\n\n" % code


def events_request(query, headers=b""):
    return b"GET /__CVPEVENTS" + query + b" HTTP/1.0\r\nAccept: text/event-stream\r\n" + headers + b"\r\n"


class LivePagesTest(ServerTestCase, unittest.TestCase):
    def site_with_page(self, pwd_line=None):
        site = Site()
        site.write("WEBFILES/watch.htm", "<!--#svar=\"NUMWATCH\" -->")
        if pwd_line:
            site.write("pwd", site.read("pwd") + pwd_line + "\n")
        return site

    def num_watch(self):
        return int(split_reply(request(self.port, b"GET", b"/watch.htm"))[1])

    def stream(self, query, first):
        """An open stream whose header and first events are read and checked."""
        chan = socket.create_connection(("127.0.0.1", self.port), timeout=READ_LIMIT)
        self.addCleanup(chan.close)
        chan.sendall(events_request(query))
        self.assertEqual(read_exactly(chan, len(STREAM_HEADER + first)), STREAM_HEADER + first)
        return chan

    def test_a_trip_arrives_event_by_event_and_the_stream_ends_with_the_page(self):
        self.start(self.site_with_page(), env={"OZNI_CLOCK_RATE": "10"})
        chan = self.stream(b"?var=MOTORUP&var=FLOOR1&var=POS&var=NOSUCH",
                           change(1, b"MOTORUP", b"OFF") + change(2, b"FLOOR1", b"ON") +
                           change(3, b"POS", b"0") + missing(4, b"NOSUCH"))
        self.assertEqual(self.num_watch(), 3)
        self.assertEqual(cvp_tcp(self.port, b"CVPSET var=CALL3&val=ON HTTP/1.0"), cvp_reply(0))
        # The step that starts the motor sets two watched variables: two events of one pass, in
        # the order of the watches. Then one step per position; the last stops the motor.
        expected = change(5, b"MOTORUP", b"ON") + change(6, b"FLOOR1", b"OFF")
        for i, pos in enumerate(range(2, 20, 2)):
            expected += change(7 + i, b"POS", b"%d" % pos)
        expected += change(16, b"MOTORUP", b"OFF") + change(17, b"POS", b"20")
        self.assertEqual(read_exactly(chan, len(expected)), expected)
        # Fifteen silent seconds (1.5 s here) bring a comment line.
        self.assertEqual(read_exactly(chan, 13), b": keep-alive\n")
        # The page goes: its channel and watches are freed.
        chan.close()
        wait_for(lambda: self.num_watch() == 0, timeout=15, what="the stream's watches to go")

    def test_sets_of_a_watched_variable_are_never_refused_busy(self):
        self.start()
        self.assertEqual(cvp_tcp(self.port, b"CVPCREATE var=W&val=0 HTTP/1.0"), cvp_reply(0))
        chan = self.stream(b"?var=W", change(1, b"W", b"0"))
        expected = b""
        for i in range(1, 41):
            self.assertEqual(cvp_udp(self.udp_port, b"CVPSET var=W&val=%d HTTP/1.0" % i),
                             cvp_reply(0, udp=True), "set %d" % i)
            expected += change(1 + i, b"W", b"%d" % i)
        self.assertEqual(read_exactly(chan, len(expected)), expected)

    def test_a_watched_variable_goes_and_comes_back_and_a_stream_of_every_variable_follows_it_all(self):
        self.start(self.site_with_page())
        self.assertEqual(cvp_tcp(self.port, b"CVPCREATE var=V&val=1 HTTP/1.0"), cvp_reply(0))
        named = self.stream(b"?var=V", change(1, b"V", b"1"))
        everything = self.stream(b"?var=*", self.listing())
        self.assertEqual(self.num_watch(), 1)   # the stream of every variable holds no watch
        next_id = len(cvp_list(self.port)) + 2
        steps = [
            # (request, what the named stream gets, what the stream of every variable gets)
            (b"CVPCREATE var=FRESH&val=x", b"", change(next_id, b"FRESH", b"x")),
            (b"CVPSET var=V&val=2", change(2, b"V", b"2"), change(next_id + 1, b"V", b"2")),
            (b"CVPDELETE var=V", missing(3, b"V"), missing(next_id + 2, b"V")),
            (b"CVPCREATE var=V&val=3", change(4, b"V", b"3"), change(next_id + 3, b"V", b"3")),
            (b"CVPDELETE var=FRESH", b"", missing(next_id + 4, b"FRESH")),
        ]
        for line, on_named, on_everything in steps:
            with self.subTest(request=line):
                self.assertEqual(cvp_tcp(self.port, line + b" HTTP/1.0"), cvp_reply(0))
                self.assertEqual(read_exactly(everything, len(on_everything)), on_everything)
                if on_named:
                    self.assertEqual(read_exactly(named, len(on_named)), on_named)
        # The two are two of the four stream channels: two more fit, a fifth is refused.
        self.stream(b"?var=POS", change(1, b"POS", b"0"))
        self.stream(b"?var=*", self.listing())
        self.assertEqual(exchange(self.port, events_request(b"?var=*")), STREAM_HEADER + refused(-21))

    def listing(self):
        """The first events of a stream of every variable: each current value in store order (as
        CVPLIST walks it), then their number."""
        names = [n.encode("latin-1") for n in cvp_list(self.port)]
        events = b"".join(change(i + 1, n, cvp_get(self.port, n)) for i, n in enumerate(names))
        return events + listed(len(names) + 1, len(names))

    def test_full_channel_tables_refuse_the_stream_and_close(self):
        self.start(self.site_with_page())
        # Pages' streams count among the four stream channels.
        streams = [self.stream(b"?var=POS", change(1, b"POS", b"0")) for _ in range(4)]
        self.assertEqual(exchange(self.port, events_request(b"?var=POS")), STREAM_HEADER + refused(-21))
        self.assertEqual(cvp_tcp(self.port, b"SUBCH ch=1 HTTP/1.0"), cvp_reply(-21))
        streams.pop().close()
        wait_for(lambda: self.num_watch() == 3, timeout=15, what="the closed stream to go")
        # Three streams and thirteen datagram channels are sixteen: the seventeenth is refused.
        for _ in range(13):
            chan = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.addCleanup(chan.close)
            chan.bind(("127.0.0.1", 0))
            chan.settimeout(READ_LIMIT)
            chan.sendto(b"SUBCH ch=1 HTTP/1.0\r\n\r\n", ("127.0.0.1", self.udp_port))
            self.assertEqual(chan.recv(4096), SUBSCRIBED)
        self.assertEqual(exchange(self.port, events_request(b"?var=POS")), STREAM_HEADER + refused(-21))
        self.assertEqual(self.num_watch(), 3)

    def test_a_protected_events_path_asks_for_credentials(self):
        self.start(self.site_with_page("accesscontrol = /__cvpevents;live;" + TOKEN.decode()))
        cases = [
            # (request path, why)
            (b"/__CVPEVENTS?var=POS", "the prefix is compared without regard to case"),
            (b"//__CVPEVENTS?var=POS", "the path is checked as the file system would resolve it"),
        ]
        for path, why in cases:
            with self.subTest(why=why):
                self.assertEqual(request(self.port, b"GET", path), ACCESS_DENIED)
        self.assertEqual(self.num_watch(), 0)
        with socket.create_connection(("127.0.0.1", self.port), timeout=READ_LIMIT) as chan:
            chan.sendall(events_request(b"?var=POS", b"Authorization: Basic " + TOKEN + b"\r\n"))
            first = STREAM_HEADER + change(1, b"POS", b"0")
            self.assertEqual(read_exactly(chan, len(first)), first)


if __name__ == "__main__":
    unittest.main()
