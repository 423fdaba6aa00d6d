"""The access log of the real server program: one Common Log Format line per request, read with
Python's standard library (a page, a 404, a 401 with and without a token, a CVP request, a
datagram); the fail2ban filter line of the README matches the refused logins and nothing else; the
bytes on the wire are the same with the log off."""
import base64
import datetime
import os
import re
import socket
import unittest

from harness import (ServerTestCase, Site, cvp_tcp, cvp_udp, exchange, request, wait_for)

# The Common Log Format: host ident authuser [date] "request" status bytes.
CLF = re.compile(r'^(?P<host>\S+) (?P<ident>\S+) (?P<user>\S+) \[(?P<date>[^\]]+)\] '
                 r'"(?P<request>[^"]*)" (?P<status>\d{3}) (?P<bytes>\d+)$')


def readme_failregex():
    """The fail2ban filter line the README gives, with fail2ban's <HOST> as a named group."""
    with open(os.path.join(os.environ.get("OZNI_SOURCE_DIR", "../.."), "README.md")) as f:
        line = next(l for l in f if l.strip().startswith("failregex = "))
    return re.compile(line.split("=", 1)[1].strip().replace("<HOST>", r"(?P<host>\S+)"))

WRONG = b"Authorization: Basic " + base64.b64encode(b"admin:guess")
RIGHT = b"Authorization: Basic " + base64.b64encode(b"admin:change-me") + b"\r\n"


class AccessLogTest(ServerTestCase, unittest.TestCase):
    def setUp(self):
        self.start(Site(extra_cfg="access_log = C:\\ACCESS.LOG\n"))

    def lines(self, count):
        def enough():
            try:
                return len(self.site.read("ACCESS.LOG").splitlines()) >= count
            except FileNotFoundError:
                return False
        wait_for(enough, timeout=15, what="%d log lines" % count)
        return self.site.read("ACCESS.LOG").splitlines()

    def test_each_request_gets_one_line_with_its_status_and_bytes(self):
        page = exchange(self.port, b"GET /index.htm HTTP/1.0\r\n\r\n")
        missing = exchange(self.port, b"GET /nosuch.htm HTTP/1.0\r\n\r\n")
        first_try = exchange(self.port, b"GET /cgi-bin/rcc HTTP/1.0\r\n\r\n")
        guess = exchange(self.port, b"GET /cgi-bin/rcc HTTP/1.0\r\n" + WRONG + b"\r\n\r\n")
        cvp = cvp_tcp(self.port, b"CVPGET var=POS HTTP/1.0")
        udp = cvp_udp(self.udp_port, b"CVPGET var=POS HTTP/1.0")
        rows = [
            # (ident, user, request line, status, bytes)
            ("-", "-", "GET /index.htm HTTP/1.0", 200, len(page)),
            ("-", "-", "GET /nosuch.htm HTTP/1.0", 404, len(missing)),
            ("-", "-", "GET /cgi-bin/rcc HTTP/1.0", 401, len(first_try)),
            ("-", "admin", "GET /cgi-bin/rcc HTTP/1.0", 401, len(guess)),
            ("-", "-", "CVPGET var=POS HTTP/1.0", 200, len(cvp)),
            ("udp", "-", "CVPGET var=POS HTTP/1.0", 200, len(udp)),
        ]
        lines = self.lines(len(rows))
        self.assertEqual(len(lines), len(rows), lines)
        for line, (ident, user, req, status, size) in zip(lines, rows):
            with self.subTest(req=req, user=user, ident=ident):
                m = CLF.match(line)
                self.assertIsNotNone(m, line)
                self.assertEqual(m.group("host"), "127.0.0.1")
                self.assertEqual((m.group("ident"), m.group("user"), m.group("request")), (ident, user, req))
                self.assertEqual((int(m.group("status")), int(m.group("bytes"))), (status, size))
                datetime.datetime.strptime(m.group("date"), "%d/%b/%Y:%H:%M:%S %z")
        # A refused login is told from a browser's first try by its user.
        f2b = readme_failregex()
        self.assertEqual([line for line in lines if f2b.match(line)], [lines[3]])

    def test_a_request_line_cannot_write_a_line_of_its_own(self):
        exchange(self.port, b'GET /a"b\\c\x01 HTTP/1.0\r\n\r\n')
        line = self.lines(1)[0]
        m = CLF.match(line)
        self.assertIsNotNone(m, line)
        self.assertEqual(m.group("request"), 'GET /a\\x22b\\x5cc\\x01 HTTP/1.0')


class LoginPauseTest(ServerTestCase, unittest.TestCase):
    """The sample installation's hashed login, and the pause of an address that guesses it."""

    def setUp(self):
        self.start(Site(extra_cfg="access_log = C:\\ACCESS.LOG\n"))

    def status(self, data, source="127.0.0.1"):
        with socket.create_connection(("127.0.0.1", self.port), timeout=15, source_address=(source, 0)) as s:
            s.sendall(data)
            reply = b""
            while chunk := s.recv(65536):
                reply += chunk
        return reply.split(b"\r\n", 1)[0]

    def test_a_guessing_address_is_refused_for_a_pause_and_others_are_not(self):
        get = b"GET /cgi-bin/rcc?ACTION=dir&PATH=C:\\ HTTP/1.0\r\n%s\r\n"
        post = (b"POST /cgi-bin/rcc HTTP/1.0\r\n%sContent-type: multipart/form-data; boundary=b\r\n"
                b"Content-Length: 1000000\r\n\r\n")
        ok, denied = b"HTTP/1.0 200 OK", b"HTTP/1.0 401 Access Denied"
        self.assertEqual(self.status(get % RIGHT), ok)   # the hashed line opens for the right login
        for _ in range(6):
            self.assertEqual(self.status(get % (WRONG + b"\r\n")), denied)
        rows = [
            # (request, source address, status, why)
            (get % RIGHT, "127.0.0.1", denied, "the right login, paused"),
            (post % RIGHT, "127.0.0.1", denied, "an upload too, before its body"),
            (b"GET /index.htm HTTP/1.0\r\n\r\n", "127.0.0.1", ok, "an open page is served"),
            (get % RIGHT, "127.0.0.2", ok, "another address is served"),
        ]
        for data, source, status, why in rows:
            with self.subTest(why=why):
                self.assertEqual(self.status(data, source), status)


class LogOffTest(ServerTestCase, unittest.TestCase):
    def test_the_bytes_on_the_wire_are_the_same_with_the_log_on_and_off(self):
        replies = []
        for cfg in ("", "access_log = C:\\ACCESS.LOG\n"):
            self.start(Site(extra_cfg=cfg))
            replies.append((request(self.port, b"GET", b"/index.htm"),
                            cvp_tcp(self.port, b"CVPGET var=FLOOR1 HTTP/1.0")))
            self.assertEqual(self.server.stop(), 0)
        self.assertEqual(replies[0], replies[1])


if __name__ == "__main__":
    unittest.main()
