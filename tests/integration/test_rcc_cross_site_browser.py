"""A page of another site against the Remote Control Centre, in a real browser: headless Chromium
logs in to the Centre at 127.0.0.1, then opens a page of the same server under the name localhost
(another site to the browser) whose link asks the Centre to delete a directory and whose form
posts it a file. Both are refused with 403 and change nothing; the Centre's own link still works.
Skipped, saying so, when no Chromium is installed."""
import os
import unittest

from harness import ServerTestCase, Site
from test_browser import CHROMIUM, NO_CHROMIUM
from test_rcc_browser import LOGIN, Browser

ELSEWHERE = """<html><body>
<a id="delete" href="http://127.0.0.1:{port}/cgi-bin/rcc?ACTION=delete+directory&PATH=C:%5CDOOMED">win a prize</a>
<form id="upload" method="post" enctype="multipart/form-data" action="http://127.0.0.1:{port}/cgi-bin/rcc">
<input type="hidden" name="action" value="upload"><input type="hidden" name="path" value="C:\\DOOMED">
<input type="file" name="uploadname"><input type="submit" value="Send">
</form></body></html>
"""


@unittest.skipIf(CHROMIUM is None, NO_CHROMIUM)
class CrossSiteBrowserTest(ServerTestCase, unittest.TestCase):
    def setUp(self):
        site = Site()
        os.makedirs(site.path("DOOMED"))
        self.start(site)
        site.write("WEBFILES/elsewhere.htm", ELSEWHERE.format(port=self.port))
        self.browser = Browser(self, LOGIN)
        self.centre = "http://127.0.0.1:%d/cgi-bin/rcc" % self.port

    def test_a_page_of_another_site_cannot_make_the_logged_in_browser_act(self):
        b = self.browser
        b.open(self.centre + "?ACTION=dir&PATH=C:\\")
        self.assertIn("DOOMED", b.text())
        # The same server under another name is another site to the browser.
        b.open("http://localhost:%d/elsewhere.htm" % self.port)
        b.act("document.getElementById('delete').click()")
        self.assertIn("403 Forbidden", b.text())
        self.assertTrue(os.path.isdir(self.site.path("DOOMED")))
        b.open("http://localhost:%d/elsewhere.htm" % self.port)
        planted = os.path.join(b.profile, "PLANTED.HTM")
        with open(planted, "w") as f:
            f.write("<p>planted</p>")
        b.choose_file(planted)
        b.act("document.getElementById('upload').submit()")
        self.assertIn("403 Forbidden", b.text())
        self.assertEqual(os.listdir(self.site.path("DOOMED")), [])
        self.assertEqual([n for n in os.listdir(self.site.dir) if n.upper().endswith(".$$$")], [])
        # The Centre's own pages still act.
        b.open(self.centre + "?ACTION=act&PATH=C:\\DOOMED")
        b.press("Delete directory")
        b.press("Remove")   # the sample installation's Centre asks first
        self.assertFalse(os.path.exists(self.site.path("DOOMED")))


if __name__ == "__main__":
    unittest.main()
