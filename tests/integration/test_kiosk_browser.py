"""The vending machine's page in a real browser: headless Chromium, driven over its DevTools
protocol, opens kiosk's page through a resident server of the sample installation, where it wears
the site's look, and suspends and resumes vending with the page's own buttons, on a desktop's screen
and on a phone's; screenshots of its pages go with the sample pages' (site-browser/ under the build
directory). Skipped, saying so, when no Chromium is installed."""
import os
import unittest

import test_demos
import test_rcc_browser
from harness import BIN_DIR
from test_browser import CHROMIUM, NO_CHROMIUM

ARTEFACTS = os.path.join(BIN_DIR, "site-browser")
SCREENS = (("desktop", test_rcc_browser.RemoteControlCentreBrowserTest.DESKTOP),
           ("phone", test_rcc_browser.RemoteControlCentreBrowserTest.PHONE))
PAGE_BACKGROUND = "rgb(246, 247, 249)"   # the site's stylesheet, loaded and applied


@unittest.skipIf(CHROMIUM is None, NO_CHROMIUM)
class KioskBrowserTest(test_demos.DemoCase):
    def test_the_pages_buttons_suspend_and_resume_vending(self):
        self.resident()
        kiosk = self.piped("kiosk", "-n")
        kiosk.read_until(b"CGI vending demonstration program\n")
        browser = test_rcc_browser.Browser(self, None)
        base = "http://127.0.0.1:%d/cgi-bin/kiosk" % self.port
        # The name is registered once kiosk's first call is through; a page before that is a 404.
        test_demos.wait_for(lambda: browser.open(base + "?action=") or "Status: OK" in browser.text(),
                            timeout=test_demos.ANSWER_LIMIT, what="kiosk's page")
        for name, screen in SCREENS:
            with self.subTest(screen=name):
                browser.call("Emulation.setDeviceMetricsOverride", screen)
                browser.open(base + "?action=")
                self.assertIn("Vending machine: Main Lobby", browser.text())
                look = browser.evaluate("({bg: getComputedStyle(document.body).backgroundColor,"
                                        " viewport: !!document.querySelector('meta[name=viewport]'),"
                                        " nav: [...document.querySelectorAll('nav a')].map(a => a.pathname),"
                                        " width: document.documentElement.scrollWidth})")
                self.assertEqual(look["bg"], PAGE_BACKGROUND)
                self.assertTrue(look["viewport"])
                self.assertEqual(look["nav"][:4], ["/", "/lift.htm", "/vars.htm", "/demos.htm"])
                self.assertLessEqual(look["width"], screen["width"], "the page scrolls sideways")
                self.assertIn("/kiosk.htm", browser.evaluate("[...document.links].map(a => a.pathname)"))
                browser.screenshot("kiosk-machine-%s.png" % name, ARTEFACTS)
                steps = [
                    # (the button pressed, the query the form sends, what was done, the status, the button offered)
                    ("Suspend vending", "?action=suspend", "Vending suspended.", "Status: Suspended", "Resume vending"),
                    ("Resume vending", "?action=resume", "Vending resumed.", "Status: OK", "Suspend vending"),
                ]
                for button, query, said, status, offered in steps:
                    browser.press(button)
                    self.assertEqual(browser.evaluate("location.href"), base + query)
                    self.assertEqual(browser.evaluate("document.querySelector('.done').textContent"), said)
                    self.assertIn(status, browser.text())
                    buttons = browser.evaluate(
                        "[...document.querySelectorAll('input[type=submit]')].map(i => i.value)")
                    self.assertEqual(buttons, [offered])
                    browser.screenshot("kiosk-machine-%s-%s.png" % (query.split("=")[1], name), ARTEFACTS)
        self.assertEqual(browser.challenges, 0)
        kiosk.press(b"\x1b")
        self.assertEqual(kiosk.finish()[0], 0)


if __name__ == "__main__":
    unittest.main()
