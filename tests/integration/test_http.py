"""HTTP of the real server program: files of every content type by GET and HEAD through raw
sockets and curl, path mapping and its refusals, the port page, Content-Length rules, protected
prefixes and their 401 reply, include tags, and the HITS counter."""
import base64
import random
import unittest

from harness import (ACCESS_DENIED, PAGE_501, ServerTestCase, Site, curl, cvp_result, cvp_tcp,
                     datagram, error_page, exchange, ok_header, request, split_reply)

NOT_FOUND = error_page(b"404 not found")
HTML = b"text/html"
OCTETS = b"application/octet-stream"


def some_bytes(seed, n):
    """n bytes of every value, fixed by the seed, so that binary files cross 1024-byte pieces."""
    rnd = random.Random(seed)
    return bytes(rnd.randrange(256) for _ in range(n))


# Files of the test site, under WEBFILES, with the host spelling of their names.
FILES = {
    "PAGE.HTML": b"<p>html without tags</p>\r\n",
    "plain.htm": b"<b>plain</b>\n",
    "PIC.GIF": some_bytes(1, 3000),
    "photo.jpg": some_bytes(2, 1024),
    "PHOTO2.JPEG": some_bytes(3, 1025),
    "UP.JPG": some_bytes(4, 10),
    "readme.txt": b"line one\r\nline two\nline three\r\n",
    "IMG.BMP": some_bytes(5, 2048),
    "doc.pdf": b"%PDF-1.4\n" + some_bytes(6, 500),
    "data.bin": some_bytes(7, 70),
    "noext": b"no extension",
    "file.abcdef": b"six letters",
    "empty.txt": b"",
    "lower.txt": b"lower on disk",
    "UPPER.TXT": b"upper on disk",
    "a..b.txt": b"two dots inside a name",
    "__CVPCFG.HTM": b"<p>an ordinary file</p>",
    "SUB/index.htm": b"<p>sub index <!--#svar=\"VER\" --></p>",
    "L" * 47 + ".txt": b"path of 52 characters",
    "L" * 48 + ".txt": b"path of 53 characters",
}


def make_site(extra_cfg="", files=None):
    site = Site(extra_cfg=extra_cfg)
    for name, data in (files if files is not None else FILES).items():
        site.write("WEBFILES/" + name, data, "wb")
    return site


def basic(user_password):
    return base64.b64encode(user_password.encode()).decode()


class StaticFilesTest(ServerTestCase, unittest.TestCase):
    def setUp(self):
        self.start(make_site())

    def test_get_and_head_of_every_content_type_through_raw_sockets_and_curl(self):
        cases = [
            # (path, file, content type, Content-Length announced)
            ("/PAGE.HTML", "PAGE.HTML", HTML, False),           # html: parsed, no length
            ("/plain.htm", "plain.htm", HTML, False),           # htm likewise
            ("/PIC.GIF", "PIC.GIF", b"image/gif", True),        # copied in three pieces
            ("/photo.jpg", "photo.jpg", b"image/jpeg", True),   # exactly one piece
            ("/PHOTO2.JPEG", "PHOTO2.JPEG", b"image/jpeg", True),  # one byte over a piece
            ("/UP.JPG", "UP.JPG", b"image/jpeg", True),         # extension compared in lower case
            ("/readme.txt", "readme.txt", b"text/plain", True),  # line ends sent as stored
            ("/IMG.BMP", "IMG.BMP", b"image/x-MS-bmp", True),
            ("/doc.pdf", "doc.pdf", b"application/pdf", True),
            ("/data.bin", "data.bin", OCTETS, True),            # unknown extension
            ("/noext", "noext", OCTETS, True),                  # no extension
            ("/file.abcdef", "file.abcdef", OCTETS, True),      # six letters never match
            ("/empty.txt", "empty.txt", b"text/plain", False),  # a zero length is not announced
        ]
        for path, name, ctype, announced in cases:
            with self.subTest(path=path):
                data = FILES[name]
                head = ok_header(ctype, len(data) if announced else None)
                self.assertEqual(request(self.port, b"GET", path.encode()), head + data)
                self.assertEqual(request(self.port, b"HEAD", path.encode()), head)
                status, curl_head, body = curl(self.port, path)
                self.assertEqual(status, 0)
                self.assertEqual(curl_head, head)
                self.assertEqual(body, data)
                status, curl_head, body = curl(self.port, path, "-I")
                self.assertEqual((status, curl_head, body), (0, head, head))

    def test_root_and_directories(self):
        index = self.site.read("WEBFILES/index.htm").encode()
        reply = request(self.port, b"GET", b"/")
        head, body = split_reply(reply)
        self.assertEqual(head, ok_header(HTML))
        self.assertTrue(body.startswith(
            b"<HTML>\n<HEAD><TITLE>Ozni Brantor + Email</TITLE>\n"))
        self.assertEqual(body.count(b"\n"), index.count(b"\n"))
        self.assertNotIn(b"<!--#", body)
        sub = b"<p>sub index 2.1 build 0912</p>"
        cases = [
            # (path, reply)
            (b"/SUB/", ok_header(HTML) + sub),   # a directory with its slash: its index.htm
            (b"/sub/", ok_header(HTML) + sub),   # in any case
            (b"/SUB", NOT_FOUND),                # without the slash: no redirect, no listing
            (b"/nosuch.htm", NOT_FOUND),
            (b"/nosuch/", NOT_FOUND),
        ]
        for path, expected in cases:
            with self.subTest(path=path):
                self.assertEqual(request(self.port, b"GET", path), expected)

    def test_case_of_the_path_does_not_matter(self):
        cases = [
            # (path, file it must find)
            (b"/LOWER.TXT", "lower.txt"),   # upper-case request, lower-case file
            (b"/upper.txt", "UPPER.TXT"),   # the reverse
            (b"/Upper.Txt", "UPPER.TXT"),   # mixed
            (b"/Sub/Index.HTM", None),      # directory and file in another case
        ]
        for path, name in cases:
            with self.subTest(path=path):
                reply = request(self.port, b"GET", path)
                if name is None:
                    self.assertEqual(reply, ok_header(HTML) + b"<p>sub index 2.1 build 0912</p>")
                else:
                    data = FILES[name]
                    self.assertEqual(reply, ok_header(b"text/plain", len(data)) + data)

    def test_paths_that_are_refused(self):
        cases = [
            b"/../ozni.cfg",          # up out of the web root
            b"/..",                   # alone
            b"/SUB/../PAGE.HTML",     # in the middle, even when it would stay inside
            b"/a..b.txt",             # two dots inside an existing file's name
            b"/SUB/..",               # at the end
            b"/..\\pwd",              # with a backslash
            b"/....//ozni.cfg",       # more than two
            b"/%2e%2e/ozni.cfg",      # escapes are not decoded: no such file
            b"/ozni.cfg",             # the installation's files lie outside the web root
            b"/" + b"L" * 48 + b".txt",   # web root plus path reaches 64 characters
            b"/SUB/" + b"S" * 44 + b"/",  # no room left to add index.htm
        ]
        for path in cases:
            with self.subTest(path=path):
                self.assertEqual(request(self.port, b"GET", path), NOT_FOUND)
                self.assertEqual(request(self.port, b"HEAD", path), NOT_FOUND)
        # One character shorter than the limit is still served.
        data = FILES["L" * 47 + ".txt"]
        self.assertEqual(request(self.port, b"GET", b"/" + b"L" * 47 + b".txt"),
                         ok_header(b"text/plain", len(data)) + data)

    def test_port_page_and_its_lower_case_name(self):
        ports = b"cvp_port_tcp %d\ncvp_port_udp %d\n" % (self.port, self.udp_port)
        page = ok_header(HTML) + ports
        self.assertEqual(request(self.port, b"GET", b"/__CVPCFG.HTM"), page)
        # HEAD gets the two lines too.
        self.assertEqual(request(self.port, b"HEAD", b"/__CVPCFG.HTM"), page)
        self.assertEqual(curl(self.port, "/__CVPCFG.HTM"), (0, ok_header(HTML), ports))
        # In lower case the name is an ordinary file request; here such a file exists.
        self.assertEqual(request(self.port, b"GET", b"/__cvpcfg.htm"),
                         ok_header(HTML) + FILES["__CVPCFG.HTM"])
        self.assertEqual(request(self.port, b"GET", b"/__CVPCFG.HTM?x=1"), NOT_FOUND)


class IncludesOffTest(ServerTestCase, unittest.TestCase):
    def test_html_is_copied_with_its_length_when_includes_are_off(self):
        self.start(make_site(extra_cfg="ssi_vars = OFF"))
        data = FILES["SUB/index.htm"]
        self.assertEqual(request(self.port, b"GET", b"/SUB/"), ok_header(HTML, len(data)) + data)
        self.assertEqual(request(self.port, b"HEAD", b"/SUB/index.htm"), ok_header(HTML, len(data)))
        data = FILES["PIC.GIF"]
        self.assertEqual(request(self.port, b"GET", b"/PIC.GIF"),
                         ok_header(b"image/gif", len(data)) + data)


ALICE = basic("alice:one")
BOB = basic("bob:two")
PWD = ("accesscontrol = /cgi-bin/rcc;admin;YWRtaW46Y2hhbmdlLW1l\n"
       "accesscontrol = /priv;first;%s\n"
       "accesscontrol = /priv/deep;second;%s\n" % (ALICE, BOB))


class AccessControlTest(ServerTestCase, unittest.TestCase):
    def setUp(self):
        files = {
            "priv/a.txt": b"first secret",
            "priv/deep/b.txt": b"second secret",
            "private.htm": b"<p>private</p>",
            "fails.htm": b"<!--#svar=\"LOGINFAILS\" -->",
        }
        site = make_site(files=files)
        site.write("pwd", PWD)
        self.start(site)

    def login_fails(self):
        return split_reply(request(self.port, b"GET", b"/fails.htm"))[1]

    def test_each_prefix_needs_its_own_token(self):
        cases = [
            # (path, user:password for curl -u, or None; served)
            ("/priv/a.txt", None, False),
            ("/priv/a.txt", "alice:one", True),
            ("/priv/a.txt", "bob:two", False),         # the deeper prefix's token does not open it
            ("/priv/deep/b.txt", "bob:two", True),     # the longest prefix wins
            ("/priv/deep/b.txt", "alice:one", False),
            ("/private.htm", "alice:one", True),       # a prefix, not a directory
            ("/private.htm", None, False),
            ("/PRIV/A.TXT", None, False),              # the prefix protects the path in capitals
            ("/PRIV/A.TXT", "alice:one", True),
            ("/priv/a.txt", "Alice:one", False),       # the token is compared exactly
            ("/nosuch/priv", None, True),              # the prefix starts the path
        ]
        for path, user, served in cases:
            with self.subTest(path=path, user=user):
                options = ["-u", user] if user else []
                status, head, body = curl(self.port, path, *options)
                self.assertEqual(status, 0)
                if served:
                    self.assertTrue(head.startswith(b"HTTP/1.0 200 OK\r\n") or
                                    head.startswith(b"HTTP/1.0 404 not found\r\n"), head)
                else:
                    self.assertTrue(head.startswith(b"HTTP/1.0 401 Access Denied\r\n"), head)
                    self.assertIn(b"\r\nWWW-Authenticate: Basic realm=\"ozniweb\"\r\n", head)

    def test_the_401_reply_and_the_login_failure_count(self):
        self.assertEqual(request(self.port, b"GET", b"/priv/a.txt"), ACCESS_DENIED)
        self.assertEqual(request(self.port, b"HEAD", b"/priv/deep/b.txt"), ACCESS_DENIED)
        self.assertEqual(self.login_fails(), b"0")   # no credentials: not counted
        wrong = b"Authorization: Basic " + BOB.encode()
        self.assertEqual(request(self.port, b"GET", b"/priv/a.txt", [wrong]), ACCESS_DENIED)
        self.assertEqual(self.login_fails(), b"1")   # a wrong token counts
        self.assertEqual(request(self.port, b"GET", b"/priv/a.txt",
                                 [b"AUTHORIZATION: BASIC " + ALICE.encode()]),
                         ok_header(b"text/plain", 12) + b"first secret")  # header name in any case
        self.assertEqual(self.login_fails(), b"1")   # the right token does not count
        self.assertEqual(request(self.port, b"GET", b"/priv/a.txt",
                                 [b"Authorization: Basic " + ALICE.lower().encode()]),
                         ACCESS_DENIED)              # differs only in case
        curl(self.port, "/priv/deep/b.txt", "-u", "alice:one")
        self.assertEqual(self.login_fails(), b"3")


class RootProtectedTest(ServerTestCase, unittest.TestCase):
    def test_port_page_needs_no_credentials_when_everything_is_protected(self):
        site = make_site(files={})
        site.write("pwd", "accesscontrol = /;all;%s\n" % ALICE)
        self.start(site)
        self.assertEqual(request(self.port, b"GET", b"/"), ACCESS_DENIED)
        self.assertEqual(request(self.port, b"GET", b"/__CVPCFG.HTM"),
                         ok_header(HTML) + b"cvp_port_tcp %d\ncvp_port_udp %d\n"
                         % (self.port, self.udp_port))
        status, head, body = curl(self.port, "/", "-u", "alice:one")
        self.assertTrue(head.startswith(b"HTTP/1.0 200 OK\r\n"))
        self.assertIn(b"<H1>Ozni Brantor + Email 2.1 build 0912</H1>", body)


TAGS_PAGE = (
    b"A<!--#echo var=\"FLOOR1\" -->B\n"
    b"<!--#ECHO VAR=\"POS\" -->\n"                       # keywords in any case
    b"<!--#echo var=\"NOSUCH\" -->\n"
    b"<!--#echo var=\"HTMLVAL\" -->\n"                   # values are not escaped
    b"<!--#echo var=\"LONG126\" -->\n"                   # the longest value that fits
    b"<!--#echo var=\"LONG127\" -->\n"                   # one more: as if missing
    b"<!--#svar=\"VER\" -->|<!--#svar=\"ver\" -->|<!--#svar=\"DESCRIPTION\" -->|"
    b"<!--#svar=\"IPNUMBER\" -->|<!--#svar=\"netmask\" -->|<!--#svar=\"MAXWATCH\" -->|"
    b"<!--#svar=\"NUMWATCH\" -->|<!--#svar=\"UPTIME\" -->|<!--#svar=\"nosuch\" -->\n"
    b"<!--#include file=\"inc.txt\" -->\n"
    b"<!--#include file=\"missing.txt\" -->\n"
    b"<!--#exec cgi=\"/cgi-bin/rcc\" -->\n"
    b"<!--#exec cgi=\"/cgi-bin/none?x=1\" -->\n"
    b"<!--#config timefmt=\"%H\" -->\n"
    b"<!-- an ordinary comment --><!--#svar=\"DATE\" --> <!--#svar=\"TIME\" -->\n"
)
INC = b"included <!--#svar=\"VER\" --> as text\n"
TAGS_EXPECTED = (
    b"AONB\n"
    b"0\n"
    b"<h3>CVP VAR NOSUCH NOT FOUND</h3>\n"
    b"<b>&x\n"
    + b"v" * 126 + b"\n"
    b"<h3>CVP VAR LONG127 NOT FOUND</h3>\n"
    b"2.1 build 0912|2.1 build 0912|Ozni Brantor + Email|127.0.0.1|255.0.0.0|128|0|00:00:00|"
    b"<h3>SVAR nosuch NOT FOUND</h3>\n"
    + INC + b"\n"
    b"<h3>INCLUDED FILE C:\\WEBFILES\\missing.txt NOT FOUND</h3>\n"
    b"<h3>ERROR /cgi-bin/rcc IS NOT A VALID CGI QUERY</h3>\n"
    b"<h3>CGI /cgi-bin/none NOT FOUND</h3>\n"
    b" !--#config timefmt= [ *** UNKNOWN SSI TAG *** ]\n"
    b"<!-- an ordinary comment -->29-02-2024 13:45:"   # the seconds follow
)
VER_TAG = b"<!--#svar=\"VER\" -->"


class IncludesTest(ServerTestCase, unittest.TestCase):
    def setUp(self):
        site = make_site(files={"inc.txt": INC, "tags.htm": TAGS_PAGE})
        self.start(site, env={"OZNI_CLOCK_START": "2024-02-29T13:45:00"})

    def page(self, name, data):
        self.site.write("WEBFILES/" + name, data, "wb")
        reply = request(self.port, b"GET", b"/" + name.encode())
        head, body = split_reply(reply)
        self.assertEqual(head, ok_header(HTML))
        return body

    def test_every_tag_kind(self):
        for line in (b"CVPCREATE var=HTMLVAL&val=%3Cb%3E%26x",
                     b"CVPCREATE var=LONG126&val=" + b"v" * 126,
                     b"CVPCREATE var=LONG127&val=" + b"v" * 127):
            self.assertEqual(cvp_result(cvp_tcp(self.port, line + b" HTTP/1.0")), (0, None))
        body = split_reply(request(self.port, b"GET", b"/tags.htm"))[1]
        self.assertEqual(body[:len(TAGS_EXPECTED)], TAGS_EXPECTED)
        self.assertRegex(body[len(TAGS_EXPECTED):], rb"^[0-5][0-9]\n$")

    def test_tags_across_the_1024_byte_pieces(self):
        cases = [
            # (bytes before the tag, why)
            (1000, "the tag lies inside the first piece"),
            (1010, "the tag's end lies beyond the first piece"),
            (1019, "the opener ends the first piece exactly"),
            (1021, "only part of the opener is in the first piece"),
            (1023, "a lone '<' ends the first piece"),
            (1024, "the tag starts the second piece"),
            (3000, "the tag lies in a later piece"),
        ]
        for before, why in cases:
            with self.subTest(before=before, why=why):
                filler = bytes(48 + i % 10 for i in range(before))
                body = self.page("edge.htm", filler + VER_TAG + b"END")
                self.assertEqual(body, filler + b"2.1 build 0912END")
        # A run of tags that crosses several pieces: each read restarts at a tag.
        body = self.page("run.htm", b"<!--#echo var=\"FLOOR1\" -->" * 100 + b".")
        self.assertEqual(body, b"ON" * 100 + b".")

    def test_file_endings_and_openers_that_are_no_tag(self):
        cases = [
            # (page, body, why)
            (b"text<!-", b"text<!-", "ends in the beginning of an opener"),
            (b"<!-", b"<!-", "nothing but the beginning of an opener"),
            (b"text<!--", b"text<!--", "four of the five opener bytes"),
            (b"text<", b"text<", "a lone '<' at the end"),
            (b"a<" + VER_TAG + b"b", b"a<2.1 build 0912b", "a tag right after a '<'"),
            (b"<!--#svar=\"VER\" --", None, "a tag without its '>': the server still answers"),
            (b"", b"", "an empty page"),
        ]
        for page, expected, why in cases:
            with self.subTest(why=why):
                body = self.page("end.htm", page)
                if expected is not None:
                    self.assertEqual(body, expected)
        self.assertEqual(split_reply(request(self.port, b"GET", b"/inc.txt"))[1], INC)

    def test_included_files_are_sent_unexpanded(self):
        big = bytes(65 + i % 26 for i in range(2500)) + VER_TAG
        self.site.write("WEBFILES/SUB/index.htm", b"<p>sub " + VER_TAG + b"</p>", "wb")
        self.site.write("WEBFILES/SUB/big.txt", big, "wb")
        body = self.page("SUB/page.htm", b"[<!--#include file=\"index.htm\" -->]"
                                         b"[<!--#include file=\"big.txt\" -->]" + VER_TAG)
        self.assertEqual(body, b"[<p>sub " + VER_TAG + b"</p>][" + big + b"]2.1 build 0912")


class HitsTest(ServerTestCase, unittest.TestCase):
    def test_hits_count_get_head_and_errors_but_nothing_else(self):
        self.start(make_site(files={"hits.htm": b"<!--#svar=\"HITS\" -->", "r.txt": b"12345"}))

        def hits():
            return int(split_reply(request(self.port, b"GET", b"/hits.htm"))[1])

        self.assertEqual(hits(), 0)                          # shown before this GET counts
        request(self.port, b"HEAD", b"/r.txt")               # +1
        request(self.port, b"GET", b"/nosuch.txt")           # +1: errors count
        curl(self.port, "/r.txt")                            # +1
        self.assertEqual(exchange(self.port, b"FETCH / HTTP/1.0\r\n\r\n"), PAGE_501)  # not counted
        exchange(self.port, b"GET / HTTP/1.0\n\n")           # no CR: no request, not counted
        self.assertEqual(hits(), 4)
        # A GET by datagram gets the header back as a datagram and counts.
        reply, _ = datagram(self.udp_port, b"GET /r.txt HTTP/1.0\r\n\r\n")
        self.assertEqual(reply, ok_header(b"text/plain", 5))
        self.assertEqual(hits(), 6)


if __name__ == "__main__":
    unittest.main()
