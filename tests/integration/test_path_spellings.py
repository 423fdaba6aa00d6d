"""Paths of the real server program as the file system resolves them: every spelling of a
protected path by GET, HEAD, the GET door and datagram, paths without their leading "/", a FIFO in
the web root, and values a browser sets shown in the sample page with entities."""
import base64
import os
import time
import unittest

from harness import (ACCESS_DENIED, ServerTestCase, Site, datagram, datagram_replies, error_page,
                     exchange, ok_header, request, split_reply)

NOT_FOUND = error_page(b"404 not found")
OWNER = base64.b64encode(b"owner:pw")
DEEP = base64.b64encode(b"deep:pw")
PWD = ("accesscontrol = /priv;owner;%s\naccesscontrol = /priv/deep;deep;%s\n"
       % (OWNER.decode(), DEEP.decode()))


def site_with_files():
    site = Site()
    site.write("pwd", PWD)
    for name, data in [("WEBFILES/priv/x.txt", b"protected x"),
                       ("WEBFILES/priv/deep/y.txt", b"deeper y"),
                       ("WEBFILES/open.txt", b"open"),
                       ("WEBFILES2/secret.txt", b"beside the web root"),   # C:\WEBFILES2\SECRET.TXT
                       ("WEBFILES.TXT", b"named like the web root")]:      # C:\WEBFILES.TXT
        site.write(name, data, "wb")
    return site


class ProtectedSpellingsTest(ServerTestCase, unittest.TestCase):
    def setUp(self):
        self.start(site_with_files())

    def send(self, transport, line, token=None):
        """The request line (and credentials) over a connection, through the GET door of the CVP
        methods, or as one datagram; the reply."""
        data = line + b" HTTP/1.0\r\n"
        if token is not None:
            data += b"Authorization: Basic " + token + b"\r\n"
        data += b"\r\n"
        if transport == "tcp":
            return exchange(self.port, data)
        if transport == "door":
            return exchange(self.port, b"GET /ZZCVPOP?op=" + data)
        reply, _ = datagram(self.udp_port, data)
        return reply

    def test_no_spelling_reaches_a_protected_file_without_its_credentials(self):
        spellings = [
            b"\\priv\\x.txt",             # backslashes throughout
            b"//priv/x.txt",              # a doubled slash at the prefix
            b"///priv/x.txt",             # tripled
            b"/./priv/x.txt",             # a "." component
            b"/.\\priv/x.txt",            # "." and a backslash
            b"/PrIv\\X.TXT",              # mixed case and separators
            b"/priv//./x.txt",            # after the prefix
            b"//priv//deep//y.txt",       # deeper, doubled everywhere
            b"/Priv/.\\DEEP\\y.txt",      # deeper, mixed
            b"/open/../priv/x.txt",       # round through ".."
        ]
        for transport in ("tcp", "door", "udp"):
            for method in (b"GET", b"HEAD"):
                for path in spellings:
                    with self.subTest(transport=transport, method=method, path=path):
                        if transport == "udp":
                            # A datagram that is refused gets no reply at all: its sender may be
                            # forged.
                            data = method + b" " + path + b" HTTP/1.0\r\n\r\n"
                            self.assertEqual(datagram_replies(self.udp_port, [data]), [])
                            continue
                        reply = self.send(transport, method + b" " + path)
                        self.assertIsNotNone(reply)
                        self.assertIn(reply, (ACCESS_DENIED, NOT_FOUND))
        # The outer token does not open the deeper prefix by any spelling either.
        self.assertEqual(self.send("tcp", b"GET //priv//deep\\y.txt", OWNER), ACCESS_DENIED)

    def test_credentials_still_open_the_canonical_path_and_its_spellings(self):
        served = ok_header(b"text/plain", 11) + b"protected x"
        self.assertEqual(self.send("tcp", b"GET /priv/x.txt", OWNER), served)
        self.assertEqual(self.send("tcp", b"GET //priv\\.\\x.txt", OWNER), served)
        self.assertEqual(self.send("door", b"GET /priv/x.txt", OWNER), served)
        self.assertEqual(self.send("tcp", b"GET /priv/deep/y.txt", DEEP),
                         ok_header(b"text/plain", 8) + b"deeper y")

    def test_nothing_outside_the_web_root_is_served(self):
        for line in [b"GET 2/secret.txt",          # would read C:\WEBFILES2\SECRET.TXT
                     b"GET 2\\secret.txt",
                     b"GET .txt",                  # would read C:\WEBFILES.TXT
                     b"HEAD .txt",
                     b"GET /../WEBFILES.TXT",
                     b"GET /..\\WEBFILES2\\secret.txt",
                     b"GET //..//ozni.cfg",
                     b"GET \\..\\pwd"]:
            for transport in ("tcp", "door"):
                with self.subTest(line=line, transport=transport):
                    self.assertEqual(self.send(transport, line), NOT_FOUND)
        self.assertEqual(self.send("tcp", b"GET //open.txt"), ok_header(b"text/plain", 4) + b"open")


class FifoTest(ServerTestCase, unittest.TestCase):
    def test_a_fifo_in_the_web_root_is_not_found_at_once(self):
        site = Site()
        os.mkfifo(site.path("WEBFILES", "pipe.txt"))
        site.write("WEBFILES/inc.htm", b"[<!--#include file=\"pipe.txt\" -->]", "wb")
        self.start(site)
        began = time.monotonic()
        self.assertEqual(request(self.port, b"GET", b"/pipe.txt", timeout=15), NOT_FOUND)
        self.assertEqual(request(self.port, b"HEAD", b"/PIPE.TXT", timeout=15), NOT_FOUND)
        self.assertEqual(request(self.port, b"GET", b"/inc.htm", timeout=15),
                         ok_header(b"text/html")
                         + b"[<h3>INCLUDED FILE C:\\WEBFILES\\pipe.txt NOT FOUND</h3>]")
        self.assertLess(time.monotonic() - began, 15)
        # The server goes on serving.
        self.assertTrue(request(self.port, b"GET", b"/").startswith(ok_header(b"text/html")))


class EscapedValuesTest(ServerTestCase, unittest.TestCase):
    def test_a_value_set_through_the_get_door_is_shown_with_entities(self):
        self.start()
        reply = request(self.port, b"GET",
                        b"/ZZCVPOP?op=CVPSET&var=FLOOR2&val=%3Cscript%3Ex(%22a%22%26%27b%27)%3C/script%3E")
        self.assertTrue(reply.startswith(b"HTTP/1.0 200 OK"), reply)
        body = split_reply(request(self.port, b"GET", b"/"))[1]
        self.assertNotIn(b"<script>", body)
        self.assertIn(b"<TD>2</TD><TD ID=\"lamp2\">&lt;script&gt;x(&quot;a&quot;&amp;&#39;b&#39;)&lt;/script&gt;</TD>",
                      body)
        self.assertIn(b"<TD>1</TD><TD ID=\"lamp1\">ON</TD>", body)   # a plain value reads as before


if __name__ == "__main__":
    unittest.main()
