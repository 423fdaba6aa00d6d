"""Watchers of the real server program under a flood of sets: datagram sets sent in bursts without
waiting for their replies reach a stream channel, an event stream and a datagram channel, each
accepted set once and in the order of the sets, while the datagram channel's acknowledgements
hold the others busy; once that channel has gone, every set goes through."""
import select
import socket
import time
import unittest

from harness import change_message, cvp_reply, cvp_result, read_exactly, wait_for
from test_live_pages import STREAM_HEADER, change, events_request
from test_watch import READ_LIMIT, WatchTest

BURSTS = 30
BURST = 10


class WatchFloodTest(WatchTest, unittest.TestCase):
    def test_every_watcher_gets_every_accepted_set_once_and_in_order(self):
        self.start(self.site_with_page())
        self.assertEqual(self.cvp(b"CVPCREATE var=W&val=0"), cvp_reply(0))
        stream, port = self.stream_channel()
        self.assertEqual(self.cvp(b"CVPWATCH var=W&prt=%d" % port), cvp_reply(0, b"0"))
        events = socket.create_connection(("127.0.0.1", self.port), timeout=READ_LIMIT)
        self.addCleanup(events.close)
        events.sendall(events_request(b"?var=W"))
        first = STREAM_HEADER + change(1, b"W", b"0")
        self.assertEqual(read_exactly(events, len(first)), first)
        dgram, port = self.datagram_channel()
        self.assertEqual(self.cvp(b"CVPWATCH var=W&prt=%d" % port), cvp_reply(0, b"0"))
        sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(sender.close)
        server = ("127.0.0.1", self.udp_port)

        accepted = []   # the values of the sets answered 0, in the order of the sets
        messages = []   # the datagram channel's messages, a repeat after a slow acknowledgement once

        def take_message():
            message = dgram.recv(4096)
            if not messages or messages[-1] != message:
                messages.append(message)
            dgram.sendto(b"CVPACK x=1 HTTP/1.0\r\nCVPWATCH W x\r\n\r\n", server)

        def flood(burst):
            """One burst of sets; the replies come in the order of the sets, since the server serves
            its datagrams in the order they came (acknowledgements queue behind the sets before
            them)."""
            values = [b"%d-%d" % (burst, k) for k in range(BURST)]
            for value in values:
                sender.sendto(b"CVPSET var=W&val=" + value + b" HTTP/1.0\r\n", server)
            answered = 0
            deadline = time.monotonic() + READ_LIMIT
            while answered < BURST:
                left = deadline - time.monotonic()
                self.assertGreater(left, 0, "only %d of burst %d answered" % (answered, burst))
                ready, _, _ = select.select([sender] + ([dgram] if watching else []), [], [], left)
                if dgram in ready:
                    take_message()
                if sender in ready:
                    code = cvp_result(sender.recv(4096))[0]
                    self.assertIn(code, (0, -16))
                    if code == 0:
                        accepted.append(values[answered])
                    answered += 1

        # With the datagram channel, whose change holds the variable busy until acknowledged.
        watching = True
        for burst in range(BURSTS):
            flood(burst)
        while len(messages) < len(accepted):
            ready, _, _ = select.select([dgram], [], [], READ_LIMIT)
            self.assertTrue(ready, "the datagram channel has %d of %d changes" % (len(messages), len(accepted)))
            take_message()
        self.assertEqual(messages, [change_message((b"W", v)) for v in accepted])
        # Its last watch ends, and with it the channel; the streams have every set from now on.
        self.assertEqual(self.cvp(b"CVPEND var=W&prt=%d" % port), cvp_reply(0))
        self.assertEqual(self.num_watch(), 2)
        watching = False
        before = len(accepted)
        for burst in range(BURSTS, 2 * BURSTS):
            flood(burst)
        self.assertEqual(len(accepted) - before, BURSTS * BURST, "a stream channel held a set busy")

        chunks = b"".join(change_message((b"W", v)) for v in accepted)
        self.assertEqual(read_exactly(stream, len(chunks)), chunks)
        events_sent = b"".join(change(2 + i, b"W", v) for i, v in enumerate(accepted))
        self.assertEqual(read_exactly(events, len(events_sent)), events_sent)
        # Nothing else came: the next set, once the last change is acknowledged, is the next chunk.
        wait_for(lambda: self.set(b"W", b"last") == 0, timeout=READ_LIMIT, what="the set after the last ack")
        self.assertEqual(read_exactly(stream, len(change_message((b"W", b"last")))),
                         change_message((b"W", b"last")))


if __name__ == "__main__":
    unittest.main()
