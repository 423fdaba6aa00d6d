"""POST file upload of the real server program: uploads by curl to the Remote Control Centre and to
paths without a CGI, the temporary file while the body streams in and where it lies, the error
replies of a form (after the whole body was read) and the refusals before it, and no temporary
file left behind."""
import base64
import glob
import os
import random
import socket
import tempfile
import unittest

from harness import (ACCESS_DENIED, ServerTestCase, Site, curl, error_page, exchange, read_to_close,
                     request, split_reply, wait_for)

BOUNDARY = b"----ozniFormBoundary7MA4YWxk"
# The sample installation's login of the Remote Control Centre, the one CGI a site has.
LOGIN = b"Authorization: Basic " + base64.b64encode(b"admin:change-me") + b"\r\n"


def some_bytes(seed, n):
    rnd = random.Random(seed)
    return bytes(rnd.randrange(256) for _ in range(n))


def part(disposition, data, headers=b""):
    return (b"--" + BOUNDARY + b"\r\nContent-Disposition: form-data; name=" + disposition + b"\r\n"
            + headers + b"\r\n" + data + b"\r\n")


def file_part(data, name=b"a.bin"):
    return part(b'"uploadname"; filename="' + name + b'"', data,
                b"Content-Type: application/octet-stream\r\n")


CLOSING = b"--" + BOUNDARY + b"--\r\n"


def post(path, body, content_type=b"multipart/form-data; boundary=" + BOUNDARY, extra=b""):
    return (b"POST " + path + b" HTTP/1.0\r\nContent-Type: " + content_type
            + b"\r\nContent-Length: %d\r\n" % len(body) + extra + b"\r\n" + body)


def make_site(extra_cfg=""):
    site = Site(extra_cfg=extra_cfg)
    site.write("WEBFILES/hits.htm", '<!--#svar="HITS" -->')
    return site


class UploadErrorsTest(ServerTestCase, unittest.TestCase):
    def setUp(self):
        self.start(make_site())

    def leftovers(self):
        return glob.glob(os.path.join(self.site.dir, "**", "TMP*.$$$"), recursive=True)

    def hits(self):
        return int(split_reply(request(self.port, b"GET", b"/hits.htm"))[1])

    def test_curl_upload_without_a_cgi_is_not_found_before_its_body(self):
        before = self.hits()
        with tempfile.TemporaryDirectory(prefix="ozni-upload-") as d:
            # The upload field of the server's own forms, and a file under another field's name.
            for n, name, field in ((300000, "big.bin", "uploadname"), (1, "one.bin", "file")):
                with self.subTest(size=n):
                    path = os.path.join(d, name)
                    with open(path, "wb") as f:
                        f.write(some_bytes(n, n))
                    # No "Expect: 100-continue": the server answers while the body still comes,
                    # and reads off what curl had in flight, so curl sees the reply.
                    status, head, body = curl(self.port, "/cgi-bin/none", "-F", field + "=@" + path,
                                              "-H", "Expect:")
                    self.assertEqual(status, 0)
                    self.assertEqual(head + body, error_page(b"404 not found"))
                    self.assertEqual(self.leftovers(), [])
        self.assertEqual(self.hits(), before + 3)   # the two uploads and the first page

    def test_error_replies_of_the_form_and_refusals(self):
        data = some_bytes(9, 5000)
        form = file_part(data) + CLOSING
        cases = [
            # (request, reply, why)
            (post(b"/cgi-bin/rcc", file_part(b"") + CLOSING, extra=LOGIN), error_page(b"101 File has zero-length"),
             "an empty file"),
            (post(b"/cgi-bin/rcc", b"a=1&b=" + data, b"application/x-www-form-urlencoded", extra=LOGIN),
             error_page(b"400 Request not understood"), "no boundary"),
            (post(b"/cgi-bin/rcc", b"", extra=LOGIN), error_page(b"400 Request not understood"), "no body"),
            (post(b"/cgi-bin/rcc", part(b'"a"', data) + CLOSING, extra=LOGIN),
             error_page(b"400 Request not understood"), "no file part"),
            (post(b"/cgi-bin/rcc", b"--other\r\n" + form, extra=LOGIN), error_page(b"400 Request not understood"),
             "another boundary"),
            (post(b"/cgi-bin/none", form), error_page(b"404 not found"), "no CGI under the path"),
            (post(b"/cgi-bin/../x", form), error_page(b"404 not found"), "a path that climbs"),
            # The sample installation protects the Remote Control Centre, whatever the spelling.
            (post(b"/cgi-bin/rcc", form), ACCESS_DENIED, "no credentials"),
            (post(b"/CGI-BIN/RCC", form), ACCESS_DENIED, "capitals"),
            (post(b"//cgi-bin\\rcc", form), ACCESS_DENIED, "separators"),
            (post(b"/cgi-bin/./rcc", form), ACCESS_DENIED, "a dot"),
            (post(b"/cgi-bin/rcc", form, extra=b"Authorization: Basic d3Jvbmc6d3Jvbmc=\r\n"),
             ACCESS_DENIED, "wrong credentials"),
        ]
        for data_sent, reply, why in cases:
            with self.subTest(why=why):
                self.assertEqual(exchange(self.port, data_sent, chunks=[100, 700, 1500]), reply)
                self.assertEqual(self.leftovers(), [])


class UploadToTheControlCentreTest(ServerTestCase, unittest.TestCase):
    """The Remote Control Centre is the CGI: what curl sends lands byte for byte under its base
    name, and the temporary file in between is gone."""

    def test_curl_uploads_land_byte_for_byte_under_their_base_names(self):
        site = make_site("tmpdir = C:\\UPLOADS")
        os.makedirs(site.path("UPLOADS"))
        os.makedirs(site.path("INBOX"))
        self.start(site)
        with tempfile.TemporaryDirectory(prefix="ozni-upload-") as d:
            cases = [
                # (bytes, the name curl gives, the base name it lands under)
                (some_bytes(11, 150000), "C:\\Users\\me\\photo.jpg", "photo.jpg"),
                (b"\r\n--" + BOUNDARY + b"\r\n" + some_bytes(12, 3000), "docs/2024/notes.txt", "notes.txt"),
                (b"x", "one.bin", "one.bin"),
            ]
            for data, sent_name, landed in cases:
                with self.subTest(name=sent_name):
                    local = os.path.join(d, landed)
                    with open(local, "wb") as f:
                        f.write(data)
                    status, head, body = curl(
                        self.port, "/cgi-bin/rcc", "-u", "admin:change-me", "-H", "Expect:",
                        "-F", "action=upload", "-F", "path=C:\\INBOX",
                        "-F", "uploadname=@%s;filename=%s" % (local, sent_name))
                    self.assertEqual(status, 0)
                    self.assertTrue(head.startswith(b"HTTP/1.0 200 OK\r\n"), head)
                    with open(site.path("INBOX", landed), "rb") as f:
                        self.assertEqual(f.read(), data)
                    self.assertEqual(os.listdir(site.path("UPLOADS")), [])
        self.assertEqual(sorted(os.listdir(site.path("INBOX"))), ["notes.txt", "one.bin", "photo.jpg"])


class UploadStreamTest(ServerTestCase, unittest.TestCase):
    """The temporary file while the body is still arriving: in TmpDir, or beside the program when
    no tmpdir is configured (it is started without a directory in its name)."""

    def upload_in_two_halves(self, tmp_host_dir):
        data = some_bytes(3, 20000)
        whole = post(b"/cgi-bin/rcc", part(b'"dir"', b"C:\\") + file_part(data) + CLOSING, extra=LOGIN)
        half = whole.index(data) + 12000
        temp = os.path.join(tmp_host_dir, "TMP1.$$$")
        with socket.create_connection(("127.0.0.1", self.port), timeout=15) as s:
            s.sendall(whole[:half])
            # The bytes received so far are in the file before the next receive.
            wait_for(lambda: os.path.exists(temp) and os.path.getsize(temp) >= 11000, timeout=8,
                     what="the temporary file to fill")
            with open(temp, "rb") as f:
                self.assertTrue(data.startswith(f.read()))
            s.sendall(whole[half:])
            # The Centre owns the file and answers the form, which asked for no upload.
            self.assertTrue(read_to_close(s).startswith(b"HTTP/1.0 200 OK\r\n"))
        self.assertFalse(os.path.exists(temp))

    def test_in_the_configured_tmpdir(self):
        site = make_site("tmpdir = C:\\UPLOADS")
        os.makedirs(site.path("UPLOADS"))
        self.start(site)
        self.upload_in_two_halves(site.path("UPLOADS"))

    def test_beside_the_program_without_a_tmpdir(self):
        site = make_site()
        self.start(site)
        self.upload_in_two_halves(site.dir)

    def test_a_body_that_stops_short_is_given_up_after_the_receive_time_out(self):
        site = make_site()
        self.start(site, env={"OZNI_CLOCK_RATE": "20"})
        whole = post(b"/cgi-bin/rcc", file_part(some_bytes(4, 3000)) + CLOSING, extra=LOGIN)
        with socket.create_connection(("127.0.0.1", self.port), timeout=15) as s:
            s.sendall(whole[:-500])
            self.assertEqual(read_to_close(s), error_page(b"500 Cannot process POST data"))
        self.assertEqual(glob.glob(site.path("TMP*.$$$")), [])


if __name__ == "__main__":
    unittest.main()
