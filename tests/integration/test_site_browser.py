"""The sample installation's own pages in a real browser: headless Chromium, driven over its
DevTools protocol, opens every page of site/WEBFILES as the server sends it, calls the lift from
the lift page and follows the trip in its live view, calls it from the index page's links without
leaving the page and sees the calls wait and the lamps change, creates, sets and deletes (after
its question) a variable with the variables page's controls and sees the changed row marked, and
sets the board's variables from the variable board page, which refuses a pitch that is no number. Every
request the pages make goes to the server itself. Screenshots of every page are kept under the
build directory (site-browser/). Skipped, saying so, when no Chromium is installed."""
import html.parser
import json
import os
import socket
import time
import unittest

from harness import (BIN_DIR, ServerTestCase, Site, cvp_get, cvp_list, cvp_reply, cvp_result, cvp_tcp, request,
                     split_reply, wait_for)
from test_browser import CHROMIUM, NO_CHROMIUM
from test_rcc_browser import Browser

ARTEFACTS = os.path.join(BIN_DIR, "site-browser")
LIVE_LIMIT = 60    # seconds for a page to show what the server did
PAGES = ("/", "/lift.htm", "/vars.htm", "/demos.htm", "/varboard.htm", "/kiosk.htm")
PAGE_BACKGROUND = "rgb(246, 247, 249)"
PHONE_WIDTH = 390   # a phone's screen in CSS pixels   # the shared stylesheet's, so it was loaded and applied


class Links(html.parser.HTMLParser):
    """Every HREF and SRC of a page as the server sent it."""

    def __init__(self, text):
        super().__init__()
        self.found = []
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        self.found += [value for name, value in attrs if name in ("href", "src", "action") and value]


@unittest.skipIf(CHROMIUM is None, NO_CHROMIUM)
class SiteBrowserTest(ServerTestCase, unittest.TestCase):
    def setUp(self):
        self.start(Site(), env={"OZNI_CLOCK_RATE": "10"})
        self.browser = Browser(self, None)
        self.url = "http://127.0.0.1:%d" % self.port

    def text_of(self, element_id):
        """The element's text, or None while the page has no such element (still loading)."""
        return self.browser.evaluate("document.getElementById(%s)?.textContent ?? null" % json.dumps(element_id))

    def shows(self, element_id, text):
        """Waits until the element shows text."""
        wait_for(lambda: self.text_of(element_id) == text, timeout=LIVE_LIMIT,
                 what="%r on #%s (it shows %r)" % (text, element_id, self.text_of(element_id)))

    def click(self, element_id):
        self.browser.evaluate("document.getElementById(%s).click()" % json.dumps(element_id))

    def fill(self, element_id, text):
        self.browser.evaluate("document.getElementById(%s).value = %s" % (json.dumps(element_id), json.dumps(text)))

    def test_every_page_is_whole_styled_and_served_by_the_server_alone(self):
        b = self.browser
        linked = set()
        for path in PAGES:
            with self.subTest(page=path):
                b.open(self.url + path)
                self.assertTrue(b.evaluate("document.title").strip())
                self.assertNotIn("<!--#", b.html())   # every include tag was expanded
                self.assertEqual(b.evaluate("getComputedStyle(document.body).backgroundColor"), PAGE_BACKGROUND)
                self.assertEqual(b.evaluate("document.querySelector('link[rel=icon]').getAttribute('href')"),
                                 "/favicon.ico")
                self.assertEqual(b.evaluate("[...document.querySelectorAll('nav a')].map(a => a.textContent)")[:4],
                                 ["Home", "Lift", "Variables", "Demonstrations"])
                b.screenshot("page%s.png" % (path.replace("/", "-").replace(".htm", "") if path != "/" else "-index"),
                             ARTEFACTS)
                linked.update(Links(split_reply(request(self.port, b"GET", path.encode()))[1].decode()).found)
        # Nothing comes from elsewhere: every request of every page went to this server.
        self.assertEqual([u for u in b.requested if not u.startswith(self.url + "/")], [])
        # The index leads to every page, and every page and file a page names is there.
        index = Links(split_reply(request(self.port, b"GET", b"/"))[1].decode()).found
        for path in ("/lift.htm", "/vars.htm", "/demos.htm", "/cgi-bin/rcc?ACTION=dir&PATH=C:\\"):
            self.assertIn(path, index)
        demos = Links(split_reply(request(self.port, b"GET", b"/demos.htm"))[1].decode()).found
        for path in ("/kiosk.htm", "/varboard.htm"):
            self.assertIn(path, demos)
        for target in sorted(linked):
            if target.startswith(("/cgi-bin/", "/ZZCVPOP")):
                continue   # a program's answer, tried by the tests of that program
            with self.subTest(target=target):
                self.assertFalse(target.startswith(("http:", "https:", "//")), "a resource from elsewhere")
                head = split_reply(request(self.port, b"HEAD", target.encode()))[0]
                self.assertTrue(head.startswith(b"HTTP/1.0 200 OK\r\n"), head)
        icon = split_reply(request(self.port, b"GET", b"/favicon.ico"))
        self.assertIn(b"Content-Type: image/x-icon", icon[0])
        self.assertEqual(icon[1][:4], b"\x00\x00\x01\x00")   # an icon file

    def test_every_page_fits_a_phone_and_the_lift_calls_sit_beside_its_shaft(self):
        b = self.browser
        b.call("Emulation.setDeviceMetricsOverride",
               {"width": PHONE_WIDTH, "height": 844, "deviceScaleFactor": 2, "mobile": True})
        for path in PAGES:
            with self.subTest(page=path):
                b.open(self.url + path)
                # Nothing scrolls sideways: the page is no wider than the screen.
                self.assertLessEqual(b.evaluate("document.documentElement.scrollWidth"), PHONE_WIDTH)
                b.screenshot("phone%s.png" % (path.replace("/", "-").replace(".htm", "") if path != "/" else "-index"),
                             ARTEFACTS)
        b.open(self.url + "/lift.htm")
        box = lambda element_id: b.evaluate("JSON.stringify(document.getElementById(%s).getBoundingClientRect())"
                                            % json.dumps(element_id))
        shaft = json.loads(box("shaft"))
        for call in ("call1", "call2", "call3"):
            button = json.loads(box(call))
            # Beside the shaft, at its height, so the car stays in sight while calling.
            self.assertGreaterEqual(button["left"], shaft["right"], call)
            self.assertLess(button["top"], shaft["bottom"], call)
            self.assertLessEqual(button["right"], PHONE_WIDTH, call)

    def test_the_lift_page_calls_the_lift_in_place_and_follows_the_trip_live(self):
        b = self.browser
        b.open(self.url + "/lift.htm")
        self.shows("link", "Following the lift live.")
        self.assertEqual((self.text_of("pos"), self.text_of("lamp1"), self.text_of("lamp3")), ("0", "ON", "OFF"))
        # Every position the live view shows, in order.
        b.evaluate("window.seen = []; new MutationObserver(() => seen.push(document.getElementById('pos')"
                   ".textContent)).observe(document.getElementById('pos'), {childList: true, subtree: true,"
                   " characterData: true})")
        self.click("call3")
        self.shows("lamp3", "ON")
        self.assertEqual((self.text_of("pos"), self.text_of("lamp1"), self.text_of("motor")), ("20", "OFF", "stopped"))
        self.assertEqual(self.text_of("said"), "Called to floor 3.")
        seen = [int(p) for p in b.evaluate("seen")]
        self.assertEqual(seen, sorted(set(seen)), "the position only rises")
        self.assertEqual(seen[-1], 20)
        self.assertGreater(len(seen), 2, "the trip is seen on its way, not only at its end")
        # The page never left: the call went through a request of its own.
        self.assertEqual(b.evaluate("location.pathname"), "/lift.htm")
        self.assertEqual(cvp_get(self.port, b"FLOOR3"), b"ON")
        b.screenshot("lift-at-floor-3.png", ARTEFACTS)

    def hold_live_view(self):
        """An event stream of the lift's position from a raw socket, as another page's live view
        holds one of the server's stream channels: open once its first event has come."""
        view = socket.create_connection(("127.0.0.1", self.port), timeout=LIVE_LIMIT)
        self.addCleanup(view.close)
        view.sendall(b"GET /__CVPEVENTS?var=POS HTTP/1.0\r\n\r\n")
        got = b""
        while b"event: change" not in got:
            piece = view.recv(4096)
            self.assertTrue(piece, "the stream closed: %r" % got)
            got += piece
        return view

    def test_a_refused_lift_page_says_it_waits_and_follows_the_lift_once_a_channel_is_free(self):
        b = self.browser
        views = [self.hold_live_view() for _ in range(4)]   # every stream channel
        b.open(self.url + "/lift.htm")
        waiting = "Too many live views are open; trying again."
        self.shows("link", waiting)
        # It tries again, and says it waits meanwhile rather than that it connects.
        def streams():
            b.pump()   # a request waits until the test lets it go on
            return len([u for u in b.requested if "/__CVPEVENTS?" in u])
        wait_for(lambda: streams() >= 3, timeout=LIVE_LIMIT, what="the page to ask for a stream again")
        self.assertEqual(self.text_of("link"), waiting)
        b.screenshot("lift-refused.png", ARTEFACTS)
        # A view closes: the page gets its channel and follows a trip.
        views.pop().close()
        self.shows("link", "Following the lift live.")
        self.assertEqual(cvp_tcp(self.port, b"CVPSET var=CALL3&val=ON HTTP/1.0"), cvp_reply(0))
        self.shows("pos", "20")
        self.shows("lamp3", "ON")

    def record(self, element_id):
        """From now on, every text the element shows goes into window.seen_<id>, in order."""
        self.browser.evaluate(
            "window.seen_%s = []; new MutationObserver(() => seen_%s.push(document.getElementById(%s).textContent))"
            ".observe(document.getElementById(%s), {childList: true, subtree: true, characterData: true})"
            % (element_id, element_id, json.dumps(element_id), json.dumps(element_id)))

    def test_the_index_pages_calls_say_so_show_that_they_wait_and_keep_the_lamps_live(self):
        b = self.browser
        b.open(self.url + "/")
        self.shows("link", "Following the lift live.")
        positions = "[...document.querySelectorAll('[data-cvp=POS]')].map(e => e.textContent)"
        self.assertEqual(b.evaluate(positions), ["0"])
        self.assertEqual((self.text_of("lamp1"), self.text_of("lamp3"), self.text_of("wait3")), ("ON", "OFF", ""))
        self.record("wait3")
        b.evaluate("document.getElementById('call3').click()")
        self.shows("said", "Called to floor 3.")
        wait_for(lambda: b.evaluate(positions) == ["20"], timeout=LIVE_LIMIT, what="the position 20 on the page")
        # The lamps follow without a reload, and the call showed as waiting until the lift came.
        self.shows("lamp3", "ON")
        self.shows("lamp1", "OFF")
        self.shows("wait3", "")
        self.assertIn("waiting", b.evaluate("seen_wait3"))
        self.assertEqual(b.evaluate("location.pathname"), "/")
        self.assertEqual(cvp_get(self.port, b"FLOOR3"), b"ON")
        # Without JavaScript a call link leads to a page, the lift's, never to the server's raw answer.
        self.assertEqual(b.evaluate("[...document.querySelectorAll('a[data-call]')].map(a => a.pathname)"),
                         ["/lift.htm"] * 3)
        # The ports for network programs, in words.
        self.assertEqual(self.text_of("ports"), ": TCP port %d, UDP port %d" % (self.port, self.udp_port))
        b.screenshot("index-after-call.png", ARTEFACTS)

    def test_the_lift_page_shows_a_call_waiting_and_its_card_keeps_its_place(self):
        b = self.browser
        for screen in ({"width": 1280, "height": 900, "deviceScaleFactor": 1, "mobile": False},
                       {"width": PHONE_WIDTH, "height": 844, "deviceScaleFactor": 2, "mobile": True}):
            with self.subTest(width=screen["width"]):
                b.call("Emulation.setDeviceMetricsOverride", screen)
                b.open(self.url + "/lift.htm")
                self.shows("link", "Following the lift live.")
                calls = "JSON.stringify(document.getElementById('calls').getBoundingClientRect())"
                where = b.evaluate(calls)
                # The texts of the live view change width as the lift goes; the calls stay put.
                for motor, link in (("going down", "Too many live views are open; trying again."),
                                    ("stopped", "Connecting...")):
                    b.evaluate("document.getElementById('motor').textContent = %s;"
                               "document.getElementById('link').textContent = %s" % (json.dumps(motor), json.dumps(link)))
                    self.assertEqual(b.evaluate(calls), where, motor)
        # A call made while the lift travels shows as waiting until the lift has served it.
        self.record("wait2")
        self.click("call3")
        # Under way or, on a slow machine, there already: either way a call to 2 has to wait.
        def left():
            b.pump()   # the page's request for the call waits until the test lets it go on
            return cvp_get(self.port, b"MOTORUP") == b"ON" or cvp_get(self.port, b"FLOOR3") == b"ON"
        wait_for(left, timeout=LIVE_LIMIT, what="the lift to leave floor 1")
        self.click("call2")
        self.shows("said", "Called to floor 2.")
        wait_for(lambda: "waiting" in b.evaluate("seen_wait2"), timeout=LIVE_LIMIT, what="the call to 2 waiting")
        wait_for(lambda: cvp_get(self.port, b"CALL2") == b"OFF", timeout=LIVE_LIMIT, what="the call to 2 served")
        self.shows("wait2", "")
        b.screenshot("lift-phone-after-calls.png", ARTEFACTS)

    def test_the_variables_page_creates_sets_and_deletes_with_its_own_controls(self):
        b = self.browser
        b.open(self.url + "/vars.htm")
        wait_for(lambda: "POS" in b.evaluate("[...document.querySelectorAll('#rows tr')].map(r => r.dataset.name)"),
                 timeout=LIVE_LIMIT, what="the lift's variables in the list")
        row_value = "(document.querySelector('#rows tr[data-name=PAGEVAR] .value') || {}).textContent"
        steps = (
            # (the buttons pressed, the value typed, what the page says, the value a separate client reads)
            (["create"], "made here", "Create PAGEVAR done.", b"made here"),
            (["set"], "set 100%", "Set PAGEVAR done.", b"set 100%%"),
            (["delete", "no"], "set 100%", "PAGEVAR is kept.", b"set 100%%"),   # asked first: kept
            (["delete", "yes"], "", "Delete PAGEVAR done.", None),
        )
        self.fill("name", "PAGEVAR")
        for buttons, value, said, stored in steps:
            with self.subTest(buttons=buttons):
                self.fill("value", value)
                for button in buttons:
                    self.click(button)
                    if button == "delete":
                        self.assertEqual(self.text_of("question"), "Delete the variable PAGEVAR?")
                        self.assertFalse(b.evaluate("document.getElementById('ask').hidden"))
                        self.assertEqual(cvp_get(self.port, b"PAGEVAR"), b"set 100%%")   # not yet
                        b.screenshot("vars-asks-before-delete.png", ARTEFACTS)
                self.shows("said", said)
                self.assertTrue(b.evaluate("document.getElementById('ask').hidden"))
                self.assertEqual(cvp_get(self.port, b"PAGEVAR"), stored)
                if stored is not None:
                    wait_for(lambda: b.evaluate(row_value) == value, timeout=LIVE_LIMIT, what="the row of PAGEVAR")
                    b.screenshot("vars-after-%s.png" % buttons[-1], ARTEFACTS)
        # A refusal says why in words, the result code small after it.
        self.click("delete")
        self.click("yes")
        self.shows("said", "Delete PAGEVAR refused: there is no such variable. (result -5)")
        self.assertEqual(b.evaluate("document.getElementById('said').className"), "error")
        self.assertEqual(b.evaluate("document.querySelector('#said small').textContent"), " (result -5)")

    def test_the_variables_page_follows_another_clients_variables_at_once_without_asking_again(self):
        b = self.browser
        b.open(self.url + "/vars.htm")
        rows = "[...document.querySelectorAll('#rows tr')].map(r => r.dataset.name + '=' + r.cells[2].textContent)"
        wait_for(lambda: self.text_of("count").endswith(" variables, live."), timeout=LIVE_LIMIT,
                 what="the page to follow the variables live (it says %r)" % self.text_of("count"))
        self.assertEqual(b.evaluate(rows), [n + "=" + cvp_get(self.port, n.encode()).decode()
                                            for n in cvp_list(self.port)])   # every one, in store order
        marked = "[...document.querySelectorAll('#rows tr.changed')].map(r => r.dataset.name)"
        self.assertEqual(b.evaluate(marked), [], "the list as it came is no change")
        asked = len(b.requested)
        # An idle page asks nothing (it used to read the list again every two seconds).
        time.sleep(2.5)
        b.pump()
        steps = (
            # (what another client does, the row it must show, as name=value or its absence)
            (b"CVPCREATE var=OTHER&val=made", "OTHER=made"),
            (b"CVPSET var=OTHER&val=set", "OTHER=set"),
            (b"CVPDELETE var=OTHER", None),
            (b"CVPCREATE var=OTHER&val=again", "OTHER=again"),
        )
        for line, row in steps:
            with self.subTest(request=line):
                self.assertEqual(cvp_tcp(self.port, line + b" HTTP/1.0"), cvp_reply(0))
                shown = lambda: ((row in b.evaluate(rows)) if row else
                                 not any(r.startswith("OTHER=") for r in b.evaluate(rows)))
                wait_for(shown, timeout=1.0, what="the page to show %s within a second" % row)
                # The row that changed is marked, and only it (none once it is deleted).
                if row:
                    self.assertEqual(b.evaluate(marked), ["OTHER"])
                else:
                    self.assertNotIn("OTHER", b.evaluate(marked))
        self.assertEqual(b.requested[asked:], [], "the page asked the server again")
        self.assertTrue(b.evaluate(rows)[-1].startswith("OTHER="), "a new variable is added at the end")

    def test_the_board_page_shows_and_sets_the_board_variables(self):
        b = self.browser
        b.open(self.url + "/varboard.htm")
        self.shows("output", "(no board running)")
        starting = "Start the board with ../build/varboard beside a resident server."
        self.assertEqual(self.text_of("said"), starting)
        # The board's variables, made here as varboard makes them; the page follows them live.
        for name, value in ((b"VARBOARD_OUTPUT", b"8"), (b"VARBOARD_INPUT", b"440"), (b"VARBOARD_BEEP", b"OFF")):
            self.assertEqual(cvp_tcp(self.port, b"CVPCREATE var=%s&val=%s HTTP/1.0" % (name, value)), cvp_reply(0))
        b.open(self.url + "/varboard.htm")
        self.shows("output", "8")
        self.shows("said", "The board is running: set its pitch, and switch its beep on and off.")
        # A pitch is a whole number of hertz that one hears; anything else is not sent.
        for typed in ("loud", "", "10", "440.5", "-440", "20001"):
            with self.subTest(pitch=typed):
                self.fill("hertz", typed)
                b.evaluate("document.getElementById('pitch').requestSubmit()")
                self.shows("said", "The pitch is a whole number of hertz from 20 to 20000.")
                self.assertEqual(b.evaluate("document.getElementById('said').className"), "error")
        self.assertEqual(cvp_get(self.port, b"VARBOARD_INPUT"), b"440")
        self.assertEqual(cvp_result(cvp_tcp(self.port, b"CVPSET var=VARBOARD_OUTPUT&val=16 HTTP/1.0"))[0], 0)
        self.shows("output", "16")
        self.fill("hertz", "880")
        b.evaluate("document.getElementById('pitch').requestSubmit()")
        self.shows("input", "880")
        self.assertEqual(cvp_get(self.port, b"VARBOARD_INPUT"), b"880")
        self.click("on")
        self.shows("beep", "ON")
        # The page says so once the set's reply is back, which may come after the live event.
        self.shows("said", "VARBOARD_BEEP is now ON.")
        b.screenshot("varboard-beeping.png", ARTEFACTS)
        # The board ends and deletes its variables: the page says so, and follows the next board.
        for name in (b"VARBOARD_OUTPUT", b"VARBOARD_INPUT", b"VARBOARD_BEEP"):
            self.assertEqual(cvp_tcp(self.port, b"CVPDELETE var=%s HTTP/1.0" % name), cvp_reply(0))
        self.shows("output", "(no board running)")
        self.shows("beep", "(no board running)")
        self.shows("said", starting)
        self.assertEqual(cvp_tcp(self.port, b"CVPCREATE var=VARBOARD_OUTPUT&val=0 HTTP/1.0"), cvp_reply(0))
        self.shows("output", "0")
        self.shows("said", "The board is running: set its pitch, and switch its beep on and off.")
        self.shows("link", "Following the board live.")


if __name__ == "__main__":
    unittest.main()
