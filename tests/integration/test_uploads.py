"""Uploads of the real server program against slow and hostile peers, and what becomes of their
files: a body that trickles, stalls or falls short of its Content-Length lets a parallel request
through within one pace window and leaves no temporary file; refusals that the head decides come
before the body and write nothing, also to a client that goes on sending; a local program's CGI
leaves no temporary file once answered and reads the text fields as they were typed."""
import base64
import glob
import os
import socket
import threading
import time
import unittest

from harness import (ACCESS_DENIED, ServerTestCase, Site, error_page, read_to_close, request,
                     split_reply, wait_for)
from test_local_programs import ResidentCase

MORNING = "2024-03-04T08:00:00"
BOUNDARY = b"----ozniSlowBoundary"
LOGIN = b"Authorization: Basic " + base64.b64encode(b"admin:change-me") + b"\r\n"
FILE = b"12345"
FILE_REPLY = b"HTTP/1.0 200 OK\r\nServer: OzniWeb/2.1 (DOS)\r\nContent-Type: text/plain\r\n" \
             b"Content-Length: 5\r\n\r\n" + FILE
PACE = 10.0          # emulated seconds in which a body must bring its KiB
BOUND = 15.0         # what "within about one window" may take on a loaded machine
CANNOT_PROCESS = error_page(b"500 Cannot process POST data")
DISK_FULL = error_page(b"500 Error writing to file. Disk full?")


def text_part(name, value):
    return (b"--" + BOUNDARY + b"\r\nContent-Disposition: form-data; name=\"" + name + b"\"\r\n\r\n"
            + value + b"\r\n")


def file_head(name=b"a.bin"):
    """The file part up to its first byte."""
    return (b"--" + BOUNDARY + b"\r\nContent-Disposition: form-data; name=\"uploadname\"; filename=\""
            + name + b"\"\r\nContent-Type: application/octet-stream\r\n\r\n")


def form_start():
    """A form up to its file's first byte: a directory field and the file part's head."""
    return text_part(b"path", b"C:\\") + file_head()


def closing():
    """The end of the file's bytes and the closing delimiter."""
    return b"\r\n--" + BOUNDARY + b"--\r\n"


def head(path, length, extra=b""):
    return (b"POST " + path + b" HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=" + BOUNDARY
            + b"\r\nContent-Length: %d\r\n" % length + extra + b"\r\n")


def leftovers(site):
    return glob.glob(os.path.join(site.dir, "**", "TMP*.$$$"), recursive=True)


def receive_all(s):
    """What the server sends until it closes; a reset after it ends the reading too."""
    reply = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return reply
            reply += chunk
    except (ConnectionResetError, socket.timeout):
        return reply


class SlowBodiesTest(ServerTestCase, unittest.TestCase):
    RATE = 2   # emulated seconds per host second: the window passes in five host seconds

    def setUp(self):
        site = Site()
        site.write("WEBFILES/r.txt", FILE.decode())
        self.start(site, env={"OZNI_CLOCK_RATE": str(self.RATE), "OZNI_CLOCK_START": MORNING})

    def test_a_slow_body_lets_a_parallel_request_through_within_one_window(self):
        data = bytes(range(256)) * 20
        whole = form_start() + data + closing()

        def trickle(s, stop):
            # One byte every four emulated seconds: each well within a receive's time-out.
            while not stop.wait(4.0 / self.RATE):
                s.sendall(b"x")

        rows = [
            # (what the client sends at once, what it sends after that, its reply, why)
            (head(b"/cgi-bin/rcc", 10000000, LOGIN) + form_start(), trickle, CANNOT_PROCESS,
             "a body that trickles"),
            (head(b"/cgi-bin/rcc", len(whole), LOGIN) + whole[:len(form_start()) + 2000], None, CANNOT_PROCESS,
             "a body that stalls"),
            (head(b"/cgi-bin/rcc", len(whole) + 50, LOGIN) + whole, None, CANNOT_PROCESS,
             "a Content-Length 50 bytes larger than the body"),
            (head(b"/cgi-bin/rcc", len(whole), LOGIN), None, error_page(b"400 Request not understood"),
             "nothing after the head"),
        ]
        for sent, then, reply, why in rows:
            with self.subTest(why=why):
                stop = threading.Event()
                with socket.create_connection(("127.0.0.1", self.port), timeout=60) as slow:
                    slow.sendall(sent)
                    feeder = None
                    if then is not None:
                        feeder = threading.Thread(target=lambda: self.feed(then, slow, stop))
                        feeder.start()
                    time.sleep(0.2)   # the slow client spoke first, so it is served first
                    asked = time.monotonic()
                    self.assertEqual(request(self.port, b"GET", b"/r.txt", timeout=60), FILE_REPLY)
                    waited = (time.monotonic() - asked) * self.RATE
                    self.assertLess(waited, BOUND, "the parallel request waited %.1f s" % waited)
                    self.assertEqual(receive_all(slow), reply)
                    stop.set()
                    if feeder is not None:
                        feeder.join(30)
                self.assertEqual(leftovers(self.site), [])

    @staticmethod
    def feed(then, s, stop):
        try:
            then(s, stop)
        except OSError:
            pass   # the server gave up and closed


class RefusalsBeforeTheBodyTest(ServerTestCase, unittest.TestCase):
    LIMIT = 8   # KiB of upload_max

    def setUp(self):
        site = Site(extra_cfg="upload_max = %d" % self.LIMIT)
        os.makedirs(site.path("INBOX"))
        self.start(site, env={"OZNI_CLOCK_START": MORNING})

    ROWS = [
        # (path, further header lines, announced length, reply, why)
        (b"/cgi-bin/rcc", b"", 100000000, ACCESS_DENIED, "no credentials"),
        (b"/CGI-BIN/RCC", b"", 100000000, ACCESS_DENIED, "no credentials, another spelling"),
        (b"/cgi-bin/none", b"", 100000000, error_page(b"404 not found"), "no CGI under the path"),
        (b"/cgi-bin/rcc", LOGIN, LIMIT * 1024 + 1, DISK_FULL, "a body longer than upload_max"),
    ]

    def test_the_reply_comes_without_the_body_and_nothing_is_written(self):
        for path, extra, length, reply, why in self.ROWS:
            with self.subTest(why=why):
                with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
                    s.sendall(head(path, length, extra))
                    # Without the refusal the server would wait out the body's window first.
                    self.assertEqual(receive_all(s), reply)
                self.assertEqual(leftovers(self.site), [])

    def test_a_client_that_goes_on_sending_still_gets_the_reply(self):
        chunk = b"b" * 65536
        for path, extra, length, reply, why in self.ROWS:
            with self.subTest(why=why):
                with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
                    s.sendall(head(path, length, extra))
                    stop = threading.Event()

                    def send_body():
                        try:
                            while not stop.is_set():
                                s.sendall(chunk)
                        except OSError:
                            pass   # the server has closed

                    sender = threading.Thread(target=send_body)
                    sender.start()
                    got = receive_all(s)
                    stop.set()
                    try:
                        s.shutdown(socket.SHUT_RDWR)   # ends a send that waits for room
                    except OSError:
                        pass
                    sender.join(30)
                    self.assertEqual(got, reply)
                self.assertEqual(leftovers(self.site), [])

    def test_an_upload_within_upload_max_is_taken(self):
        data = bytes(range(256)) * 4
        body = (text_part(b"action", b"upload") + text_part(b"path", b"C:\\INBOX") + file_head(b"in.bin")
                + data + closing())
        self.assertLessEqual(len(body), self.LIMIT * 1024)
        with socket.create_connection(("127.0.0.1", self.port), timeout=15) as s:
            s.sendall(head(b"/cgi-bin/rcc", len(body), LOGIN) + body)
            self.assertTrue(read_to_close(s).startswith(b"HTTP/1.0 200 OK\r\n"))
        with open(self.site.path("INBOX", "in.bin"), "rb") as f:
            self.assertEqual(f.read(), data)
        self.assertEqual(leftovers(self.site), [])


class LocalProgramUploadTest(ResidentCase):
    def test_uploads_to_a_local_programs_cgi_leave_no_file_and_keep_their_fields(self):
        self.resident()
        program = self.program()
        self.assertEqual(program.ask("serve /cgi-bin/kiosk"), "0")
        fields = (text_part(b"note", b"50% off") + text_part(b"see", b"see filename=C:\\a\\b.txt=ok"))
        for n in range(1, 6):
            with self.subTest(upload=n):
                body = fields + file_head(b"C:\\x\\y%d.txt" % n) + b"z" * 100000 + closing()
                with socket.create_connection(("127.0.0.1", self.site.http_port), timeout=15) as s:
                    s.sendall(head(b"/cgi-bin/kiosk", len(body)) + body)
                    reply = read_to_close(s)
                # The handler answers with the text it was given: the fields as typed, the file
                # part's client name as its base name, the temporary file.
                self.assertEqual(split_reply(reply)[1],
                                 b"<HTML>note=50%% off see=see filename=C:\\a\\b.txt=ok uploadname "
                                 b"filename=y%d.txt= $File=TMP%d.$$$</HTML>" % (n, n))
                # The file goes just after the reply.
                wait_for(lambda: leftovers(self.site) == [], timeout=5, what="the temporary file to go")


if __name__ == "__main__":
    unittest.main()
