"""Watches of the real server program: a stream channel kept open by SUBCH receives a chunk per
change, CVPEND of its last watch closes it; a datagram channel holds sets busy until CVPACK, repeats
unacknowledged messages and is dropped after the sixth deadline (on a fast clock)."""
import socket
import time
import unittest

from harness import (SUBSCRIBED, ServerTestCase, Site, change_message, cvp_reply, cvp_result, cvp_tcp,
                     cvp_udp, read_exactly, request, split_reply, wait_for)

MORNING = "2024-03-04T08:00:00"
READ_LIMIT = 15.0


def receive(sock, timeout=READ_LIMIT):
    """One datagram, or None when none arrives in time."""
    sock.settimeout(timeout)
    try:
        return sock.recv(4096)
    except socket.timeout:
        return None


def receive_new(sock, stale):
    """The next datagram that is not a repeat of `stale` (a repeat may go out whenever a deadline
    passes while the test runs on the ordinary clock)."""
    for _ in range(10):
        message = receive(sock)
        if message != stale:
            return message
    raise AssertionError("only repeats of %r arrived" % stale)


class WatchTest(ServerTestCase):
    def cvp(self, line):
        return cvp_tcp(self.port, line + b" HTTP/1.0")

    def set(self, name, value):
        return cvp_result(self.cvp(b"CVPSET var=" + name + b"&val=" + value))[0]

    def num_watch(self):
        return int(split_reply(request(self.port, b"GET", b"/watch.htm"))[1])

    def site_with_page(self):
        site = Site()
        site.write("WEBFILES/watch.htm", "<!--#svar=\"NUMWATCH\" -->")
        return site

    def stream_channel(self):
        chan = socket.create_connection(("127.0.0.1", self.port), timeout=READ_LIMIT)
        self.addCleanup(chan.close)
        chan.sendall(b"SUBCH ch=1 HTTP/1.0\r\n\r\n")
        self.assertEqual(read_exactly(chan, len(SUBSCRIBED)), SUBSCRIBED)
        return chan, chan.getsockname()[1]

    def datagram_channel(self):
        chan = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(chan.close)
        chan.bind(("127.0.0.1", 0))
        chan.sendto(b"SUBCH ch=1 HTTP/1.0\r\n\r\n", ("127.0.0.1", self.udp_port))
        self.assertEqual(receive(chan), SUBSCRIBED)
        return chan, chan.getsockname()[1]


class StreamChannelTest(WatchTest, unittest.TestCase):
    def setUp(self):
        self.start(self.site_with_page())
        for name in (b"W", b"V"):
            self.assertEqual(self.cvp(b"CVPCREATE var=" + name + b"&val=start"), cvp_reply(0))

    def test_changes_arrive_as_chunks_and_the_last_cvpend_closes_the_channel(self):
        chan, port = self.stream_channel()
        cases = [
            # (request, reply)
            (b"CVPWATCH var=W&prt=%d" % port, cvp_reply(0, b"start")),  # the value as stored
            (b"CVPWATCH var=W&prt=%d" % port, cvp_reply(0, b"start")),  # again: the same entry
            (b"CVPWATCH var=V&prt=%d" % port, cvp_reply(0, b"start")),
            (b"CVPWATCH var=NOSUCH&prt=%d" % port, cvp_reply(-5)),
            (b"CVPWATCH var=W&prt=%d" % (port ^ 1), cvp_reply(-22)),    # no channel on that port
            (b"CVPWATCH var=W&port=%d" % port, cvp_reply(-22)),   # four characters precede the port
            (b"CVPWATCH var=W", cvp_reply(-19)),
        ]
        for line, reply in cases:
            with self.subTest(line=line):
                self.assertEqual(self.cvp(line), reply)
        self.assertEqual(self.num_watch(), 2)

        # Each set is delivered as soon as it is stored, so the next set is not busy.
        self.assertEqual(self.set(b"W", b"0123456789"), 0)
        expected = change_message((b"W", b"0123456789"))
        self.assertEqual(expected[:6], b"001A\r\n")
        self.assertEqual(read_exactly(chan, len(expected)), expected)
        self.assertEqual(self.set(b"W", b"%09x"), 0)
        expected = change_message((b"W", b"\tx"))               # the value as stored
        self.assertEqual(read_exactly(chan, len(expected)), expected)
        self.assertEqual(cvp_udp(self.udp_port, b"CVPSET var=V&val=" + b"v" * 106 + b" HTTP/1.0"),
                         cvp_reply(0, udp=True))
        expected = change_message((b"V", b"v" * 106))
        self.assertEqual(expected[:4], b"007A")
        self.assertEqual(read_exactly(chan, len(expected)), expected)

        # Ending one watch keeps the channel; a change of that variable no longer arrives.
        self.assertEqual(self.cvp(b"CVPEND var=W&prt=%d" % port), cvp_reply(0))
        self.assertEqual(self.set(b"W", b"unseen"), 0)
        self.assertEqual(self.set(b"V", b"seen"), 0)
        expected = change_message((b"V", b"seen"))
        self.assertEqual(read_exactly(chan, len(expected)), expected)
        # Ending the last watch closes the connection.
        self.assertEqual(self.cvp(b"CVPEND var=V&prt=%d" % port), cvp_reply(0))
        self.assertEqual(read_exactly(chan, 1), b"")
        self.assertEqual(self.num_watch(), 0)
        self.assertEqual(self.set(b"V", b"free"), 0)

    def test_a_value_with_line_ends_reaches_every_watcher_as_one_escaped_value(self):
        chan, port = self.stream_channel()
        dchan, dport = self.datagram_channel()
        self.assertEqual(self.cvp(b"CVPWATCH var=W&prt=%d" % port), cvp_reply(0, b"start"))
        self.assertEqual(cvp_udp(self.udp_port, b"CVPWATCH var=W&prt=%d HTTP/1.0" % dport),
                         cvp_reply(0, b"start", udp=True))
        forged = b"x%0D%0ACVPCHANGE%0D%0ANOSUCHVAR%0D%0Aspoofed"
        self.assertEqual(self.set(b"W", forged), 0)
        # The value as a CVPGET reply writes it: one block, of W, whose value reads back the same.
        message = change_message((b"W", forged))
        self.assertEqual(read_exactly(chan, len(message)), message)
        self.assertEqual(receive(dchan), message)
        self.assertEqual(self.cvp(b"CVPGET var=W"), cvp_reply(0, forged))
        # A value without CR or LF goes as it was stored.
        dchan.sendto(b"CVPACK x HTTP/1.0\r\nCVPWATCH W x\r\n", ("127.0.0.1", self.udp_port))
        wait_for(lambda: self.set(b"W", b"50%25%20off") == 0, what="the acknowledged set")
        message = change_message((b"W", b"50% off"))
        self.assertEqual(read_exactly(chan, len(message)), message)
        self.assertEqual(receive_new(dchan, change_message((b"W", forged))), message)

    def test_four_stream_channels_at_most(self):
        ports = [self.stream_channel()[1] for _ in range(4)]
        self.assertEqual(exchange_subch(self.port), cvp_reply(-21))
        self.assertEqual(cvp_udp(self.udp_port, b"SUBCH ch=1 HTTP/1.0"), cvp_reply(-21, udp=True))
        # A CVPEND on a channel without watches ends it, whatever name it gives; then there is room.
        self.assertEqual(self.cvp(b"CVPEND var=ANY&prt=%d" % ports[0]), cvp_reply(0))
        self.stream_channel()
        self.assertEqual(exchange_subch(self.port), cvp_reply(-21))


def exchange_subch(port):
    return cvp_tcp(port, b"SUBCH ch=1 HTTP/1.0")


class DatagramChannelTest(WatchTest, unittest.TestCase):
    def watch(self, port, name=b"W", value=b"start"):
        self.assertEqual(self.cvp(b"CVPWATCH var=%s&prt=%d" % (name, port)), cvp_reply(0, value))

    def ack(self, chan, lines):
        chan.sendto(b"CVPACK x=1 HTTP/1.0\r\n" + b"".join(l + b"\r\n" for l in lines) + b"\r\n",
                    ("127.0.0.1", self.udp_port))

    def watched_channel(self, rate):
        """A server on a clock of this rate, a variable W and a datagram channel watching it."""
        self.start(self.site_with_page(),
                   env={"OZNI_CLOCK_RATE": str(rate), "OZNI_CLOCK_START": MORNING})
        self.assertEqual(self.cvp(b"CVPCREATE var=W&val=start"), cvp_reply(0))
        chan, port = self.datagram_channel()
        self.watch(port)
        return chan, port

    def test_sets_are_busy_until_the_acknowledgement_names_the_variable(self):
        chan, _ = self.watched_channel(rate=1)
        self.assertEqual(self.set(b"W", b"one"), 0)
        self.assertEqual(receive(chan), change_message((b"W", b"one")))
        self.assertEqual(self.set(b"W", b"two"), -16)
        self.assertEqual(cvp_udp(self.udp_port, b"CVPSET var=W&val=two HTTP/1.0"),
                         cvp_reply(-16, udp=True))
        # Lines that name nothing acknowledge nothing: the change stays marked and goes out again.
        self.ack(chan, [b"CVPWATCH W", b"cvpwatch W x", b"CVPWATCH WW x"])
        self.assertEqual(receive(chan), change_message((b"W", b"one")))
        self.assertEqual(self.set(b"W", b"two"), -16)
        # The right line acknowledges; the CVPACK itself is not answered.
        self.ack(chan, [b"CVPWATCH W any further text"])
        wait_for(lambda: self.set(b"W", b"two") == 0, timeout=10, what="the set after the ack")
        self.assertEqual(receive_new(chan, change_message((b"W", b"one"))),
                         change_message((b"W", b"two")))
        self.ack(chan, [b"CVPWATCH W ."])
        wait_for(lambda: self.set(b"W", b"three") == 0, timeout=10, what="the set after the ack")
        self.assertEqual(receive_new(chan, change_message((b"W", b"two"))),
                         change_message((b"W", b"three")))
        self.assertEqual(self.num_watch(), 1)

    def test_unacknowledged_messages_repeat_and_the_channel_is_dropped_after_the_sixth(self):
        chan, port = self.watched_channel(rate=20)
        self.assertEqual(self.set(b"W", b"lost"), 0)
        messages = []
        deadline = time.monotonic() + 60
        while self.set(b"W", b"again") == -16:          # busy while the channel lives
            self.assertLess(time.monotonic(), deadline, "the channel was never dropped")
            message = receive(chan, timeout=0.05)
            if message is not None:
                messages.append(message)
        while True:                                      # what was sent before the drop
            message = receive(chan, timeout=0.5)
            if message is None:
                break
            messages.append(message)
        self.assertEqual(messages, [change_message((b"W", b"lost"))] * 6)
        self.assertEqual(self.num_watch(), 0)
        self.assertEqual(self.cvp(b"CVPWATCH var=W&prt=%d" % port), cvp_reply(-22))

    def test_a_repeat_after_the_variable_was_deleted_carries_no_block(self):
        chan, port = self.watched_channel(rate=20)
        self.assertEqual(self.set(b"W", b"gone"), 0)
        self.assertEqual(receive(chan), change_message((b"W", b"gone")))
        self.assertEqual(self.cvp(b"CVPDELETE var=W"), cvp_reply(0))
        self.assertEqual(self.num_watch(), 0)                 # the watch went with the variable
        self.assertEqual(receive(chan), b"0000\r\n\r\n")


if __name__ == "__main__":
    unittest.main()
