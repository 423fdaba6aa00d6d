"""The Remote Control Centre in a real browser: headless Chromium, driven over its DevTools
protocol, logs in with Basic credentials, lists C:\\, opens a directory, downloads a file, uploads
one through the page's own form, renames it (with and without the overwrite box), deletes it, makes
and removes a directory, and sets the date and time. Screenshots of the listings, an item's actions
page and the settings page are kept under the build directory (rcc-browser/). Skipped, saying so, when no Chromium is installed."""
import base64
import json
import select
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest
import urllib.request

from harness import BIN_DIR, ServerTestCase, Site, wait_for
from test_browser import CHROMIUM, NO_CHROMIUM, chromium_command

LOGIN = ("admin", "change-me")
STEP_LIMIT = 30           # seconds for one browser step
ARTEFACTS = os.path.join(BIN_DIR, "rcc-browser")
CLOCK_PAGE = '<p id="now"><!--#svar="DATE" --> <!--#svar="TIME" --></p>'


class WebSocket:
    """The client end of one WebSocket connection (RFC 6455): text messages, masked as a client
    must, pings answered."""

    def __init__(self, url, timeout=STEP_LIMIT):
        host_port, path = url[len("ws://"):].split("/", 1)
        host, port = host_port.split(":")
        self.sock = socket.create_connection((host, int(port)), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET /%s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
                           % (path, host_port, key)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise AssertionError("the browser closed the DevTools connection: %r" % head)
            head += chunk
        if not head.startswith(b"HTTP/1.1 101"):
            raise AssertionError("no WebSocket upgrade: %r" % head)
        self.pending = head[head.index(b"\r\n\r\n") + 4:]

    def _read(self, n):
        while len(self.pending) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError("the browser closed the DevTools connection")
            self.pending += chunk
        data, self.pending = self.pending[:n], self.pending[n:]
        return data

    def _frame(self, opcode, payload):
        mask = os.urandom(4)
        n = len(payload)
        head = bytes([0x80 | opcode])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", n)
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def send(self, text):
        self._frame(1, text.encode())

    def receive(self):
        message = b""
        while True:
            b0, b1 = self._read(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._read(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._read(8))[0]
            payload = self._read(n)
            opcode = b0 & 0x0F
            if opcode == 9:
                self._frame(10, payload)
                continue
            if opcode == 8:
                raise AssertionError("the browser closed the DevTools connection")
            message += payload
            if b0 & 0x80:
                return message.decode()

    def close(self):
        self.sock.close()


class Browser:
    """One headless Chromium with a profile of its own and its first tab, driven over DevTools.
    Every request pauses so that a Basic challenge is answered with the login, as a user types it."""

    def __init__(self, test, login):
        self.profile = tempfile.mkdtemp(prefix="ozni-chromium-")
        self.downloads = os.path.join(self.profile, "downloads")
        os.makedirs(self.downloads)
        command = chromium_command(self.profile, "--remote-debugging-port=0", "--window-size=900,1000")
        self.proc = subprocess.Popen(command + ["about:blank"], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        test.addCleanup(self.close)
        active = os.path.join(self.profile, "DevToolsActivePort")
        def port_line():
            if not os.path.exists(active):
                return None
            with open(active) as f:
                lines = f.read().split("\n")
            return int(lines[0]) if len(lines) > 1 and lines[0] else None
        port = wait_for(port_line, timeout=STEP_LIMIT, what="Chromium's DevTools port")
        targets = json.load(urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port, timeout=STEP_LIMIT))
        page = [t for t in targets if t["type"] == "page"][0]
        self.ws = WebSocket(page["webSocketDebuggerUrl"])
        self.next_id, self.events, self.login, self.challenges = 0, [], login, 0
        self.requested = []   # the URL of every request the browser made, in order
        self.call("Page.enable")
        self.call("Page.setDownloadBehavior", {"behavior": "allow", "downloadPath": self.downloads})
        self.call("Fetch.enable", {"handleAuthRequests": True, "patterns": [{"urlPattern": "*"}]})

    def close(self):
        try:
            self.ws.close()
        except Exception:
            pass
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=STEP_LIMIT)
        shutil.rmtree(self.profile, ignore_errors=True)

    def _send(self, method, params=None):
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params or {}}))
        return self.next_id

    def _dispatch(self, message):
        """Answers what the browser asks of its user; keeps every other event."""
        method, params = message.get("method"), message.get("params", {})
        if method == "Fetch.requestPaused":
            self.requested.append(params["request"]["url"])
            self._send("Fetch.continueRequest", {"requestId": params["requestId"]})
        elif method == "Fetch.authRequired":
            self.challenges += 1
            if self.login is None:
                answer = {"response": "CancelAuth"}
            else:
                answer = {"response": "ProvideCredentials", "username": self.login[0], "password": self.login[1]}
            self._send("Fetch.continueWithAuth", {"requestId": params["requestId"], "authChallengeResponse": answer})
        elif method is not None:
            self.events.append(method)

    def call(self, method, params=None):
        wanted = self._send(method, params)
        deadline = time.monotonic() + STEP_LIMIT
        while time.monotonic() < deadline:
            message = json.loads(self.ws.receive())
            if message.get("id") == wanted:
                if "error" in message:
                    raise AssertionError("%s: %s" % (method, message["error"]))
                return message.get("result", {})
            self._dispatch(message)
        raise AssertionError("no answer to " + method)

    def wait_event(self, name):
        deadline = time.monotonic() + STEP_LIMIT
        while name not in self.events:
            if time.monotonic() > deadline:
                raise AssertionError("no %s within %d s" % (name, STEP_LIMIT))
            self._dispatch(json.loads(self.ws.receive()))
        self.events.remove(name)

    def pump(self):
        """Answers what the browser asks meanwhile (a download's request pauses too)."""
        while self.ws.pending or select.select([self.ws.sock], [], [], 0.05)[0]:
            self._dispatch(json.loads(self.ws.receive()))

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        if "exceptionDetails" in result:
            raise AssertionError("%s: %s" % (expression, result["exceptionDetails"]))
        return result["result"].get("value")

    def open(self, url):
        self.events.clear()
        self.call("Page.navigate", {"url": url})
        self.wait_event("Page.loadEventFired")

    def act(self, expression):
        """Runs a script that leads to a new page (a click, a form sent) and waits for that page."""
        self.events.clear()
        self.evaluate(expression)
        self.wait_event("Page.loadEventFired")

    def text(self):
        return self.evaluate("document.body.innerText")

    def html(self):
        return self.evaluate("document.documentElement.outerHTML")

    def click_link(self, href_part):
        self.act("[...document.links].find(a => a.href.includes(%s)).click()" % json.dumps(href_part))

    def press(self, label, fill=None, tick=False):
        """Submits the form whose button reads `label`, after typing `fill` into its text field and
        ticking its checkbox when asked."""
        script = ("const b = [...document.querySelectorAll('input[type=submit]')].find(i => i.value == %s);"
                  "const f = b.form;" % json.dumps(label))
        if fill is not None:
            script += "f.querySelector('input[type=text]').value = %s;" % json.dumps(fill)
        if tick:
            script += "f.querySelector('input[type=checkbox]').checked = true;"
        self.act(script + "b.click()")

    def choose_file(self, path):
        root = self.call("DOM.getDocument")["root"]["nodeId"]
        node = self.call("DOM.querySelector", {"nodeId": root, "selector": "input[type=file]"})["nodeId"]
        self.call("DOM.setFileInputFiles", {"files": [path], "nodeId": node})

    def screenshot(self, name, folder=ARTEFACTS):
        """The whole page, also below the window, as a PNG file in folder."""
        size = self.call("Page.getLayoutMetrics")["cssContentSize"]
        clip = {"x": 0, "y": 0, "width": size["width"], "height": size["height"], "scale": 1}
        data = self.call("Page.captureScreenshot", {"format": "png", "clip": clip,
                                                    "captureBeyondViewport": True})["data"]
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(base64.b64decode(data))


@unittest.skipIf(CHROMIUM is None, NO_CHROMIUM)
class RemoteControlCentreBrowserTest(ServerTestCase, unittest.TestCase):
    PHONE = {"width": 390, "height": 844, "deviceScaleFactor": 2, "mobile": True}
    DESKTOP = {"width": 1280, "height": 900, "deviceScaleFactor": 1, "mobile": False}

    def setUp(self):
        site = Site()
        site.write("WEBFILES/clock.htm", CLOCK_PAGE)
        self.data = bytes(i * 37 % 253 for i in range(1234567))
        os.makedirs(site.path("DATA"))
        with open(site.path("DATA", "BIG.BIN"), "wb") as f:
            f.write(self.data)
        site.write("DATA/TAKEN.TXT", "taken")
        self.start(site, env={"OZNI_CLOCK_START": "2024-03-04T08:00:00"})
        self.browser = Browser(self, LOGIN)
        self.url = "http://127.0.0.1:%d" % self.port

    def evaluate_names(self):
        return self.browser.evaluate("[...document.querySelectorAll('pre a')].map(a => a.innerText)"
                                     ".filter(t => t)")

    def test_a_user_manages_files_and_the_clock(self):
        b = self.browser
        # The login: the first request is challenged, the browser answers with the credentials.
        b.open(self.url + "/cgi-bin/rcc?ACTION=dir&PATH=C:\\")
        self.assertGreaterEqual(b.challenges, 1)
        self.assertIn("Files in C:\\", b.text())
        self.assertIn("DATA", self.evaluate_names())
        b.screenshot("listing-root.png")
        # Into a directory: the big file's size right-aligned in its column.
        b.click_link("ACTION=dir&PATH=C:\\DATA")
        self.assertIn("Files in C:\\DATA", b.text())
        self.assertRegex(b.text(), r"BIG\.BIN {9}1,234,567 ")
        self.assertEqual(b.evaluate("document.images[0].naturalWidth"), 32)   # the parent icon loaded
        b.screenshot("listing-data.png")
        # A download through the listing's link: the same bytes.
        b.evaluate("[...document.links].find(a => a.innerText == 'BIG.BIN').click()")
        def downloaded():
            b.pump()
            return [n for n in os.listdir(b.downloads) if not n.endswith(".crdownload")
                    and os.path.getsize(os.path.join(b.downloads, n)) == len(self.data)]
        done = wait_for(downloaded, timeout=STEP_LIMIT, what="the download")
        with open(os.path.join(b.downloads, done[0]), "rb") as f:
            self.assertTrue(f.read() == self.data, "the downloaded bytes differ")
        # An upload through the page's own form.
        upload = os.path.join(b.profile, "NOTES.TXT")
        notes = bytes(range(256)) * 20
        with open(upload, "wb") as f:
            f.write(notes)
        b.press("Upload a file here")
        self.assertIn("Upload a file to C:\\DATA", b.text())
        b.choose_file(upload)
        b.press("Send the file")
        self.assertIn("Upload complete", b.text())
        with open(self.site.path("DATA", "NOTES.TXT"), "rb") as f:
            self.assertTrue(f.read() == notes, "the uploaded bytes differ")
        self.assertEqual([n for n in os.listdir(self.site.dir) if n.endswith(".$$$")], [])
        # Rename: onto an existing name without the box, then with it (a rename never replaces),
        # then to a free name.
        b.open(self.url + "/cgi-bin/rcc?ACTION=dir&PATH=C:\\DATA")
        b.click_link("ACTION=act&PATH=C:\\DATA\\NOTES.TXT")
        b.screenshot("item-actions.png")
        b.press("Rename file")
        b.press("Rename", fill="TAKEN.TXT")
        self.assertIn("C:\\DATA\\TAKEN.TXT exists already.", b.text())
        self.assertIn("C:\\DATA\\NOTES.TXT could not be renamed.", b.text())
        b.open(self.url + "/cgi-bin/rcc?ACTION=rename+form&PATH=C:\\DATA\\NOTES.TXT")
        b.press("Rename", fill="TAKEN.TXT", tick=True)
        self.assertIn("C:\\DATA\\NOTES.TXT could not be renamed. - File exists", b.text())
        with open(self.site.path("DATA", "TAKEN.TXT")) as f:
            self.assertEqual(f.read(), "taken")
        b.open(self.url + "/cgi-bin/rcc?ACTION=rename+form&PATH=C:\\DATA\\NOTES.TXT")
        b.press("Rename", fill="KEPT.TXT")
        self.assertIn("KEPT.TXT", self.evaluate_names())
        self.assertNotIn("NOTES.TXT", self.evaluate_names())
        # Delete it from its actions page.
        b.click_link("ACTION=act&PATH=C:\\DATA\\KEPT.TXT")
        b.press("Delete file")
        self.assertIn("Delete the file C:\\DATA\\KEPT.TXT?", b.text())   # the sample installation asks first
        self.assertTrue(os.path.exists(self.site.path("DATA", "KEPT.TXT")))
        b.press("Delete")
        self.assertIn("Deleted C:\\DATA\\KEPT.TXT.", b.text())
        self.assertNotIn("KEPT.TXT", self.evaluate_names())
        self.assertFalse(os.path.exists(self.site.path("DATA", "KEPT.TXT")))
        # Make a directory and remove it again.
        b.press("New directory")
        b.press("Create directory", fill="NEWDIR")
        self.assertIn("NEWDIR", self.evaluate_names())
        self.assertTrue(os.path.isdir(self.site.path("DATA", "NEWDIR")))
        b.screenshot("listing-with-new-directory.png")
        b.click_link("ACTION=act&PATH=C:\\DATA\\NEWDIR")
        b.press("Delete directory")
        self.assertTrue(os.path.isdir(self.site.path("DATA", "NEWDIR")))
        b.press("Remove")
        self.assertNotIn("NEWDIR", self.evaluate_names())
        self.assertFalse(os.path.exists(self.site.path("DATA", "NEWDIR")))
        # The date and time: the server variables follow, the host's clock does not.
        b.open(self.url + "/clock.htm")
        self.assertTrue(b.text().startswith("04-03-2024 08:0"), b.text())
        b.open(self.url + "/cgi-bin/rcc?ACTION=settings&PATH=x&DATE=25-12-2001&TIME=08:30:00")
        self.assertIn("Date and time updated", b.text())
        b.screenshot("settings.png")
        b.open(self.url + "/clock.htm")
        self.assertTrue(b.text().startswith("25-12-2001 08:30:"), b.text())
        self.assertGreater(time.localtime().tm_year, 2001)

    def assert_site_style(self, screen, what):
        """The page in the site's look: its stylesheet, a viewport, the site's navigation, and no
        wider than the screen."""
        b = self.browser
        look = b.evaluate("({bg: getComputedStyle(document.body).backgroundColor,"
                          " viewport: !!document.querySelector('meta[name=viewport]'),"
                          " nav: [...document.querySelectorAll('nav a')].map(a => a.innerText),"
                          " width: document.documentElement.scrollWidth})")
        self.assertEqual(look["bg"], "rgb(246, 247, 249)", what)
        self.assertTrue(look["viewport"], what)
        self.assertIn("Home", look["nav"], what)
        self.assertIn("Remote Control Centre", look["nav"], what)
        self.assertLessEqual(look["width"], screen["width"], what)

    def test_the_centre_looks_like_the_site_and_asks_before_it_deletes_or_restarts(self):
        b = self.browser
        for name, screen in (("desktop", self.DESKTOP), ("phone", self.PHONE)):
            b.call("Emulation.setDeviceMetricsOverride", screen)
            self.site.write("DATA/DOOMED.TXT", "doomed")
            self.site.write("DATA/Mixed.txt", "mixed")
            os.makedirs(self.site.path("DATA", "OLD"), exist_ok=True)
            b.open(self.url + "/cgi-bin/rcc?ACTION=dir&PATH=C:\\DATA")
            self.assert_site_style(screen, name + ": listing")
            # The listing's fixed columns scroll inside their own box rather than widen the page.
            self.assertEqual(b.evaluate("getComputedStyle(document.querySelector('pre')).overflowX"), "auto")
            b.screenshot("styled-listing-%s.png" % name)
            # The links to the settings and the restart, and names in the case they are listed in.
            links = b.evaluate("[...document.querySelectorAll('.tools a')].map(a => a.innerText)")
            self.assertEqual(links, ["Files", "Date and time", "Restart"], name)
            self.assertIn("Mixed.txt", self.evaluate_names())
            b.click_link("ACTION=act&PATH=C:\\DATA\\Mixed.txt")
            self.assertIn("C:\\DATA\\Mixed.txt", b.text())
            self.assert_site_style(screen, name + ": actions")
            # A file: asked first; the reload of the result deletes nothing more.
            b.open(self.url + "/cgi-bin/rcc?ACTION=act&PATH=C:\\DATA\\DOOMED.TXT")
            b.press("Delete file")
            self.assert_site_style(screen, name + ": the question")
            self.assertTrue(os.path.exists(self.site.path("DATA", "DOOMED.TXT")), name)
            b.press("Delete")
            self.assertIn("Deleted C:\\DATA\\DOOMED.TXT.", b.text())
            self.assertFalse(os.path.exists(self.site.path("DATA", "DOOMED.TXT")), name)
            self.site.write("DATA/DOOMED.TXT", "again")   # a new file under the same name
            b.open(b.evaluate("location.href"))
            self.assertIn("Nothing was done", b.text())
            self.assertNotIn("Deleted", b.text())
            self.assertTrue(os.path.exists(self.site.path("DATA", "DOOMED.TXT")), name)
            # A directory: the same.
            b.open(self.url + "/cgi-bin/rcc?ACTION=act&PATH=C:\\DATA\\OLD")
            b.press("Delete directory")
            self.assertIn("Remove the directory C:\\DATA\\OLD?", b.text())
            b.press("Back to the listing")   # going back removes nothing
            self.assertTrue(os.path.isdir(self.site.path("DATA", "OLD")), name)
            b.open(self.url + "/cgi-bin/rcc?ACTION=act&PATH=C:\\DATA\\OLD")
            b.press("Delete directory")
            b.press("Remove")
            self.assertIn("Removed the directory C:\\DATA\\OLD.", b.text())
            self.assertFalse(os.path.exists(self.site.path("DATA", "OLD")), name)
            os.makedirs(self.site.path("DATA", "OLD"))
            b.open(b.evaluate("location.href"))
            self.assertIn("Nothing was done", b.text())
            self.assertTrue(os.path.isdir(self.site.path("DATA", "OLD")), name)
            # The upload's result page.
            upload = os.path.join(b.profile, "UP.TXT")
            with open(upload, "w") as f:
                f.write("up")
            b.open(self.url + "/cgi-bin/rcc?ACTION=upload+file&PATH=C:\\DATA")
            self.assert_site_style(screen, name + ": upload form")
            b.choose_file(upload)
            b.press("Send the file", tick=True)
            self.assertIn("Upload complete", b.text())
            self.assertIn("Uploaded C:\\DATA\\UP.TXT.", b.text())
            self.assert_site_style(screen, name + ": upload result")
            b.screenshot("styled-upload-%s.png" % name)
            # The date and time through its own page.
            b.click_link("ACTION=settings")
            self.assert_site_style(screen, name + ": date and time")
            self.assertRegex(b.evaluate("document.querySelector('input[name=DATE]').value"), r"^\d\d-\d\d-\d{4}$")
            b.act("document.querySelector('input[name=DATE]').value = '24-12-2009';"
                  "document.querySelector('input[name=TIME]').value = '18:00:00';"
                  "document.querySelector('input[value=\"Set the date and time\"]').click()")
            self.assertIn("Date and time updated", b.text())
            b.open(self.url + "/clock.htm")
            self.assertTrue(b.text().startswith("24-12-2009 18:0"), b.text())
        # The restart: asked first, and the reload of its result restarts nothing more.
        b.open(self.url + "/cgi-bin/rcc?ACTION=dir&PATH=C:\\")
        b.click_link("ACTION=boot")
        self.assertIn("Restart the machine?", b.text())
        self.assert_site_style(self.PHONE, "restart question")
        b.press("Restart now")
        self.assertIn("The machine restarts now.", b.text())
        result = b.evaluate("location.href")
        self.server.read_starts(2)
        # The restarted server answers the reload of the result page without restarting again.
        wait_for(lambda: self.reload_says(result, "Nothing was done"), timeout=15,
                 what="the reload of the restart's result")
        time.sleep(2)
        self.server.read_starts(2)
        self.assertEqual(self.server.out.count(b"Running in foreground mode\n"), 2)

    def reload_says(self, url, text):
        try:
            self.browser.open(url)
        except AssertionError:
            return False
        return text in self.browser.text()

    def test_without_the_login_the_browser_gets_the_refusal(self):
        b = self.browser
        b.login = None   # the user cancels the login
        b.open(self.url + "/cgi-bin/rcc?ACTION=dir&PATH=C:\\")
        self.assertEqual(b.challenges, 1)
        self.assertIn("Server error: 401 Access Denied", b.text())
        self.assertNotIn("Files in", b.text())

if __name__ == "__main__":
    unittest.main()
