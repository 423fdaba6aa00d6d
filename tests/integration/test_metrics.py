"""The metrics page of the real server programs: promtool finds nothing wrong with it after
requests of every kind, a HEAD gets the header alone, access control covers it, and a real
Prometheus server on loopback scrapes a server whose lift runs and answers queries for the lift's
position and for HITS through its HTTP API."""
import base64
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

from harness import (SERVER_LINE, ServerTestCase, Site, cvp_get, cvp_tcp, cvp_udp, curl, datagram,
                     free_port, read_exactly, request, split_reply, wait_for)

PROMTOOL = shutil.which("promtool")
PROMETHEUS = shutil.which("prometheus")
TOOLS_MISSING = "promtool and prometheus are not installed (Debian: prometheus)"

METRICS_HEAD = (b"HTTP/1.0 200 OK\r\n" + SERVER_LINE + b"\r\nContent-Type: text/plain; version=0.0.4\r\n\r\n")
SUBSCRIBED_END = b"Connection: Keep-alive\r\n\r\n"
SAMPLE = re.compile(r"^([a-z_]+)(\{[^}]*\})? (\S+)$")
OPS_TOKEN = base64.b64encode(b"ops:secret").decode()


def metrics(port, headers=()):
    """The page's body as text; the reply must start with the metrics header."""
    raw = request(port, b"GET", b"/__METRICS", headers)
    assert raw.startswith(METRICS_HEAD), raw[:300]
    return raw[len(METRICS_HEAD):].decode("utf-8")


def samples(body):
    """{(name, labels text): value} of every sample line."""
    found = {}
    for line in body.splitlines():
        m = SAMPLE.match(line)
        if m:
            found[(m.group(1), m.group(2) or "")] = float(m.group(3))
    return found


def promtool_check(test, body):
    proc = subprocess.run([PROMTOOL, "check", "metrics"], input=body.encode(), capture_output=True, timeout=30)
    test.assertEqual(proc.returncode, 0, "promtool: %s%s" % (proc.stdout.decode(), proc.stderr.decode()))
    test.assertEqual(proc.stdout + proc.stderr, b"", "promtool has remarks")


@unittest.skipUnless(PROMTOOL, TOOLS_MISSING)
class MetricsPageTest(ServerTestCase, unittest.TestCase):
    def open_channels(self):
        """A stream channel, a datagram channel with a watch and a page's event stream, all kept
        open until the test ends."""
        stream = socket.create_connection(("127.0.0.1", self.port), timeout=15)
        self.addCleanup(stream.close)
        stream.sendall(b"SUBCH ch=1 HTTP/1.0\r\n\r\n")
        got = b""
        while not got.endswith(SUBSCRIBED_END):
            got += stream.recv(1)
        dgram = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(dgram.close)
        dgram.bind(("127.0.0.1", 0))
        dgram.settimeout(15)
        dgram.sendto(b"SUBCH ch=1 HTTP/1.0\r\n\r\n", ("127.0.0.1", self.udp_port))
        dgram.recvfrom(2048)
        line = b"CVPWATCH var=POS&prt=%d HTTP/1.0" % dgram.getsockname()[1]
        self.assertIsNotNone(cvp_udp(self.udp_port, line))
        events = socket.create_connection(("127.0.0.1", self.port), timeout=15)
        self.addCleanup(events.close)
        events.sendall(b"GET /__CVPEVENTS?var=POS&var=FLOOR1 HTTP/1.0\r\n\r\n")
        got = b""
        while b"FLOOR1" not in got:
            got += events.recv(4096)

    def test_the_page_is_clean_after_requests_of_every_kind_and_counts_them(self):
        self.start()
        # Requests of every kind: pages, a HEAD, an upload, CVP by connection, door and datagram,
        # a wrong login, a datagram the server does not serve, and the watch channels.
        self.assertEqual(split_reply(request(self.port, b"GET", b"/"))[0].split(b"\r\n")[0], b"HTTP/1.0 200 OK")
        request(self.port, b"HEAD", b"/")
        upload = self.site.path("up.txt")
        with open(upload, "w") as f:
            f.write("uploaded\n")
        code, head, _ = curl(self.port, "/cgi-bin/rcc", "-u", "admin:change-me", "-F", "action=upload",
                             "-F", "path=C:\\INBOX", "-F", "uploadname=@%s" % upload)
        self.assertEqual(code, 0)
        self.assertTrue(head.startswith(b"HTTP/1.0 200"), head)
        curl(self.port, "/cgi-bin/rcc?", "-u", "admin:wrong")
        self.assertEqual(cvp_get(self.port, b"POS"), b"0")
        cvp_tcp(self.port, b"CVPSET var=CALL3&val=OFF HTTP/1.0")
        request(self.port, b"GET", b"/ZZCVPOP?op=CVPGET&var=POS")
        self.assertIsNotNone(cvp_udp(self.udp_port, b"CVPPING ver=CVP/2.12 HTTP/1.0"))
        self.assertEqual(datagram(self.udp_port, b"POST / HTTP/1.0\r\n\r\n", timeout=0.5)[0], None)
        self.open_channels()
        self.assertIsNotNone(cvp_udp(self.udp_port, b"CVPCREATE var=NEW&val=-2.5e1 HTTP/1.0"))
        cvp_tcp(self.port, b"CVPCREATE var=WORD&val=hello HTTP/1.0")
        cvp_tcp(self.port, b"CVPCREATE var=QUO\"TE&val=ON HTTP/1.0")

        body = metrics(self.port)
        promtool_check(self, body)
        got = samples(body)
        for key, least in [
            (("ozni_requests_total", '{method="GET"}'), 3),
            (("ozni_requests_total", '{method="HEAD"}'), 1),
            (("ozni_requests_total", '{method="POST"}'), 1),
            (("ozni_requests_total", '{method="SUBCH"}'), 2),
            (("ozni_cvp_requests_total", '{method="CVPGET",transport="tcp"}'), 1),
            (("ozni_cvp_requests_total", '{method="CVPGET",transport="door"}'), 1),
            (("ozni_cvp_requests_total", '{method="CVPPING",transport="udp"}'), 1),
            (("ozni_cvp_requests_total", '{method="CVPWATCH",transport="udp"}'), 1),
            (("ozni_hits_total", ""), 4),
            (("ozni_login_failures_total", ""), 1),
            (("ozni_datagrams_received_total", ""), 5),   # the POST among them, served or not
            (("ozni_sent_bytes_total", ""), 1000),
            (("ozni_uploads_total", ""), 1),
            (("ozni_uptime_seconds", ""), 0),
        ]:
            with self.subTest(sample=key):
                self.assertGreaterEqual(got.get(key, -1), least)
        self.assertEqual(got[("ozni_cvp_requests_total", '{method="CVPCREATE",transport="udp"}')], 1)
        self.assertEqual(got[("ozni_requests_total", '{method="POST"}')], 1, "the POST datagram is not served")
        self.assertEqual(got[("ozni_watch_channels", '{kind="stream"}')], 1)
        self.assertEqual(got[("ozni_watch_channels", '{kind="datagram"}')], 1)
        self.assertEqual(got[("ozni_watch_channels", '{kind="event_stream"}')], 1)
        self.assertEqual(got[("ozni_watches", "")], 3)
        self.assertEqual(got[("ozni_variable_store_size_bytes", "")], 4096)
        self.assertEqual(got[("ozni_cgi_slots_busy", "")], 0)
        self.assertEqual(got[("ozni_local_programs", "")], 0)
        # Every variable counts; the numbers and switches are shown, escaped, and nothing else.
        self.assertEqual(got[("ozni_variables", "")], 19)
        self.assertEqual(got[("ozni_variable", '{name="NEW"}')], -25)
        self.assertEqual(got[("ozni_variable", '{name="FLOOR1"}')], 1)
        self.assertEqual(got[("ozni_variable", '{name="QUO\\"TE"}')], 1)
        self.assertNotIn(("ozni_variable", '{name="WORD"}'), got)
        # The mail build counts mails by result, none yet.
        self.assertEqual(got[("ozni_mails_total", '{result="ok"}')], 0)

    def test_the_build_without_mail_has_no_mail_family(self):
        self.start(name="ozniweb")
        body = metrics(self.port)
        promtool_check(self, body)
        self.assertNotIn("ozni_mails_total", body)
        self.assertIn("\nozni_variable{name=\"POS\"} 0\n", body)

    def test_head_gets_the_header_alone_and_a_datagram_nothing(self):
        self.start()
        self.assertEqual(request(self.port, b"HEAD", b"/__METRICS"), METRICS_HEAD)
        self.assertEqual(datagram(self.udp_port, b"GET /__METRICS HTTP/1.0\r\n\r\n", timeout=0.5)[0], None)

    def test_access_control_covers_the_page(self):
        site = Site()
        site.write("pwd", site.read("pwd") + "accesscontrol = /__METRICS;ops;%s\n" % OPS_TOKEN)
        self.start(site)
        refused = request(self.port, b"GET", b"/__METRICS")
        self.assertTrue(refused.startswith(b"HTTP/1.0 401 Access Denied\r\n"), refused)
        self.assertTrue(request(self.port, b"GET", b"/__metrics/../__METRICS").startswith(b"HTTP/1.0 40"))
        body = metrics(self.port, [b"Authorization: Basic " + OPS_TOKEN.encode()])
        promtool_check(self, body)
        self.assertIn("\nozni_login_failures_total 0\n", body, "a browser's first try without a token is no failure")


@unittest.skipUnless(PROMETHEUS, TOOLS_MISSING)
class PrometheusScrapeTest(ServerTestCase, unittest.TestCase):
    def start_prometheus(self, target_port, metrics_path):
        storage = tempfile.mkdtemp(prefix="ozni-prometheus-")
        self.addCleanup(shutil.rmtree, storage, True)
        config = os.path.join(storage, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                    "scrape_configs:\n  - job_name: ozni\n    metrics_path: %s\n"
                    "    static_configs:\n      - targets: ['127.0.0.1:%d']\n" % (metrics_path, target_port))
        self.prom_port = free_port()   # outside the outgoing connections' range
        log = open(os.path.join(storage, "log"), "wb")
        self.addCleanup(log.close)
        proc = subprocess.Popen([PROMETHEUS, "--config.file=" + config, "--storage.tsdb.path=" + os.path.join(storage, "data"),
                                 "--web.listen-address=127.0.0.1:%d" % self.prom_port],
                                stdout=log, stderr=subprocess.STDOUT, cwd=storage)

        def stop():
            proc.terminate()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        self.addCleanup(stop)
        self.prom_log = os.path.join(storage, "log")

    def query(self, expression):
        """The instant vector of the expression: [(labels, value)], or None while Prometheus
        cannot answer yet."""
        url = "http://127.0.0.1:%d/api/v1/query?%s" % (self.prom_port, urllib.parse.urlencode({"query": expression}))
        try:
            with urllib.request.urlopen(url, timeout=5) as reply:
                answer = json.load(reply)
        except OSError:
            return None
        self.assertEqual(answer["status"], "success", answer)
        return [(r["metric"], float(r["value"][1])) for r in answer["data"]["result"]]

    def test_prometheus_scrapes_the_running_lift_and_the_hits(self):
        self.start()
        self.start_prometheus(self.port, "/__METRICS")
        try:
            wait_for(lambda: self.query('up{job="ozni"}') == [({"__name__": "up", "instance": "127.0.0.1:%d" % self.port,
                                                                 "job": "ozni"}, 1.0)],
                     timeout=15, interval=0.25, what="a first scrape")
        except AssertionError:
            with open(self.prom_log) as f:
                raise AssertionError("Prometheus log: " + f.read()[-3000:])
        for _ in range(3):
            request(self.port, b"GET", b"/")
        # The lift runs from floor 1 (position 0) to floor 3 (position 20), two a second: the
        # scrapes see it on its way and then where it stopped, as the server holds it.
        cvp_tcp(self.port, b"CVPSET var=CALL3&val=ON HTTP/1.0")
        series = {"__name__": "ozni_variable", "instance": "127.0.0.1:%d" % self.port, "job": "ozni", "name": "POS"}

        def position():
            result = self.query('ozni_variable{name="POS"}')
            return result[0][1] if result and result[0][0] == series else None
        wait_for(lambda: (position() or 0) > 0, timeout=15, interval=0.25, what="a scraped position on the way")
        self.assertLess(position(), 20, "the lift was seen moving")
        wait_for(lambda: position() == 20, timeout=20, interval=0.25, what="the scraped position 20")
        self.assertEqual(cvp_get(self.port, b"POS"), b"20")
        # HITS: our three pages and the scrapes before the last one, counted as the server counts.
        wait_for(lambda: (self.query("ozni_hits_total") or [({}, 0)])[0][1] >= 3 + 1, timeout=10, interval=0.25,
                 what="the hits of our pages and a scrape")
        hits = self.query("ozni_hits_total")
        self.assertEqual([labels for labels, _ in hits],
                         [{"__name__": "ozni_hits_total", "instance": "127.0.0.1:%d" % self.port, "job": "ozni"}])
        self.assertLessEqual(hits[0][1], samples(metrics(self.port))[("ozni_hits_total", "")])
        gets = self.query('ozni_requests_total{method="GET"}')[0][1]
        self.assertGreaterEqual(gets, hits[0][1], "every hit here is a GET")


if __name__ == "__main__":
    unittest.main()
