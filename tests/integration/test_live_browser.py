"""A live page in a real browser: headless Chromium opens a page that uses /cvp.js, calls the lift
from the page and follows its position over the event stream (on a fast clock), shows a value as
text, and leaves; the page reports what it saw in variables, and its channel is freed once it has
left. Skipped, saying so, when no Chromium is installed."""
import shutil
import subprocess
import tempfile
import unittest

from harness import ServerTestCase, Site, cvp_reply, cvp_tcp, split_reply, request, wait_for
from test_browser import CHROMIUM, NO_CHROMIUM, chromium_command

BROWSER_LIMIT = 60
MARKUP = "<b>\u00fc</b> 5% & more"   # markup, a non-ASCII letter, "%" and "&"

# The page: the lift's position and floor 3 lamp over one stream, MARKUP shown by cvp.bind over
# another; what it sees goes into variables the test reads: SEEN (each position), SHOWN (the bound
# element's child elements, text, and whether cvp.get agrees), API (the results of create, a second
# create, remove and a get of the removed name). Once the lift is at floor 3 it leaves for away.htm.
LIVE_PAGE = """<HTML><BODY>
<P>Position <SPAN id="pos">?</SPAN>; <SPAN id="markup" data-cvp="MARKUP">?</SPAN></P>
<SCRIPT SRC="/cvp.js"></SCRIPT>
<SCRIPT>
var reports = Promise.resolve();
function report(name, value) {
    reports = reports.then(function () { return cvp.set(name, value); });
}
function code(p) {
    return p.then(function () { return 0; }, function (e) { return e.code; });
}

var markup = document.getElementById("markup");
new MutationObserver(function (changes, observer) {
    observer.disconnect();
    cvp.get("MARKUP").then(function (value) {
        report("SHOWN", markup.childElementCount + "|" + markup.textContent + "|" + (value === markup.textContent));
    });
}).observe(markup, {childList: true, characterData: true, subtree: true});
cvp.bind(document);

var results = [];
reports = reports.then(function () { return code(cvp.create("BYPAGE", "made")); }).then(function (c) {
    results.push(c);
    return code(cvp.create("BYPAGE", "again"));
}).then(function (c) {
    results.push(c);
    return code(cvp.remove("BYPAGE"));
}).then(function (c) {
    results.push(c);
    return code(cvp.get("BYPAGE"));
}).then(function (c) {
    results.push(c);
    return cvp.set("API", results.join(","));
});

var seen = [], called = false;
cvp.watch(["POS", "FLOOR3"], function (name, value) {
    if (name === "POS") {
        document.getElementById("pos").textContent = value;
        seen.push(value);
        report("SEEN", seen.join(","));
    }
    if (!called) {
        called = true;
        report("CALL3", "ON");
    }
    if (name === "FLOOR3" && value === "ON" && seen.length > 1) {
        reports.then(function () { location.href = "/away.htm"; });
    }
});
</SCRIPT>
</BODY></HTML>
"""


def cvp_text(value):
    """A CVP value sent to the server: every byte that is not a letter or digit as %XX."""
    return b"".join(bytes([b]) if b < 128 and chr(b).isalnum() else b"%%%02X" % b for b in value.encode("utf-8"))


def cvp_decoded(value):
    """The text of a value as a CVPGET reply escapes it ("%%", and "%XX" for other bytes)."""
    out, i = bytearray(), 0
    while i < len(value):
        if value[i:i + 2] == b"%%":
            out += b"%"
            i += 2
        elif value[i:i + 1] == b"%":
            out.append(int(value[i + 1:i + 3], 16))
            i += 3
        else:
            out += value[i:i + 1]
            i += 1
    return out.decode("utf-8")


@unittest.skipIf(CHROMIUM is None, NO_CHROMIUM)
class LiveBrowserTest(ServerTestCase, unittest.TestCase):
    def open_page(self, path):
        """Headless Chromium showing the page until the test ends (given a page and nothing to
        dump, it stays open), with a profile of its own."""
        profile = tempfile.mkdtemp(prefix="ozni-chromium-")
        self.addCleanup(shutil.rmtree, profile, True)
        command = chromium_command(profile)
        browser = subprocess.Popen(command + ["http://127.0.0.1:%d%s" % (self.port, path)],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        self.addCleanup(self.close_browser, browser)
        return browser

    @staticmethod
    def close_browser(browser):
        browser.terminate()
        try:
            browser.wait(15)
        except subprocess.TimeoutExpired:
            browser.kill()
            browser.wait()

    def value(self, name):
        reply = cvp_tcp(self.port, b"CVPGET var=" + name + b" HTTP/1.0")
        lines = split_reply(reply)[1].split(b"\r\n")
        return cvp_decoded(lines[1][4:]) if lines[0] == b"0" else None

    def num_watch(self):
        return int(split_reply(request(self.port, b"GET", b"/watch.htm"))[1])

    def test_a_live_page_follows_a_trip_it_called_and_frees_its_channel_when_it_leaves(self):
        site = Site()
        site.write("WEBFILES/live.htm", LIVE_PAGE)
        site.write("WEBFILES/away.htm", "<HTML><BODY>away</BODY></HTML>")
        site.write("WEBFILES/watch.htm", "<!--#svar=\"NUMWATCH\" -->")
        self.start(site, env={"OZNI_CLOCK_RATE": "10"})
        for name, value in ((b"SEEN", b""), (b"SHOWN", b""), (b"API", b""), (b"MARKUP", cvp_text(MARKUP))):
            self.assertEqual(cvp_tcp(self.port, b"CVPCREATE var=" + name + b"&val=" + value + b" HTTP/1.0"),
                             cvp_reply(0))
        before = self.num_watch()
        browser = self.open_page("/live.htm")
        wait_for(lambda: self.num_watch() == before + 3, timeout=BROWSER_LIMIT,
                 what="the page's two streams and their three watches")

        # The position climbs in steps of two from floor 1 to floor 3, each step an event.
        wait_for(lambda: (self.value(b"SEEN") or "").endswith(",20"), timeout=BROWSER_LIMIT,
                 what="the page to see the lift at floor 3")
        steps = self.value(b"SEEN").split(",")
        steps = [p for i, p in enumerate(steps) if i == 0 or p != steps[i - 1]]   # a reconnection repeats one
        self.assertEqual(steps, [str(p) for p in range(0, 22, 2)])
        # The value went into the page as text: no element, every character as it was set.
        self.assertEqual(self.value(b"SHOWN"), "0|" + MARKUP + "|true")
        self.assertEqual(self.value(b"API"), "0,-9,0,-5")
        self.assertIsNone(self.value(b"BYPAGE"))

        # The page has left for another: its channels and watches are gone, the browser still runs.
        wait_for(lambda: self.num_watch() == before, timeout=BROWSER_LIMIT,
                 what="the page's watches to go when it left")
        self.assertIsNone(browser.poll(), "the browser ended instead of leaving the page")


if __name__ == "__main__":
    unittest.main()
