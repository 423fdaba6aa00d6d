"""The demonstration programs beside a resident server: kiosk answers /cgi-bin/kiosk with its page
and sells cans at the keyboard, varboard counts in VARBOARD_OUTPUT and beeps as VARBOARD_BEEP and
VARBOARD_INPUT say, remvar sends its sets and gets for another system's address. The screens are
read back from a pseudo-terminal through a small ANSI screen model."""
import codecs
import fcntl
import os
import pty
import re
import select
import shutil
import socket
import struct
import subprocess
import tempfile
import termios
import threading
import time
import unittest

from harness import (SUBSCRIBED, ResidentServerCase, Site, binary, change_message, curl, cvp_get, cvp_reply,
                     cvp_result, cvp_tcp, wait_for)

ANSWER_LIMIT = 15.0
FAST_CLOCK = "20"   # the demonstrations' one-second passes take 50 ms

# The screens' double-line box.
BOX_TOP = "\u2554" + "\u2550" * 77 + "\u2557"
BOX_SIDE = "\u2551" + " " * 77 + "\u2551"
BOX_BOTTOM = "\u255a" + "\u2550" * 77 + "\u255d"
BRIGHT, GREY = 97, 37   # the ANSI foregrounds of the PC attributes 15 and 7


class Screen:
    """An 80 x 25 terminal as far as the programs use one: cursor positioning, colours, line feeds
    that scroll at the bottom, carriage returns, UTF-8 text, and the alternate screen, which keeps
    the main one as it was until it is left."""

    CSI = re.compile(r"\x1b\[(\??[0-9;]*)([A-Za-z])")

    def __init__(self):
        self.chars = [[" "] * 80 for _ in range(25)]
        self.colours = [[None] * 80 for _ in range(25)]
        self.row = self.col = 0
        self.colour = None
        self.decoder = codecs.getincrementaldecoder("utf-8")()
        self.pending = ""
        self.saved = None   # the main screen while the alternate one is shown
        self.alternate_entered = self.alternate_left = False

    def feed(self, data):
        text = self.pending + self.decoder.decode(data)
        self.pending = ""
        i = 0
        while i < len(text):
            ch = text[i]
            if ch == "\x1b":
                match = self.CSI.match(text, i)
                if match is None:
                    self.pending = text[i:]   # the rest of the sequence comes later
                    return
                self.control(match.group(1), match.group(2))
                i = match.end()
                continue
            if ch == "\n":
                self.row += 1
                if self.row == 25:
                    self.chars = self.chars[1:] + [[" "] * 80]
                    self.colours = self.colours[1:] + [[None] * 80]
                    self.row = 24
            elif ch == "\r":
                self.col = 0
            elif ch >= " " and self.col < 80:
                self.chars[self.row][self.col] = ch
                self.colours[self.row][self.col] = self.colour
                self.col += 1
            i += 1

    def control(self, params, final):
        if params == "?1049" and final == "h" and self.saved is None:
            self.saved = (self.chars, self.colours, self.row, self.col)
            self.chars = [[" "] * 80 for _ in range(25)]
            self.colours = [[None] * 80 for _ in range(25)]
            self.alternate_entered = True
            return
        if params == "?1049" and final == "l" and self.saved is not None:
            self.chars, self.colours, self.row, self.col = self.saved
            self.saved = None
            self.alternate_left = True
            return
        if params.startswith("?"):
            return
        numbers = [int(p) if p else 0 for p in params.split(";")]
        if final == "H":
            self.row = max(numbers[0], 1) - 1
            self.col = max(numbers[1] if len(numbers) > 1 else 1, 1) - 1
        elif final == "m":
            self.colour = numbers[0] if numbers[0] else None

    def line(self, row):
        return "".join(self.chars[row])

    def text(self, col, row, length):
        return "".join(self.chars[row][col:col + length])

    def colour_at(self, col, row):
        return self.colours[row][col]

    def dump(self):
        return "\n".join(self.line(row) for row in range(25))


class Terminal:
    """A program on a pseudo-terminal of 80 x 25: its screen, and keys typed on it. A thread reads
    the terminal all the time, so the program never waits on a full terminal."""

    def __init__(self, argv, cwd, env):
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))
        self.proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=slave, stdout=slave, stderr=slave,
                                     start_new_session=True)
        os.close(slave)
        self.master = master
        self.screen = Screen()
        self.output = b""
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        while True:
            try:
                data = os.read(self.master, 65536)
            except OSError:   # every descriptor of the slave is closed: the program ended
                return
            if not data:
                return
            with self.lock:
                self.output += data
                self.screen.feed(data)

    def wait_screen(self, predicate, what, timeout=ANSWER_LIMIT):
        deadline = time.monotonic() + timeout
        while True:
            with self.lock:
                if predicate(self.screen):
                    return
            if time.monotonic() > deadline:
                with self.lock:
                    raise AssertionError("no %s on the screen:\n%s" % (what, self.screen.dump()))
            time.sleep(0.02)

    def wait_output(self, text, timeout=ANSWER_LIMIT):
        wait_for(lambda: text in self.output, timeout=timeout, what=repr(text))

    def press(self, keys):
        os.write(self.master, keys)

    def wait(self, timeout=ANSWER_LIMIT):
        try:
            status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("the program did not end:\n" + self.screen.dump())
        self.reader.join(ANSWER_LIMIT)
        return status

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(ANSWER_LIMIT)
        os.close(self.master)


class Piped:
    """A program with its keyboard and standard output on pipes."""

    def __init__(self, argv, cwd, env):
        self.proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = b""

    def read_until(self, text, timeout=ANSWER_LIMIT):
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while text not in self.out:
            left = deadline - time.monotonic()
            ready = select.select([fd], [], [], max(left, 0))[0] if left > 0 else []
            chunk = os.read(fd, 65536) if ready else b""
            if not chunk:
                raise AssertionError("no %r in the output: %r" % (text, self.out))
            self.out += chunk
        return self.out

    def read_match(self, pattern, timeout=ANSWER_LIMIT):
        """Reads until the output matches the regular expression."""
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while not re.search(pattern, self.out):
            left = deadline - time.monotonic()
            chunk = os.read(fd, 65536) if left > 0 and select.select([fd], [], [], left)[0] else b""
            if not chunk:
                raise AssertionError("no match of %r in the output: %r" % (pattern, self.out))
            self.out += chunk
        return self.out

    def press(self, keys):
        self.proc.stdin.write(keys)
        self.proc.stdin.flush()

    def finish(self, timeout=ANSWER_LIMIT):
        """Waits for the exit: (status, all standard output)."""
        try:
            rest, _ = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.communicate()
            raise AssertionError("the program did not end; output %r" % self.out)
        self.out += rest
        return self.proc.returncode, self.out

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.communicate()


class DemoCase(ResidentServerCase, unittest.TestCase):
    """A run directory of the test's own, a site with "vending.dat", and a resident server on
    request; the programs run in the site's directory with the run directory."""

    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="ozni-demo-")
        self.addCleanup(shutil.rmtree, self.base, ignore_errors=True)
        self.rundir = os.path.join(self.base, "run")
        self.site = Site()
        self.addCleanup(self.site.remove)
        self.port = self.site.http_port

    def resident(self):
        return self.resident_server(self.site, self.rundir)

    def env(self, **extra):
        env = dict(os.environ)
        env.pop("OZNI_DRIVE_C", None)
        env["OZNI_RUNDIR"] = self.rundir
        env.update(extra)
        return env

    def piped(self, name, *args, **env):
        program = Piped([binary(name)] + list(args), self.site.dir, self.env(**env))
        self.addCleanup(program.close)
        return program

    def terminal(self, name, *args, **env):
        program = Terminal([binary(name)] + list(args), self.site.dir, self.env(**env))
        self.addCleanup(program.close)
        return program

    def speaker_lines(self):
        try:
            with open(self.speaker_log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def start_board(self):
        """varboard on the resident server, its speaker written to a log."""
        self.speaker_log = os.path.join(self.base, "speaker.log")
        board = self.terminal("varboard", OZNI_CLOCK_RATE=FAST_CLOCK, OZNI_SPEAKER_LOG=self.speaker_log)
        board.wait_screen(lambda s: s.text(10, 16, 17) == "VARBOARD_OUTPUT: ", "the output line")
        return board

    def assert_screen_restored(self, screen, first_line):
        """The frame was drawn on the alternate screen and is gone: the terminal shows what the
        program printed before it, and no box."""
        self.assertTrue(screen.alternate_entered and screen.alternate_left)
        self.assertIn(first_line, screen.dump())
        self.assertNotIn(BOX_TOP[:3], screen.dump())

    def check_frame(self, screen, title, title_col):
        """The title box, the main box and the exit line, bright white."""
        self.assertEqual(screen.line(0)[:79], BOX_TOP)
        self.assertEqual(screen.line(1)[:79], BOX_SIDE[:title_col] + title + BOX_SIDE[title_col + len(title):])
        self.assertEqual(screen.line(2)[:79], BOX_BOTTOM)
        self.assertEqual(screen.line(3)[:79], BOX_TOP)
        for row in range(4, 24):
            self.assertEqual(screen.line(row)[0] + screen.line(row)[78], "\u2551\u2551", row)
        self.assertEqual(screen.text(30, 24, 21), "  Press ESC to exit  ")
        self.assertEqual(screen.line(24)[:30], BOX_BOTTOM[:30])
        self.assertEqual((screen.colour_at(0, 0), screen.colour_at(title_col, 1)), (BRIGHT, BRIGHT))


# ---------------------------------------------------------------------------------------------
# kiosk

FOOTER_NOTICE = b"This page was written by kiosk, a program running beside Ozni Brantor on this computer."


def kiosk_page(status, orange=12, coke=3, seven_up=6, takings=b"37.50"):
    """The page kiosk answers a query with, byte for byte."""
    if status == b"Jammed":
        status_line = b"<p><strong>Status : <FONT COLOR=\"#FF0000\">" + status + b"</FONT></strong></p>\n"
    else:
        status_line = b"<p><strong>Status : " + status + b"</strong></p>\n"
    form = b""
    if status in (b"OK", b"Suspended"):
        action, caption = (b"suspend", b"Suspend vending") if status == b"OK" else (b"resume", b"Resume vending")
        form = (b"     <td><form ACTION=\"/cgi-bin/kiosk\" method=\"GET\">\n"
                b"     <input type=\"hidden\" name=\"action\" value=\"" + action + b"\">\n"
                b"     <p align=\"center\"><input type=\"submit\" value=\"" + caption + b"\"></p>\n"
                b"     </form>\n     </td>\n")
    return (b"<HTML>\n<HEAD>\n<TITLE>Vending machine CGI demonstration</TITLE>\n</HEAD>\n"
            b"<BODY bgcolor=\"#FFFFFF\">\n<H1>Vending machine CGI demonstration</H1>\n"
            b"<A HREF=/demos.htm><H3>Back to demonstrations</H3></A>\n<HR>\n"
            b"<h2>Vending Machine: Main Lobby</h2>\n<HR>\n" + status_line +
            b"<p><strong>Current stock:</strong></p>\n<font face=\"Arial\">\n"
            b"<table border=\"1\" width=\"50%%\">\n  <tr>\n"
            b"     <td><strong><CENTER>Cans of Orange<p>%d</CENTER></strong>\n     </td>\n"
            b"     <td><strong><CENTER>Cans of Coke<p>%d</CENTER></strong>\n     </td>\n"
            b"     <td><strong><CENTER>Cans of 7-Up<p>%d</CENTER></strong>\n     </td>\n"
            b"  </tr>\n</table></font>\n" % (orange, coke, seven_up) +
            b"<p><strong>Takings: $" + takings + b"</strong></p>\n"
            b"<table border=\"0\" width=\"50%\">\n  <tr>\n" + form + b"  </tr>\n</table>\n"
            b"<HR>\n<font size=\"2\">" + FOOTER_NOTICE + b"</font>\n</BODY>\n</HTML>\n")


INVALID_KEYWORD = (b"<html><head><title>CGI ERROR</title></head><body><h2>/cgi-bin/kiosk: "
                   b"Invalid keyword</h2></body></html>")


def without_site_style(site):
    """The installation's ozni.cfg without site_style: kiosk's page as it is by default."""
    kept = [line for line in site.read("ozni.cfg").splitlines() if line.split("=")[0].strip().lower() != "site_style"]
    site.write("ozni.cfg", "\n".join(kept) + "\n")


class KioskTest(DemoCase):
    """kiosk's page as it is by default, byte for byte: the installation sets no site_style."""

    def setUp(self):
        super().setUp()
        without_site_style(self.site)

    def ask(self, query):
        code, head, body = curl(self.port, "/cgi-bin/kiosk?" + query)
        self.assertEqual(code, 0)
        return head, body

    def registered(self):
        return not self.ask("action=")[0].startswith(b"HTTP/1.0 404 not found\r\n")

    def test_actions_suspend_and_resume_the_machine_and_other_keywords_are_refused(self):
        self.resident()
        kiosk = self.piped("kiosk", "-n")
        kiosk.read_until(b"CGI vending demonstration program\n")
        wait_for(self.registered, timeout=ANSWER_LIMIT, what="kiosk's CGI name")
        cases = [
            # (query, status on the page afterwards)
            ("action=suspend", b"Suspended"),                # a working machine is suspended
            ("action=", b"Suspended"),                       # an empty value changes nothing
            ("action=resume", b"OK"),                        # the page's own resume
            ("ACTION=suspend", b"Suspended"),                # the keyword in any case
            ("action=suspend", b"OK"),                       # suspend while suspended resumes
            ("action=SUSPEND", b"OK"),                       # the value is compared exactly
            ("action=suspend", b"Suspended"),
            ("action=suspendsuspendsuspend", b"OK"),         # cut to its 11 characters: not "suspend"
        ]
        for query, status in cases:
            with self.subTest(query=query):
                head, body = self.ask(query)
                self.assertTrue(head.startswith(b"HTTP/1.0 200 OK\r\n"), head)
                self.assertEqual(body, kiosk_page(status))
        for query in ("x=1", "actio=suspend", ""):
            with self.subTest(query=query):
                self.assertEqual(self.ask(query)[1], INVALID_KEYWORD)
        self.assertEqual(self.ask("action=")[1], kiosk_page(b"OK"))   # the refusals changed nothing
        # Esc unregisters the name; under -n nothing was ever drawn.
        kiosk.press(b"\x1b")
        self.assertEqual(kiosk.finish(), (0, b"CGI vending demonstration program\n"))
        self.assertTrue(self.ask("action=")[0].startswith(b"HTTP/1.0 404 not found\r\n"))

    def test_purchases_at_the_keyboard_change_the_screen_and_the_page(self):
        self.resident()
        kiosk = self.terminal("kiosk")
        kiosk.wait_screen(lambda s: s.text(10, 20, 34) == "Buy: Coke (c), Orange (o) 7-Up (7)", "buy line")
        screen = kiosk.screen
        self.check_frame(screen, "CGI vending demonstration program", 20)
        self.assertEqual([screen.text(10, row, 20).rstrip() for row in (8, 10, 12, 14)],
                         ["Status: OK", "Orange: 12", "Coke:   3", "7-Up:   6"])
        self.assertEqual(screen.colour_at(10, 8), GREY)
        self.assertEqual((screen.row, screen.col), (21, 10))   # the cursor waits below the buy line

        kiosk.press(b"cxc")   # x is no purchase
        kiosk.wait_screen(lambda s: s.text(10, 12, 10) == "Coke:   1 ", "Coke 1")
        self.assertEqual(self.ask("action=")[1], kiosk_page(b"OK", coke=1, takings=b"38.50"))
        kiosk.press(b"ccco7")   # the last Coke, then none is left to sell
        kiosk.wait_screen(lambda s: s.text(10, 14, 10) == "7-Up:   5 ", "7-Up 5")
        self.assertEqual(self.ask("action=")[1],
                         kiosk_page(b"OK", orange=11, coke=0, seven_up=5, takings=b"40.00"))

        # A web action redraws the screen: no buy line for a suspended machine.
        self.ask("action=suspend")
        kiosk.wait_screen(lambda s: s.text(10, 8, 17) == "Status: Suspended", "the suspended status")
        self.assertEqual(kiosk.screen.text(10, 20, 34).strip(), "")
        kiosk.press(b"\x1b")
        self.assertEqual(kiosk.wait(), 0)
        self.assertFalse(self.registered())
        self.assert_screen_restored(kiosk.screen, "CGI vending demonstration program")

    def test_the_data_file_sets_the_machine_and_a_jammed_one_has_no_form(self):
        self.site.write("vending.dat",
                        "[Main Lobby]\n"
                        "status=Jammed\n"
                        "coke=9 cans\n"               # the leading number counts
                        "orange=-2\n"
                        "7up=65541\n"                 # kept in 16 bits: 5
                        "takings=100\n"
                        "Coke=1\n"                    # keys are matched case-sensitively
                        "[Basement]\n"
                        "coke=44\n")                  # another section is not read
        self.resident()
        kiosk = self.terminal("kiosk")
        kiosk.wait_screen(lambda s: s.text(10, 8, 14) == "Status: Jammed", "the jammed status")
        self.assertEqual(kiosk.screen.text(10, 12, 10), "Coke:   9 ")
        self.assertEqual(kiosk.screen.text(10, 20, 34).strip(), "")
        wait_for(self.registered, timeout=ANSWER_LIMIT, what="kiosk's CGI name")
        page = kiosk_page(b"Jammed", orange=-2, coke=9, seven_up=5, takings=b"100.50")
        self.assertEqual(self.ask("action=")[1], page)
        self.assertIn(b"<FONT COLOR=\"#FF0000\">Jammed</FONT>", page)
        self.assertNotIn(b"<form", page)
        # Any action but suspend makes a jammed machine work again.
        self.assertEqual(self.ask("action=resume")[1],
                         kiosk_page(b"OK", orange=-2, coke=9, seven_up=5, takings=b"100.50"))
        kiosk.press(b"\x1b")
        self.assertEqual(kiosk.wait(), 0)

    def test_without_a_server_kiosk_says_so(self):
        kiosk = self.piped("kiosk")
        self.assertEqual(kiosk.finish(),
                         (1, b"CGI vending demonstration program\nOzni Brantor not running\n"))


SITE_LOOK = (b"<META NAME=\"viewport\" CONTENT=\"width=device-width, initial-scale=1\">\n"
             b"<LINK REL=\"stylesheet\" HREF=\"/site.css\">")
SITE_NAV = b"<NAV><A HREF=\"/\">Home</A><A HREF=\"/lift.htm\">Lift</A>"


class KioskStyledTest(DemoCase):
    """kiosk's page in the site's look, as the sample installation's site_style = on gives it."""

    ask = KioskTest.ask
    registered = KioskTest.registered

    def start_kiosk(self):
        kiosk = self.piped("kiosk", "-n")
        kiosk.read_until(b"CGI vending demonstration program\n")
        wait_for(self.registered, timeout=ANSWER_LIMIT, what="kiosk's CGI name")
        return kiosk

    def stop_kiosk(self, kiosk):
        kiosk.press(b"\x1b")
        self.assertEqual(kiosk.finish()[0], 0)
        wait_for(lambda: not self.registered(), timeout=ANSWER_LIMIT, what="kiosk's name to go")

    def test_the_sample_installation_gives_the_page_the_sites_look_and_says_what_was_done(self):
        self.resident()
        kiosk = self.start_kiosk()
        steps = [
            # (query, what the page says was done, the status shown, the button offered)
            ("action=", None, b"<STRONG CLASS=\"on\">OK</STRONG>", b"Suspend vending"),
            ("action=suspend", b"Vending suspended.", b"<STRONG>Suspended</STRONG>", b"Resume vending"),
            ("action=", None, b"<STRONG>Suspended</STRONG>", b"Resume vending"),   # nothing done, nothing said
            ("action=resume", b"Vending resumed.", b"<STRONG CLASS=\"on\">OK</STRONG>", b"Suspend vending"),
        ]
        for query, said, status, button in steps:
            with self.subTest(query=query):
                head, body = self.ask(query)
                self.assertTrue(head.startswith(b"HTTP/1.0 200 OK\r\n"), head)
                self.assertIn(SITE_LOOK, body)
                self.assertIn(SITE_NAV, body)
                self.assertIn(b"<H1>Vending machine: Main Lobby</H1>", body)
                self.assertIn(b"<P>Status: " + status + b"</P>", body)
                self.assertIn(b"<TD>12 cans</TD><TD>3 cans</TD><TD>6 cans</TD>", body)
                self.assertIn(b"Takings: <STRONG>$37.50</STRONG>", body)
                self.assertIn(b"<INPUT TYPE=\"submit\" VALUE=\"" + button + b"\">", body)
                self.assertEqual(re.findall(rb"<P CLASS=\"done\">(.*?)</P>", body), [said] if said else [])
                self.assertIn(FOOTER_NOTICE, body)
                self.assertTrue(body.endswith(b"</BODY>\n</HTML>\n"), body[-40:])
        # The keyword and its refusal are the same as on the plain page.
        self.assertEqual(self.ask("x=1")[1], INVALID_KEYWORD)
        self.stop_kiosk(kiosk)

    def test_a_status_from_the_data_file_is_shown_as_text_and_offers_the_way_back_to_work(self):
        self.site.write("vending.dat", "[Main Lobby]\nstatus=<b>Jam</b>\n")
        self.resident()
        kiosk = self.start_kiosk()
        body = self.ask("action=")[1]
        self.assertIn(b"<STRONG CLASS=\"error\">&lt;b&gt;Jam&lt;/b&gt;</STRONG>", body)
        self.assertNotIn(b"<FORM", body)
        self.assertIn(b"<A HREF=\"/cgi-bin/kiosk?action=resume\">", body)
        body = self.ask("action=resume")[1]
        self.assertIn(b"Vending resumed.", body)
        self.assertIn(b"<STRONG CLASS=\"on\">OK</STRONG>", body)
        self.stop_kiosk(kiosk)

    def test_kiosk_reads_site_style_as_the_server_reads_its_keys(self):
        self.resident()   # the server has read its ozni.cfg; kiosk reads the file when it starts
        plain = kiosk_page(b"OK")
        cases = [
            # (ozni.cfg, whether the page is in the site's look)
            ("site_style = on\n", True),
            ("SITE_STYLE=ON   # the key and the value in any case, a comment after a space\n", True),
            ("site_style = off\n", False),
            ("site_style = yes\n", False),                        # only "on" turns it on
            ("site_style = on\nsite_style = off\n", False),       # a key given twice takes the later value
            ("site_styles = on\n", False),                        # another key
            ("# site_style = on\n", False),                       # a comment line holds no key
            (None, False),                                        # no ozni.cfg at all
        ]
        for cfg, styled in cases:
            with self.subTest(cfg=cfg):
                if cfg is None:
                    os.remove(self.site.path("ozni.cfg"))
                else:
                    self.site.write("ozni.cfg", cfg)
                kiosk = self.start_kiosk()
                body = self.ask("action=")[1]
                if styled:
                    self.assertIn(SITE_LOOK, body)
                else:
                    self.assertEqual(body, plain)
                self.stop_kiosk(kiosk)


# ---------------------------------------------------------------------------------------------
# varboard

def counter_cycle():
    """One cycle of the published counter from the start: 0, 8, ..., 256, 256, 248, ..., 0."""
    rising = list(range(0, 257, 8))
    return rising + rising[::-1]


class Watcher:
    """A subscription channel that watches one variable: its value at the watch, then every set."""

    MESSAGE = re.compile(rb"([0-9A-F]{4})\r\nCVPCHANGE\r\n([^\r]*)\r\n([^\r]*)\r\n\r\n")

    def __init__(self, port, name):
        self.chan = socket.create_connection(("127.0.0.1", port), timeout=ANSWER_LIMIT)
        self.chan.sendall(b"SUBCH ch=1 HTTP/1.0\r\n\r\n")
        self.data = b""
        self.read_until(lambda: self.data.startswith(SUBSCRIBED), "the subscription")
        self.data = self.data[len(SUBSCRIBED):]
        code, value = cvp_result(cvp_tcp(port, b"CVPWATCH var=" + name + b"&prt=%d HTTP/1.0"
                                         % self.chan.getsockname()[1]))
        if code != 0:
            raise AssertionError("CVPWATCH answered %d" % code)
        self.values = [value]

    def read_until(self, predicate, what, timeout=ANSWER_LIMIT):
        deadline = time.monotonic() + timeout
        while not predicate():
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.chan], [], [], left)[0]:
                raise AssertionError("no %s; so far %r" % (what, self.data[-300:]))
            chunk = self.chan.recv(65536)
            if not chunk:
                raise AssertionError("the channel closed")
            self.data += chunk
            while True:
                match = self.MESSAGE.match(self.data)
                if match is None:
                    break
                self.values.append(match.group(3))
                self.data = self.data[match.end():]

    def collect(self, count):
        self.read_until(lambda: len(self.values) >= count, "%d values" % count)
        return self.values[:count]

    def close(self):
        self.chan.close()


class VarboardTest(DemoCase):
    def test_the_board_publishes_its_counter_and_shows_its_variables(self):
        self.resident()
        board = self.start_board()
        screen = board.screen
        self.check_frame(screen, "CVP demonstration program", 24)
        self.assertEqual(screen.text(10, 6, 46), "Input Control Variables received from browser:")
        self.assertEqual(screen.text(10, 14, 43), "Output Control Variables generated locally:")
        self.assertEqual(screen.text(10, 8, 20), "VARBOARD_BEEP: OFF  ")
        self.assertEqual(screen.text(10, 10, 22), "VARBOARD_INPUT: 440   ")
        self.assertEqual(screen.colour_at(10, 8), GREY)

        watcher = Watcher(self.port, b"VARBOARD_OUTPUT")
        self.addCleanup(watcher.close)
        values = [int(v) for v in watcher.collect(70) if v != b""]
        # A window of the periodic sequence, wherever the watch joined it (66 values a cycle).
        cycle = counter_cycle()
        self.assertEqual(len(cycle), 66)
        starts = [k for k in range(66) if all(v == cycle[(k + i) % 66] for i, v in enumerate(values))]
        self.assertTrue(starts, values)
        board.wait_screen(lambda s: re.match(r"VARBOARD_OUTPUT: \d+  ", s.text(10, 16, 22)), "a count")
        self.assertEqual(self.speaker_lines(), [])   # the beep is off

        # Esc ends the board and its variables with it.
        board.press(b"q\x1b")   # q is read and ignored
        self.assertEqual(board.wait(), 0)
        self.assert_screen_restored(board.screen, "Control Variable server Demonstration")
        for name in (b"VARBOARD_INPUT", b"VARBOARD_OUTPUT", b"VARBOARD_BEEP"):
            self.assertIsNone(cvp_get(self.port, name))

    def test_the_board_beeps_while_the_beep_is_exactly_on(self):
        self.resident()
        board = self.start_board()
        watcher = Watcher(self.port, b"VARBOARD_OUTPUT")
        self.addCleanup(watcher.close)
        cases = [
            # (VARBOARD_BEEP, VARBOARD_INPUT, the tone each pass or None for silence)
            (b"ON", b"440", "tone 440"),        # the first value
            (b"ON", b"523", "tone 523"),        # the input is read every pass
            (b"on", b"523", None),              # only "ON" itself beeps
            (b"ON", b"x12", "tone 0"),          # no leading number: frequency 0
            (b"ON", b"66000", "tone 464"),      # the low 16 bits
            (b"OFF", b"440", None),
        ]
        for beep, frequency, tone in cases:
            with self.subTest(beep=beep, frequency=frequency):
                for name, value in ((b"VARBOARD_BEEP", beep), (b"VARBOARD_INPUT", frequency)):
                    self.assertEqual(cvp_tcp(self.port, b"CVPSET var=" + name + b"&val=" + value + b" HTTP/1.0"),
                                     cvp_reply(0))
                # Two passes to take the values, then three more to listen to.
                watcher.collect(len(watcher.values) + 2)
                heard = len(self.speaker_lines())
                watcher.collect(len(watcher.values) + 3)
                lines = self.speaker_lines()[heard:]
                if tone is None:
                    self.assertEqual(lines, [])
                else:
                    self.assertGreaterEqual(len(lines), 4, lines)
                    self.assertEqual(set(lines[lines.index(tone):]), {tone, "off"}, lines)
        board.wait_screen(lambda s: s.text(10, 8, 20) == "VARBOARD_BEEP: OFF  ", "the beep shown off")
        board.press(b"\x1b")
        self.assertEqual(board.wait(), 0)
        self.assertEqual(self.speaker_lines()[-1], "off")

    def test_a_second_board_finds_the_names_taken_and_none_runs_without_a_server(self):
        alone = self.piped("varboard")
        self.assertEqual(alone.finish(), (1, b"Control Variable server Demonstration\nPress ESC to quit\n"
                                             b"Failed to create VARBOARD_INPUT, ozniweb not installed\n"))
        self.resident()
        first = self.start_board()
        second = self.piped("varboard")
        self.assertEqual(second.finish(), (1, b"Control Variable server Demonstration\nPress ESC to quit\n"
                                              b"Failed to create VARBOARD_INPUT, Name exists already\n"))
        # The first board goes on; a variable deleted under it is reported every pass.
        self.assertEqual(cvp_tcp(self.port, b"CVPDELETE var=VARBOARD_BEEP HTTP/1.0"), cvp_reply(0))
        first.wait_output(b"Failed to get VARBOARD_BEEP, No such variable")
        first.press(b"\x1b")
        self.assertEqual(first.wait(), 0)
        self.assertIsNone(cvp_get(self.port, b"VARBOARD_OUTPUT"))


# ---------------------------------------------------------------------------------------------
# remvar

REMVAR_BANNER = (b"Control Variable client demonstration\n\nPress ESC to quit\n"
                 b"Press b to toggle the beeper\nPress + and - to change the pitch of the beep\n\n")


class FakeServer:
    """A stand-in for the local resident server on $OZNI_RUNDIR/int2f that serves a remote board:
    it records every variable set and get (function, name, value, host) and answers sets with 0
    and gets of VARBOARD_OUTPUT with `output`."""

    def __init__(self, rundir, output=b"42"):
        os.makedirs(rundir, mode=0o700, exist_ok=True)
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(os.path.join(rundir, "int2f"))
        self.listener.listen(1)
        self.output = output
        self.calls = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        self.listener.settimeout(ANSWER_LIMIT * 2)
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        with conn:
            while True:
                header = self.read(conn, 24)
                if header is None:
                    return
                count = header[1]
                ax, bx = struct.unpack_from("<HH", header, 2)
                body = self.read(conn, struct.unpack_from("<I", header, 20)[0])
                pieces, pos = [], 0
                for _ in range(count):
                    far, length, flags = struct.unpack_from("<IHB", body, pos)
                    pos += 7
                    data = body[pos:pos + length] if flags & 1 else b""
                    if flags & 1:
                        pos += length
                    pieces.append((far, length, flags, data))
                conn.sendall(self.answer(bx, pieces))

    def answer(self, function, pieces):
        memory = {far: data for far, _, _, data in pieces}
        block = pieces[0][3]
        name_at, value_at, size, host_at = struct.unpack_from("<IIHI", block, 0)
        text = lambda far: memory.get(far, b"").split(b"\0")[0]
        name, host = text(name_at), text(host_at)
        with self.lock:
            self.calls.append((function, name, text(value_at) if function == 12 else None, host))
        out = b""
        if function == 13:
            value = self.output + b"\0"
            out = struct.pack("<IH", value_at, len(value)) + value
            return struct.pack("<BBHI", 1, 1, 0, len(out)) + out
        return struct.pack("<BBHI", 1, 0, 0, 0)

    @staticmethod
    def read(conn, n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def sets(self, name):
        with self.lock:
            return [value for function, n, value, _ in self.calls if function == 12 and n == name]

    def gets(self):
        with self.lock:
            return sum(1 for call in self.calls if call[0] == 13)

    def close(self):
        self.listener.close()


class RemvarTest(DemoCase):
    def test_without_an_address_remvar_prints_its_usage(self):
        remvar = self.piped("remvar")
        self.assertEqual(remvar.finish(), (1, REMVAR_BANNER + b"Usage: remvar <remote system address>\n"))
        remvar = self.piped("remvar", "a" * 63)   # one character more than a handle holds
        self.assertEqual(remvar.finish(), (1, REMVAR_BANNER + b"Failed to open connection, error -1\n"))

    def caller_side(self):
        """A second installation with its own resident server and run directory, for remvar."""
        other = Site()
        self.addCleanup(other.remove)
        rundir = os.path.join(self.base, "caller-run")
        self.resident_server(other, rundir)
        return rundir

    def test_remvar_drives_the_board_of_another_system_through_its_own_server(self):
        self.resident()
        board = self.start_board()
        rundir = self.caller_side()
        remvar = self.piped("remvar", "127.0.0.1:%d" % self.site.udp_port, OZNI_CLOCK_RATE=FAST_CLOCK,
                            OZNI_RUNDIR=rundir)
        # The board's counter, read through the other system, and its beeper switched on there.
        remvar.read_match(rb"VARBOARD_OUTPUT: \d+\n")
        self.assertEqual(cvp_get(self.port, b"VARBOARD_BEEP"), b"ON")
        self.assertEqual(cvp_get(self.port, b"VARBOARD_INPUT"), b"1024")
        wait_for(lambda: "tone 1024" in self.speaker_lines(), timeout=ANSWER_LIMIT, what="the beep")
        # "+" raises the pitch by half on the other system, "b" turns its beeper off.
        remvar.press(b"+")
        wait_for(lambda: cvp_get(self.port, b"VARBOARD_INPUT") == b"1536", timeout=ANSWER_LIMIT,
                 what="the raised pitch")
        wait_for(lambda: "tone 1536" in self.speaker_lines(), timeout=ANSWER_LIMIT, what="the new tone")
        remvar.press(b"b")
        wait_for(lambda: cvp_get(self.port, b"VARBOARD_BEEP") == b"OFF", timeout=ANSWER_LIMIT,
                 what="the beeper off")
        remvar.press(b"\x1b")
        status, out = remvar.finish()
        self.assertEqual(status, 0)
        self.assertNotIn(b"Failed", out)
        board.press(b"\x1b")
        self.assertEqual(board.wait(), 0)

    def test_a_system_that_does_not_answer_gives_invalid_address(self):
        rundir = self.caller_side()
        silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)   # takes datagrams, answers none
        self.addCleanup(silent.close)
        silent.bind(("127.0.0.1", 0))
        remvar = self.piped("remvar", "127.0.0.1:%d" % silent.getsockname()[1], OZNI_CLOCK_RATE=FAST_CLOCK,
                            OZNI_RUNDIR=rundir)
        per_pass = b"Failed to get VARBOARD_OUTPUT, error code -1\nVARBOARD_OUTPUT: \n"
        out = remvar.read_until(per_pass * 3)
        self.assertTrue(out.startswith(REMVAR_BANNER + b"Failed to set VARBOARD_BEEP, error code -1\n"
                                       b"Failed to set VARBOARD_INPUT, error code -1\n" + per_pass), out)
        remvar.press(b"b")
        remvar.read_until(b"Failed to set VARBOARD_BEEP, error code -1\n" + per_pass * 2)
        remvar.press(b"\x1b")
        self.assertEqual(remvar.finish()[0], 0)

    def test_without_a_local_server_every_call_is_not_installed(self):
        remvar = self.piped("remvar", "board.example", OZNI_CLOCK_RATE=FAST_CLOCK)
        remvar.read_until(b"Failed to set VARBOARD_BEEP, error code -12\n"
                          b"Failed to set VARBOARD_INPUT, error code -12\n"
                          b"Failed to get VARBOARD_OUTPUT, error code -12\nVARBOARD_OUTPUT: \n")
        remvar.press(b"\x1b")
        self.assertEqual(remvar.finish()[0], 0)

    def test_keys_step_the_pitch_and_toggle_the_beeper_of_the_remote_board(self):
        fake = FakeServer(self.rundir)
        self.addCleanup(fake.close)
        remvar = self.piped("remvar", "board.example", OZNI_CLOCK_RATE=FAST_CLOCK)
        remvar.read_until(b"VARBOARD_OUTPUT: 42\n")
        # "-" at the start does nothing, "+" five times stops at 5184, "-" then halves down to
        # 648 and no further; "b" twice sends OFF and then ON. One key is taken each pass.
        remvar.press(b"-+++++----bb")
        wait_for(lambda: len(fake.sets(b"VARBOARD_BEEP")) == 3, timeout=ANSWER_LIMIT, what="the beeps")
        count = fake.gets()
        wait_for(lambda: fake.gets() >= count + 3, timeout=ANSWER_LIMIT, what="more passes")
        remvar.press(b"\x1b")
        status, out = remvar.finish()
        self.assertEqual(status, 0)
        self.assertEqual(fake.sets(b"VARBOARD_INPUT"),
                         [b"1024", b"1536", b"2304", b"3456", b"5184", b"2592", b"1296", b"648"])
        self.assertEqual(fake.sets(b"VARBOARD_BEEP"), [b"ON", b"OFF", b"ON"])
        self.assertEqual({call[3] for call in fake.calls}, {b"board.example"})   # every call names it
        self.assertNotIn(b"Failed", out)
        self.assertEqual(out.count(b"VARBOARD_OUTPUT: 42\n"), fake.gets())


if __name__ == "__main__":
    unittest.main()
