"""The Remote Control Centre of the real server: behind its login only, not there without one,
the listing and download through curl, the settings moving the emulated clock only, the upload of
a form, and the restart that executes the server again."""
import base64
import os
import re
import time
import unittest

from harness import (ACCESS_DENIED, Server, ServerTestCase, Site, curl, error_page, request,
                     split_reply, wait_for)

SAMPLE = b"Basic " + base64.b64encode(b"admin:change-me")
AUTH = b"Authorization: " + SAMPLE
CURL_LOGIN = ("-u", "admin:change-me")
CLOCK_PAGE = b'<!--#svar="DATE" --> <!--#svar="TIME" --> <!--#svar="HITS" -->'


def rcc(port, query, headers=(AUTH,)):
    """A GET of the Remote Control Centre with a raw query; (header, body)."""
    return split_reply(request(port, b"GET", b"/cgi-bin/rcc?" + query, headers=headers))


class RemoteControlCentreTest(ServerTestCase, unittest.TestCase):
    def setUp(self):
        site = Site()
        site.write("WEBFILES/clock.htm", CLOCK_PAGE.decode())
        site.write("DATA/BIG.BIN", "")
        with open(site.path("DATA/BIG.BIN"), "wb") as f:
            f.write(bytes(i * 31 % 251 for i in range(1234567)))
        # Dates of one- and two-digit months and hours, so the listing's columns are seen for both
        # whatever the day the test runs.
        for name, stamp in (("DATA/BIG.BIN", (2027, 1, 4, 9, 5)), ("DATA/NOV.TXT", (2026, 11, 24, 19, 45))):
            if not os.path.exists(site.path(name)):
                site.write(name, "x")
            when = time.mktime(stamp + (30, 0, 0, -1))
            os.utime(site.path(name), (when, when))
        self.start(site, env={"OZNI_CLOCK_START": "2024-03-04T08:00:00"})

    def clock_page(self):
        return split_reply(request(self.port, b"GET", b"/clock.htm"))[1].decode()

    def test_without_credentials_nothing_reaches_it(self):
        bad = b"Authorization: Basic " + base64.b64encode(b"admin:wrong")
        # Every spelling that the file system would resolve to the same name is protected alike.
        for path in (b"/cgi-bin/rcc?ACTION=dir&PATH=C:\\", b"/cgi-bin/rcc?ACTION=boot&PATH=x",
                     b"/CGI-BIN/RCC?ACTION=dir&PATH=C:\\", b"/Cgi-Bin/Rcc?ACTION=boot&PATH=x",
                     b"/cgi-bin/rcc", b"/cgi-bin/rcc?", b"//cgi-bin/rcc?ACTION=dir&PATH=C:\\",
                     b"/cgi-bin//rcc?ACTION=dir&PATH=C:\\", b"/cgi-bin/./rcc?ACTION=dir&PATH=C:\\",
                     b"/cgi-bin\\rcc?ACTION=dir&PATH=C:\\", b"/x/../cgi-bin/rcc?ACTION=boot&PATH=x"):
            for headers in ((), (bad,)):
                reply = request(self.port, b"GET", path, headers=headers)
                self.assertTrue(reply == ACCESS_DENIED or reply == error_page(b"404 not found"), path)
                if b".." not in path:
                    self.assertEqual(reply, ACCESS_DENIED, path)
        # A POST is checked as well.
        _, head, _ = curl(self.port, "/cgi-bin/rcc", "-F", "uploadname=@/dev/null")
        self.assertTrue(head.startswith(b"HTTP/1.0 401"), head)
        self.assertEqual(self.server.proc.poll(), None)

    def test_listing_shows_sizes_and_a_download_is_byte_identical(self):
        head, body = rcc(self.port, b"ACTION=dir&PATH=C:\\DATA")
        self.assertTrue(head.startswith(b"HTTP/1.0 200 OK\r\n"), head)
        self.assertIn(b"Content-Type: text/html\r\n", head)
        self.assertIn(b"<H2>Files in C:\\DATA</H2>", body)
        # The size right-aligned in 12 columns behind the name padded to 13, then the month and
        # the hour each right-aligned in two columns.
        self.assertIn(b'>BIG.BIN</A>         1,234,567   1/04/2027    9:05\n', body)
        self.assertIn(b'>NOV.TXT</A>                 1  11/24/2026   19:45\n', body)
        link = re.search(rb'HREF="(/cgi-bin/rcc\?ACTION=Download&PATH=[^"]*)"', body).group(1)
        code, head, data = curl(self.port, link.decode(), *CURL_LOGIN)
        self.assertEqual(code, 0)
        with open(self.site.path("DATA/BIG.BIN"), "rb") as f:
            self.assertEqual(data, f.read())
        self.assertIn(b"Content-Length: 1234567", head)

    def test_queries_the_table_does_not_serve(self):
        # 159 characters: too long; copy has no handler.
        query = b"ACTION=dir&PATH=C:\\" + b"A" * 140
        self.assertEqual(len(query), 159)
        self.assertIn(b"The request is too long.", rcc(self.port, query)[1])
        body = rcc(self.port, b"ACTION=copy&PATH=C:\\DATA\\BIG.BIN")[1]
        self.assertIn(b"The action copy is not offered here.", body)
        self.assertIn(b'name="path" value="C:\\DATA"', body)

    def test_settings_move_the_servers_clock_and_not_the_hosts(self):
        self.assertTrue(self.clock_page().startswith("04-03-2024 08:0"))
        host_before = time.time()
        body = rcc(self.port, b"ACTION=settings&PATH=x&DATE=25-12-2001&TIME=08:30:00")[1]
        self.assertIn(b"<h2>Date and time updated</h2>", body)
        self.assertTrue(self.clock_page().startswith("25-12-2001 08:30:"), self.clock_page())
        self.assertLess(abs(time.time() - host_before), 60)   # the host's clock went on as it was
        self.assertGreater(time.localtime().tm_year, 2001)
        # A date DOS refuses changes nothing.
        body = rcc(self.port, b"ACTION=settings&PATH=x&DATE=30-02-2002&TIME=09:00:00")[1]
        self.assertIn(b"<h2>Error updating Date and time</h2>", body)
        self.assertTrue(self.clock_page().startswith("25-12-2001 08:3"), self.clock_page())

    def test_an_uploaded_form_file_lands_under_its_base_name(self):
        os.makedirs(self.site.path("INBOX"))
        data = bytes(range(256)) * 40
        upload = self.site.path("..", os.path.basename(self.site.dir) + "-upload.bin")
        with open(upload, "wb") as f:
            f.write(data)
        self.addCleanup(os.remove, upload)
        code, head, body = curl(self.port, "/cgi-bin/rcc", *CURL_LOGIN, "-F", "action=upload",
                                "-F", "path=C:\\INBOX", "-F", "uploadname=@%s;filename=C:\\x\\up.bin" % upload)
        self.assertEqual(code, 0)
        self.assertIn(b"Upload complete", body)
        with open(self.site.path("INBOX", "up.bin"), "rb") as f:
            self.assertEqual(f.read(), data)
        self.assertEqual([n for n in os.listdir(self.site.dir) if n.endswith(".$$$")], [])

    def test_an_uploaded_page_that_names_the_cvp_door_arrives_whole(self):
        os.makedirs(self.site.path("INBOX"))
        page = b'<a href="/ZZCVPOP?op=CVPSET&var=LAMP&val=ON">on</a>\n'
        self.site.write("page.htm", page.decode())
        code, head, body = curl(self.port, "/cgi-bin/rcc", *CURL_LOGIN, "-F", "action=upload",
                                "-F", "path=C:\\INBOX", "-F", "uploadname=@%s" % self.site.path("page.htm"))
        self.assertEqual(code, 0)
        self.assertIn(b"Upload complete", body)
        with open(self.site.path("INBOX", "page.htm"), "rb") as f:
            self.assertEqual(f.read(), page)

    def test_a_form_that_is_no_upload_leaves_no_temporary_file(self):
        # The Centre owns the file POST wrote whatever the form asks for, a malformed form included.
        forms = (("action=dir", "path=C:\\DATA"),
                 ("action=upload", "extra=1", "path=C:\\DATA"),
                 ("action=nothing", "path=C:\\DATA"),
                 ("path=C:\\DATA",))
        for fields in forms:
            options = [o for field in fields for o in ("-F", field)]
            code, head, _ = curl(self.port, "/cgi-bin/rcc", *CURL_LOGIN, *options,
                                 "-F", "uploadname=@%s;filename=kept.txt" % self.site.path("WEBFILES", "clock.htm"))
            self.assertEqual(code, 0, fields)
            self.assertTrue(head.startswith(b"HTTP/1.0 200 OK\r\n"), (fields, head))
            self.assertEqual([n for n in os.listdir(self.site.dir) if n.upper().endswith(".$$$")], [], fields)
        self.assertFalse(os.path.exists(self.site.path("DATA", "kept.txt")))

    def test_another_sites_page_cannot_make_a_logged_in_browser_act(self):
        # A browser tells who made a request: another site's page (or the same host on another
        # port) is refused before the Centre sees it; its own pages, the user and clients that are
        # no browser are served.
        os.makedirs(self.site.path("DOOMED"))
        forbidden = error_page(b"403 Forbidden")
        for site in (b"cross-site", b"same-site"):
            reply = request(self.port, b"GET", b"/cgi-bin/rcc?ACTION=delete+directory&PATH=C:\\DOOMED",
                            headers=(AUTH, b"Sec-Fetch-Site: " + site))
            self.assertEqual(reply, forbidden, site)
            self.assertTrue(os.path.isdir(self.site.path("DOOMED")), site)
            code, head, _ = curl(self.port, "/cgi-bin/rcc", *CURL_LOGIN, "-H", "Sec-Fetch-Site: " + site.decode(),
                                 "-F", "action=upload", "-F", "path=C:\\DOOMED",
                                 "-F", "uploadname=@%s;filename=x.htm" % self.site.path("WEBFILES", "clock.htm"))
            self.assertEqual(code, 0)
            self.assertTrue(head.startswith(b"HTTP/1.0 403 Forbidden\r\n"), head)
            self.assertEqual(os.listdir(self.site.path("DOOMED")), [])
            self.assertEqual([n for n in os.listdir(self.site.dir) if n.upper().endswith(".$$$")], [])
        for headers in ((AUTH, b"Sec-Fetch-Site: same-origin"), (AUTH, b"Sec-Fetch-Site: none"), (AUTH,)):
            head, body = rcc(self.port, b"ACTION=dir&PATH=C:\\DOOMED", headers=headers)
            self.assertTrue(head.startswith(b"HTTP/1.0 200 OK\r\n"), headers)
        head, _ = rcc(self.port, b"ACTION=delete+directory&PATH=C:\\DOOMED", headers=(AUTH, b"Sec-Fetch-Site: same-origin"))
        self.assertTrue(head.startswith(b"HTTP/1.0 200 OK\r\n"), head)
        self.assertFalse(os.path.exists(self.site.path("DOOMED")))

    def test_boot_executes_the_server_again(self):
        for _ in range(3):
            self.clock_page()
        self.assertTrue(self.clock_page().endswith(" 3"))
        body = rcc(self.port, b"ACTION=boot&PATH=x")[1]
        self.assertIn(b"The machine restarts now.", body)
        # The same process runs the program again: its banner a second time, the ports open again.
        self.server.read_starts(2)
        self.assertEqual(self.server.out.count(b"Ozni Brantor + Email 2.1 build 0912 (DOS)\n"), 2)
        page = wait_for(lambda: self.try_clock_page(), timeout=15, what="the server to answer again")
        self.assertTrue(page.endswith(" 0"), page)   # HITS counts from 0 again

    def try_clock_page(self):
        try:
            return self.clock_page()
        except OSError:
            return None


class LoginSetupTest(ServerTestCase, unittest.TestCase):
    def test_without_a_protecting_entry_it_is_not_loaded(self):
        site = Site()
        site.write("pwd", "")
        server = self.start(site)
        self.assertIn("The Remote Control Centre needs an accesscontrol entry for /cgi-bin/rcc in pwd\n"
                      "Error: Remote Control Centre not loaded\n", server.out.decode())
        self.assertEqual(request(self.port, b"GET", b"/cgi-bin/rcc?ACTION=dir&PATH=C:\\"),
                         error_page(b"404 not found"))

    def test_the_sample_login_is_called_out_on_standard_error_only(self):
        for pwd, warned in ((None, True), ("accesscontrol = /cgi-bin/rcc;admin;b3duOnRva2Vu\n", False)):
            site = Site()
            self.addCleanup(site.remove)
            if pwd is not None:
                site.write("pwd", pwd)
            server = Server(site)
            self.addCleanup(server.kill)
            out = server.started()
            self.assertNotIn("sample login", out)
            self.assertIn("Running in foreground mode\n", out)
            self.assertNotIn("not loaded", out)
            server.press(b"\x1b")
            code, _, err = server.wait()
            self.assertEqual(code, 0)
            self.assertEqual("admin:change-me" in err, warned, err)


if __name__ == "__main__":
    unittest.main()
