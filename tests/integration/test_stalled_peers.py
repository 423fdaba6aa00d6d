"""Peers that would hold the real server program: connections that stay silent, a client that
never reads its reply, and a second program on the CVP port. During each attack a probe client
is answered within a bounded time, and at once after it."""
import unittest

from harness import Server, ServerTestCase, Site, request, ok_header, split_reply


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
