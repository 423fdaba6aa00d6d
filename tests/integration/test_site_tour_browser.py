"""Every page a user of the sample installation meets, in a real browser at a desktop's width and at
a phone's: headless Chromium, driven over its DevTools protocol, visits the site's pages, the
vending kiosk's machine page (kiosk runs beside a resident server), and the Remote Control Centre's
listings, an item's actions, its forms, a question before a delete and its result, the restart's
question and an upload's result pages, logged in as a user would. Each page must carry the site's
stylesheet, a viewport and the site's navigation and scroll no wider than the screen; and every
same-site link of every page is followed, whose reply must be an HTML page, a download the Centre
offers, or a resource a page loads (a script, a stylesheet, an image), never one of the server's
raw replies for programs. Screenshots go to site-browser/ under the build directory as tour-*.png.
Skipped, saying so, when no Chromium is installed."""
import base64
import os
import re
import socket
import unittest
import urllib.parse

import test_demos
from harness import BIN_DIR, split_reply
from test_browser import CHROMIUM, NO_CHROMIUM
import test_rcc_browser
from test_rcc_browser import LOGIN, Browser

ARTEFACTS = os.path.join(BIN_DIR, "site-browser")
SCREENS = (("desktop", test_rcc_browser.RemoteControlCentreBrowserTest.DESKTOP),
           ("phone", test_rcc_browser.RemoteControlCentreBrowserTest.PHONE))
PAGE_BACKGROUND = "rgb(246, 247, 249)"   # the site's stylesheet, loaded and applied
NAVIGATION = ["Home", "Lift", "Variables", "Demonstrations", "Remote Control Centre"]
SITE_PAGES = ("/", "/lift.htm", "/vars.htm", "/demos.htm", "/varboard.htm", "/kiosk.htm")
RESOURCES = (".js", ".css", ".png", ".gif", ".ico", ".jpg")   # what a page loads, not what a user reads
RCC = "/cgi-bin/rcc?ACTION="
AUTHORIZATION = b"Authorization: Basic " + base64.b64encode(("%s:%s" % LOGIN).encode())
FETCH_LIMIT = 30   # seconds for one reply


def fetch(port, path):
    """The reply to a GET of path, logged in, as (head, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=FETCH_LIMIT) as s:
        s.sendall(b"GET " + path.encode("latin-1") + b" HTTP/1.0\r\n" + AUTHORIZATION + b"\r\n\r\n")
        reply = b""
        while True:
            piece = s.recv(65536)
            if not piece:
                return split_reply(reply)
            reply += piece


@unittest.skipIf(CHROMIUM is None, NO_CHROMIUM)
class SiteTourBrowserTest(test_demos.DemoCase):
    def setUp(self):
        super().setUp()
        os.makedirs(self.site.path("DATA"))
        self.site.write("DATA/NOTE.TXT", "a note")
        self.resident()
        self.kiosk = self.piped("kiosk", "-n")
        self.kiosk.read_until(b"CGI vending demonstration program\n")
        test_demos.wait_for(lambda: fetch(self.port, "/cgi-bin/kiosk?action=")[0].startswith(b"HTTP/1.0 200"),
                            timeout=test_demos.ANSWER_LIMIT, what="kiosk's page")
        self.browser = Browser(self, LOGIN)
        self.url = "http://127.0.0.1:%d" % self.port
        self.links = {}   # every same-site link seen: its path -> the page it was seen on

    def tearDown(self):
        self.kiosk.press(b"\x1b")
        self.assertEqual(self.kiosk.finish()[0], 0)

    def check(self, screen, what):
        """The page on the screen is in the site's look and fits it; its links are noted."""
        b = self.browser
        look = b.evaluate("({bg: getComputedStyle(document.body).backgroundColor,"
                          " viewport: (document.querySelector('meta[name=viewport]') || {}).content,"
                          " nav: [...document.querySelectorAll('nav a')].map(a => a.innerText.trim()),"
                          " width: document.documentElement.scrollWidth,"
                          " links: [...document.querySelectorAll('a[href], link[href]')].map(a => a.href)"
                          "   .concat([...document.querySelectorAll('script[src], img[src]')].map(e => e.src)),"
                          " forms: [...document.forms].map(f => new URL(f.getAttribute('action') || '', location.href).href)})")
        self.assertEqual(look["bg"], PAGE_BACKGROUND, what + ": the site's stylesheet")
        self.assertEqual(look["viewport"], "width=device-width, initial-scale=1", what + ": a viewport")
        self.assertEqual(look["nav"], NAVIGATION, what + ": the site's navigation")
        self.assertLessEqual(look["width"], screen["width"], what + ": scrolls sideways")
        self.assertNotIn("<!--#", b.html(), what)
        for url in look["links"] + look["forms"]:
            self.assertTrue(url.startswith(self.url + "/"), "%s: %s leads elsewhere" % (what, url))
            target = url[len(self.url):]
            self.assertFalse(urllib.parse.urlsplit(target).path.upper().startswith(("/ZZCVPOP", "/__CVP")),
                             "%s: %s is a reply for programs" % (what, target))
        for url in look["links"]:
            self.links.setdefault(url[len(self.url):].split("#")[0], what)

    def visit(self, screen, name, path=None, action=None):
        """Opens path, or runs action, which leads to a new page; checks the page and keeps its picture."""
        b = self.browser
        if path is not None:
            b.open(self.url + path)
        else:
            action()
        self.check(screen, name)
        b.screenshot("tour-%s-%s.png" % (re.sub(r"[^a-z0-9]+", "-", name.lower()).strip("-"), screen["width"]),
                     ARTEFACTS)

    def test_every_page_looks_like_the_site_on_both_screens_and_no_link_leads_to_a_raw_reply(self):
        b = self.browser
        upload = os.path.join(b.profile, "UP.TXT")
        with open(upload, "w") as f:
            f.write("uploaded")
        for _, screen in SCREENS:
            width = screen["width"]
            b.call("Emulation.setDeviceMetricsOverride", screen)
            for path in SITE_PAGES:
                self.visit(screen, "page " + (path.strip("/").replace(".htm", "") or "index"), path)
            self.visit(screen, "kiosk machine", "/cgi-bin/kiosk?action=")
            self.visit(screen, "kiosk suspended", action=lambda: b.press("Suspend vending"))
            self.assertIn("Vending suspended.", b.text())
            self.visit(screen, "kiosk resumed", action=lambda: b.press("Resume vending"))
            # The Centre: its listings, an item's actions and the forms they lead to.
            self.visit(screen, "rcc listing", RCC + "dir&PATH=C:\\")
            self.visit(screen, "rcc listing webfiles", RCC + "dir&PATH=C:\\WEBFILES")
            self.visit(screen, "rcc listing data", RCC + "dir&PATH=C:\\DATA")
            self.visit(screen, "rcc item actions", RCC + "act&PATH=C:\\DATA\\NOTE.TXT")
            self.visit(screen, "rcc rename form", action=lambda: b.press("Rename file"))
            self.visit(screen, "rcc new directory form", RCC + "new+directory&PATH=C:\\DATA")
            self.visit(screen, "rcc date and time", RCC + "settings&PATH=C:\\")
            self.visit(screen, "rcc restart question", RCC + "boot&PATH=C:\\&PATH2=ask")
            self.assertIn("Restart the machine?", b.text())
            self.visit(screen, "rcc no such file", RCC + "act&PATH=C:\\DATA\\NOSUCH.TXT")
            # A delete: the question, then what was done.
            doomed = "DOOMED%d.TXT" % width
            self.site.write("DATA/" + doomed, "doomed")
            b.open(self.url + RCC + "act&PATH=C:\\DATA\\" + doomed)
            self.visit(screen, "rcc delete question", action=lambda: b.press("Delete file"))
            self.assertTrue(os.path.exists(self.site.path("DATA", doomed)))
            self.visit(screen, "rcc delete result", action=lambda: b.press("Delete"))
            self.assertIn("Deleted C:\\DATA\\%s." % doomed, b.text())
            # An upload: its form, its result, and the failure when the name is taken.
            for result, tick in (("upload result", True), ("upload failed", False)):
                self.visit(screen, "rcc upload form", RCC + "upload+file&PATH=C:\\DATA")
                b.choose_file(upload)
                self.visit(screen, "rcc " + result, action=lambda: b.press("Send the file", tick=tick))
                self.assertIn("Upload complete" if tick else "Upload failed", b.text())
        # Every link that any page showed leads to a page, a download or a page's resource.
        for target, seen_on in sorted(self.links.items()):
            with self.subTest(link=target, page=seen_on):
                head, body = fetch(self.port, target)
                self.assertTrue(head.startswith(b"HTTP/1.0 200"), head[:80])
                if urllib.parse.urlsplit(target).path.lower().endswith(RESOURCES):
                    continue
                if "ACTION=Download&" in target:
                    continue   # the file itself, as the listing offers it
                self.assertIn(b"Content-Type: text/html", head)
                self.assertRegex(body[:200], rb"^\s*<(?i:html)\b", "a raw reply, not a page: %r" % body[:80])
        # The tour saw what it set out to see.
        for expected in ("/", "/site.css", "/cvp.js", "/cgi-bin/kiosk?action=", "/kiosk.htm",
                         RCC + "dir&PATH=C:\\DATA", RCC + "settings&PATH=C:\\"):
            self.assertIn(expected, self.links)


if __name__ == "__main__":
    unittest.main()
