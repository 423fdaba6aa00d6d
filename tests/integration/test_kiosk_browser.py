"""The vending machine's page in a real browser: headless Chromium, driven over its DevTools
protocol, opens kiosk's page through a resident server and suspends and resumes vending with the
page's own buttons; screenshots of its pages go with the sample pages' (site-browser/ under the build
directory). Skipped, saying so, when no Chromium is installed."""
import os
import unittest

import test_demos
import test_rcc_browser
from harness import BIN_DIR
from test_browser import CHROMIUM, NO_CHROMIUM

ARTEFACTS = os.path.join(BIN_DIR, "site-browser")


@unittest.skipIf(CHROMIUM is None, NO_CHROMIUM)
class KioskBrowserTest(test_demos.DemoCase):
    def test_the_pages_buttons_suspend_and_resume_vending(self):
        self.resident()
        kiosk = self.piped("kiosk", "-n")
        kiosk.read_until(b"CGI vending demonstration program\n")
        browser = test_rcc_browser.Browser(self, None)
        base = "http://127.0.0.1:%d/cgi-bin/kiosk" % self.port
        # The name is registered once kiosk's first call is through; a page before that is a 404.
        test_demos.wait_for(lambda: browser.open(base + "?action=") or "Status : OK" in browser.text(),
                            timeout=test_demos.ANSWER_LIMIT, what="kiosk's page")
        self.assertIn("Vending Machine: Main Lobby", browser.text())
        self.assertIn("/demos.htm", browser.evaluate("[...document.links].map(a => a.pathname)"))
        browser.screenshot("kiosk-machine.png", ARTEFACTS)
        steps = [
            # (the button pressed, the query the form sends, the status shown, the button offered)
            ("Suspend vending", "?action=suspend", "Status : Suspended", "Resume vending"),
            ("Resume vending", "?action=resume", "Status : OK", "Suspend vending"),
        ]
        for button, query, status, offered in steps:
            with self.subTest(button=button):
                browser.press(button)
                self.assertEqual(browser.evaluate("location.href"), base + query)
                self.assertIn(status, browser.text())
                buttons = browser.evaluate(
                    "[...document.querySelectorAll('input[type=submit]')].map(i => i.value)")
                self.assertEqual(buttons, [offered])
                browser.screenshot("kiosk-machine-%s.png" % query.split("=")[1], ARTEFACTS)
        self.assertEqual(browser.challenges, 0)
        kiosk.press(b"\x1b")
        self.assertEqual(kiosk.finish()[0], 0)


if __name__ == "__main__":
    unittest.main()
