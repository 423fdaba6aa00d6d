"""Files longer than one 1024-byte piece, which go to the connection straight from the file in
spans: a 1 MiB file, files whose sizes are no multiple of 1024 and a large file included in a page
arrive byte for byte behind their header, from a foreground server and from a resident one
(whose time slices end between spans); HEAD sends the header alone; a reader that goes away in
the middle of a large file holds the server no longer than its reply."""
import os
import shutil
import signal
import socket
import tempfile
import time
import unittest

from harness import Server, ServerTestCase, Site, curl, ok_header, request, split_reply

OCTETS = b"application/octet-stream"
PROBE = b"/__CVPCFG.HTM"
BIG = 20 * 1024 * 1024    # more than the host's buffers of one connection hold
AFTER_BOUND = 5.0         # seconds for a probe once the reader has gone


def pattern(n, seed=0):
    """n bytes with a period (251) that divides no piece or span size: a lost, repeated or
    misplaced piece shows."""
    return bytes((seed + i) % 251 for i in range(n))


# Files of the test site, under WEBFILES.
FILES = {
    "MIB.BIN": pattern(1 << 20),                    # 1 MiB: a whole number of spans
    "ODD.BIN": pattern((1 << 20) + 333, 1),         # no multiple of 1024
    "PIECE.BIN": pattern(1025, 2),                  # one byte over a piece
    "SPAN.BIN": pattern(16385, 3),                  # one byte over a span
    "INC.TXT": pattern(40007, 4),                   # included in the page below
}
PAGE = b'<p>before</p><!--#include file="INC.TXT" --><p><!--#svar="VER" --> after</p>'


def make_site():
    site = Site()
    for name, data in FILES.items():
        site.write("WEBFILES/" + name, data, "wb")
    site.write("WEBFILES/page.htm", PAGE, "wb")
    return site


class LargeFiles:
    """The cases, for a server started by the subclass on self.port."""

    def test_files_arrive_identical_by_get_and_curl(self):
        for name, data in sorted(FILES.items()):
            path = b"/" + name.encode()
            ctype = b"text/plain" if name.endswith(".TXT") else OCTETS
            with self.subTest(name=name):
                self.assertEqual(request(self.port, b"GET", path, timeout=60), ok_header(ctype, len(data)) + data)
                status, head, body = curl(self.port, path.decode())
                self.assertEqual((status, head), (0, ok_header(ctype, len(data))))
                self.assertEqual(body, data)

    def test_head_sends_the_header_alone(self):
        for name in ("MIB.BIN", "ODD.BIN"):
            with self.subTest(name=name):
                self.assertEqual(request(self.port, b"HEAD", b"/" + name.encode()),
                                 ok_header(OCTETS, len(FILES[name])))

    def test_an_included_file_arrives_between_the_texts_around_it(self):
        head, body = split_reply(request(self.port, b"GET", b"/page.htm", timeout=60))
        self.assertEqual(head, ok_header(b"text/html"))
        before, included, after = body[:13], body[13:13 + 40007], body[13 + 40007:]
        self.assertEqual(before, b"<p>before</p>")
        self.assertEqual(included, FILES["INC.TXT"])
        self.assertTrue(after.startswith(b"<p>") and after.endswith(b" after</p>"), after)


class ForegroundTest(LargeFiles, ServerTestCase, unittest.TestCase):
    def setUp(self):
        self.start(make_site())


class ResidentTest(LargeFiles, unittest.TestCase):
    def setUp(self):
        self.site = make_site()
        self.addCleanup(self.site.remove)
        rundir = tempfile.mkdtemp(prefix="ozni-run-")
        self.addCleanup(shutil.rmtree, rundir, ignore_errors=True)
        self.server = Server(self.site, args=("-b",),
                             env={"OZNI_RUNDIR": os.path.join(rundir, "run"), "OZNI_NODETACH": "1"})
        self.addCleanup(self.server.kill)
        self.addCleanup(self.end)
        self.assertIn("Running in background mode\n", self.server.started())
        self.port = self.site.http_port

    def end(self):
        if self.server.proc.poll() is None:
            self.server.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.server.wait()[0], 0)


class ReaderGoneTest(ServerTestCase, unittest.TestCase):
    def setUp(self):
        site = make_site()
        site.write("WEBFILES/BIG.BIN", pattern(BIG), "wb")
        self.start(site)
        self.page = request(self.port, b"GET", PROBE)

    def test_a_reader_that_goes_away_mid_file_holds_nobody(self):
        for how in ("close", "reset"):
            with self.subTest(how=how):
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.settimeout(30)
                s.connect(("127.0.0.1", self.port))
                s.sendall(b"GET /BIG.BIN HTTP/1.0\r\n\r\n")
                got = b""
                while len(got) < 100000:
                    chunk = s.recv(65536)
                    self.assertTrue(chunk, "the reply ended early")
                    got += chunk
                self.assertTrue(got.startswith(ok_header(OCTETS, BIG) + pattern(1000)))
                if how == "reset":
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                s.close()
                started = time.monotonic()
                self.assertEqual(request(self.port, b"GET", PROBE, timeout=AFTER_BOUND + 5), self.page)
                self.assertLess(time.monotonic() - started, AFTER_BOUND)
                # And the next file goes out whole.
                self.assertEqual(split_reply(request(self.port, b"GET", b"/ODD.BIN", timeout=60))[1],
                                 FILES["ODD.BIN"])


if __name__ == "__main__":
    unittest.main()
