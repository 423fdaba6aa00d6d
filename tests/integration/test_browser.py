"""The sample page in a real browser: headless Chromium reads the page with the lift table and the
server texts expanded, follows a "call" link as a browser without JavaScript does (to the lift
page, never to the server's raw answer), calls through the ZZCVPOP door as a program does, and
reads the page again after the lift has moved. Skipped, saying so, when no Chromium is installed."""
import html.parser
import os
import shutil
import subprocess
import tempfile
import unittest

from harness import ServerTestCase, cvp_get, wait_for

MORNING = "2024-03-04T08:00:00"
BROWSER_LIMIT = 90


def find_chromium():
    named = os.environ.get("OZNI_CHROMIUM")
    if named:
        return named if os.path.exists(named) else shutil.which(named)
    return shutil.which("chromium") or shutil.which("chromium-browser")


CHROMIUM = find_chromium()
NO_CHROMIUM = ("no Chromium installed (chromium or chromium-browser on PATH, or OZNI_CHROMIUM): "
               "the browser tests are skipped")


def chromium_command(profile, *options):
    """Headless Chromium with a profile of its own, quiet towards the network, and the options."""
    command = [CHROMIUM, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               "--user-data-dir=" + profile] + list(options)
    if os.geteuid() == 0:
        command.append("--no-sandbox")   # Chromium refuses to run its sandbox as root
    return command


class PageReader(html.parser.HTMLParser):
    """The text of a dumped DOM, its table rows as lists of cell texts, and its links."""

    def __init__(self, dom):
        super().__init__()
        self.text, self.rows, self.links = "", [], []
        self._row, self._cell, self._link = None, None, None
        self.feed(dom)
        self.close()

    def handle_starttag(self, tag, attrs):
        if tag == "tr":
            self._row = []
        elif tag in ("td", "th"):
            self._cell = ""
        elif tag == "a":
            self._link = [dict(attrs).get("href"), ""]

    def handle_endtag(self, tag):
        if tag == "tr" and self._row is not None:
            self.rows.append(self._row)
            self._row = None
        elif tag in ("td", "th") and self._cell is not None:
            self._row.append(self._cell.strip())
            self._cell = None
        elif tag == "a" and self._link is not None:
            self.links.append(tuple(self._link))
            if self._row is not None:
                self._row.append(("link", self._link[0]))
            self._link = None

    def handle_data(self, data):
        self.text += data
        if self._cell is not None:
            self._cell += data
        if self._link is not None:
            self._link[1] += data


@unittest.skipIf(CHROMIUM is None, NO_CHROMIUM)
class BrowserTest(ServerTestCase, unittest.TestCase):
    def dump(self, path):
        """The DOM of a page as headless Chromium builds it, with a profile of its own."""
        profile = tempfile.mkdtemp(prefix="ozni-chromium-")
        self.addCleanup(shutil.rmtree, profile, True)
        command = chromium_command(profile)
        url = "http://127.0.0.1:%d%s" % (self.port, path)
        proc = subprocess.run(command + ["--dump-dom", url], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=BROWSER_LIMIT)
        self.assertEqual(proc.returncode, 0, proc.stderr.decode("latin-1")[-2000:])
        return proc.stdout.decode("utf-8")

    def lift_rows(self, page):
        """{floor: (lamp, link of its call button)} from the lift table."""
        self.assertEqual(page.rows[0], ["Floor", "Lamp", "Call"])
        rows = {}
        for cells in page.rows[1:]:
            floor, lamp, (_, href), caption = cells
            self.assertEqual(caption, "call")
            rows[floor] = (lamp, href)
        return rows

    def test_the_page_shows_the_lift_table_and_the_server_texts(self):
        self.start(env={"OZNI_CLOCK_START": MORNING})
        dom = self.dump("/")
        page = PageReader(dom)
        self.assertNotIn("<!--#", dom)
        self.assertNotIn("NOT FOUND", dom)
        self.assertIn("<title>Ozni Brantor + Email</title>", dom)
        self.assertIn("Ozni Brantor + Email 2.1 build 0912", page.text)
        self.assertIn("This machine is 127.0.0.1, up for 00:00:", page.text)
        self.assertRegex(page.text, r",\s+\d+ pages served\. ")
        self.assertIn("Today is 04-03-2024, 08:0", page.text)
        self.assertIn("Position 0, motor up OFF, down OFF,\n0 stops, 0 hours run.", page.text)
        rows = self.lift_rows(page)
        self.assertEqual({floor: lamp for floor, (lamp, _) in rows.items()},
                         {"3": "OFF", "2": "OFF", "1": "ON"})
        self.assertEqual({href for _, href in rows.values()}, {"/lift.htm"})

    def test_a_call_link_leads_to_the_lift_page_and_the_door_calls_for_programs(self):
        self.start(env={"OZNI_CLOCK_RATE": "20", "OZNI_CLOCK_START": MORNING})
        link = self.lift_rows(PageReader(self.dump("/")))["3"][1]
        # A browser that follows the link (its script calls in place) gets a page, not a result code.
        dom = self.dump(link)
        self.assertIn("<title>The lift - Ozni Brantor + Email</title>", dom)
        self.assertEqual(cvp_get(self.port, b"CALL3"), b"OFF")
        # A program's GET through the ZZCVPOP door is answered with the result code.
        answer = PageReader(self.dump("/ZZCVPOP?op=CVPSET&var=CALL3&val=ON"))
        self.assertEqual(answer.text.strip(), "0")
        wait_for(lambda: cvp_get(self.port, b"NUMOP") == b"1", timeout=60,
                 what="the lift to stop at floor 3")
        page = PageReader(self.dump("/"))
        self.assertEqual({floor: lamp for floor, (lamp, _) in self.lift_rows(page).items()},
                         {"3": "ON", "2": "OFF", "1": "OFF"})
        self.assertIn("Position 20, motor up OFF, down OFF,\n1 stops,", page.text)


if __name__ == "__main__":
    unittest.main()
