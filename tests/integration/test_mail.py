"""Mail from local programs: `mailer` has a resident server with mail send through a real SMTP
server on loopback (aiosmtpd, tests/integration/smtp_relay.py); the message parses as MIME with
the body and the attachment's exact bytes, refusals and failures come back as result codes, a
relay that stalls holds neither pages nor CVP requests and the mail ends by its deadline, while a
mail is pending other programs' calls are answered and a second mail is refused at once, and the
server without mail does not answer."""
import email
import email.policy
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from harness import (BIN_DIR, ResidentServerCase, Site, binary, curl, cvp_get, cvp_reply, cvp_tcp, cvp_udp,
                     free_port, wait_for)
from test_local_programs import Program

HERE = os.path.dirname(os.path.abspath(__file__))
ANSWER_LIMIT = 20.0
# The whole exchange with the relay ends this long after the mail began (emulated seconds).
DIALOGUE_DEADLINE = 120.0
# A page or a CVP request while a mail is pending: answered at once, not after the relay's stall.
REQUEST_LIMIT = 2.0
# Another local program's call while a mail is pending.
CALL_LIMIT = 1.0


def relay_python():
    """An interpreter that has aiosmtpd (this one, or the system's), or None."""
    for candidate in (sys.executable, "/usr/bin/python3"):
        if candidate and os.path.exists(candidate) and subprocess.run(
                [candidate, "-c", "import aiosmtpd"], stderr=subprocess.DEVNULL).returncode == 0:
            return candidate
    return None


class Relay:
    """smtp_relay.py on a free port, storing into a temporary directory."""

    def __init__(self, python, *options):
        self.dir = tempfile.mkdtemp(prefix="ozni-relay-")
        # A port that another program took between the choice and the bind: another port.
        for _ in range(3):
            self.port = free_port()
            self.proc = subprocess.Popen([python, os.path.join(HERE, "smtp_relay.py"), str(self.port),
                                          self.dir] + list(options),
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            line = self.proc.stdout.readline()
            if line == b"ready\n":
                return
            self.proc.stdout.close()
            self.proc.stdin.close()
            self.proc.wait(timeout=10)
        shutil.rmtree(self.dir, ignore_errors=True)
        raise AssertionError("the relay did not start: %r" % line)

    def commands(self):
        try:
            with open(os.path.join(self.dir, "commands")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def message(self, n=1):
        with open(os.path.join(self.dir, "%d.eml" % n), "rb") as f:
            raw = f.read()
        with open(os.path.join(self.dir, "%d.env" % n)) as f:
            return raw, f.read().splitlines()

    def messages(self):
        return sorted(name for name in os.listdir(self.dir) if name.endswith(".eml"))

    def stop(self):
        self.proc.stdout.close()
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class MailTest(ResidentServerCase, unittest.TestCase):
    def setUp(self):
        self.python = relay_python()
        if self.python is None:
            self.skipTest("no python3 with aiosmtpd (apt-get install python3-aiosmtpd)")
        self.base = tempfile.mkdtemp(prefix="ozni-run-")
        self.addCleanup(shutil.rmtree, self.base, ignore_errors=True)
        self.rundir = os.path.join(self.base, "run")

    def relay(self, *options):
        relay = Relay(self.python, *options)
        self.addCleanup(relay.stop)
        return relay

    def resident(self, smtp_host="127.0.0.1", smtp_port=25, name="ozniwebe", env=None):
        """A resident server (attached) whose relay is smtp_host:smtp_port; ends at SIGTERM."""
        site = Site(extra_cfg="smtp_host = %s\nsmtp_port = %d\nsmtp_local_id = robot@example.org\n"
                    % (smtp_host, smtp_port))
        self.addCleanup(site.remove)
        self.site = site
        return self.resident_server(site, self.rundir, name=name, env=env)

    def mailer(self, to, subject, body, *attachment, wait=True):
        """Runs mailer with the body on standard input; (exit status, output) or the process."""
        env = dict(os.environ, OZNI_RUNDIR=self.rundir)
        proc = subprocess.Popen([binary("mailer"), to, subject, "-"] + list(attachment), env=env,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        proc.stdin.write(body)
        proc.stdin.close()
        if not wait:
            return proc
        return self.finished(proc)

    def finished(self, proc):
        """The output of a mailer run; its status must say whether the mail went."""
        with proc.stdout, proc.stderr:
            out = proc.stdout.read()
            err = proc.stderr.read()
        status = proc.wait(timeout=ANSWER_LIMIT)
        self.assertEqual(status, 0 if out.startswith(b"Result 0:") else 1, err)
        return out.decode()

    def still_serves(self):
        """Browsers, CVP clients and other local programs are served as before."""
        env = dict(os.environ, OZNI_RUNDIR=self.rundir)
        program = subprocess.run([os.path.join(BIN_DIR, "tests", "local_program")], env=env,
                                 input=b"create LOCALMAIL 7\nget LOCALMAIL\ndelete LOCALMAIL\n",
                                 stdout=subprocess.PIPE, timeout=ANSWER_LIMIT)
        self.assertEqual(program.stdout, b"0\n0 7\n0\n")
        code, head, _ = curl(self.site.http_port, "/")
        self.assertEqual(code, 0)
        self.assertTrue(head.startswith(b"HTTP/1.0 200 OK\r\n"), head)
        self.assertEqual(cvp_tcp(self.site.http_port, b"CVPCREATE var=AFTERMAIL&val=1 HTTP/1.0"),
                         cvp_reply(0))
        self.assertEqual(cvp_get(self.site.http_port, b"AFTERMAIL"), b"1")
        cvp_tcp(self.site.http_port, b"CVPDELETE var=AFTERMAIL HTTP/1.0")

    def served_while(self, pending):
        """Pages and CVP requests (a stream and a datagram) one round after another while
        pending() holds, each answered within REQUEST_LIMIT; the number of rounds."""
        rounds = 0
        while pending():
            rounds += 1
            requests = (
                (lambda: curl(self.site.http_port, "/")[1][:17], b"HTTP/1.0 200 OK\r\n"),
                (lambda: cvp_tcp(self.site.http_port, b"CVPSET var=DURINGMAIL&val=%d HTTP/1.0" % rounds),
                 cvp_reply(0)),
                (lambda: cvp_udp(self.site.udp_port, b"CVPGET var=DURINGMAIL HTTP/1.0", timeout=REQUEST_LIMIT),
                 cvp_reply(0, b"%d" % rounds, udp=True)),
            )
            for ask, expected in requests:
                start = time.monotonic()
                self.assertEqual(ask(), expected, "round %d" % rounds)
                self.assertLess(time.monotonic() - start, REQUEST_LIMIT, "round %d" % rounds)
            time.sleep(0.2)
        return rounds

    def test_a_relay_that_stalls_holds_neither_pages_nor_cvp_and_the_deadline_ends_the_mail(self):
        rows = (
            # Every reply, the greeting included, after 2 s: the mail goes, some 14 s later.
            (("--reply-delay", "2"), 1, "Result 0: Mail accepted by the relay\n"),
            # A greeting that never ends, a continuation line every 3 s (the emulated clock runs ten
            # times as fast): the deadline ends the mail.
            (("--greeting-drip", "0.3"), 10, "Result 6: The relay refused the mail or did not answer\n"),
        )
        for n, (options, rate, expected) in enumerate(rows):
            self.rundir = os.path.join(self.base, "run%d" % n)   # a server of its own for each row
            relay = self.relay(*options)
            self.resident(smtp_port=relay.port, env={"OZNI_CLOCK_RATE": str(rate)})
            cvp_tcp(self.site.http_port, b"CVPCREATE var=DURINGMAIL&val=0 HTTP/1.0")
            start = time.monotonic()
            mail = self.mailer("a@example.org", "slow", b"body\n", wait=False)
            rounds = self.served_while(lambda: mail.poll() is None)
            elapsed = time.monotonic() - start
            self.assertEqual(self.finished(mail), expected, options)
            self.assertLess(elapsed, DIALOGUE_DEADLINE / rate + 10, options)
            self.assertGreaterEqual(rounds, 5, "the mail was pending for a while: %r" % (options,))
            self.still_serves()

    def test_a_mail_arrives_as_mime_with_its_body_and_the_files_exact_bytes(self):
        relay = self.relay()
        self.resident(smtp_port=relay.port)
        attachment = os.urandom(100)
        with open(self.site.path("ATT.BIN"), "wb") as f:
            f.write(attachment)
        body = b"First line\n.x\n%d and %s stay\r\n.\nlast"
        self.assertEqual(self.mailer("someone@example.org", "Readings", body, "ATT.BIN"),
                         "Result 0: Mail accepted by the relay\n")
        raw, envelope = relay.message()
        self.assertEqual(envelope, ["robot@example.org", "someone@example.org"])
        message = email.message_from_bytes(raw, policy=email.policy.default)
        self.assertEqual(message.get_content_type(), "multipart/mixed")
        self.assertEqual(message["Subject"], "Readings")
        self.assertEqual(message["From"], "robot@example.org")
        text, part = list(message.iter_parts())
        self.assertEqual(text.get_content_type(), "text/plain")
        # The relay removed the stuffing: ".x" and "." arrive as written, "%d" unchanged.
        self.assertEqual(text.get_payload(decode=True), b"First line\r\n.x\r\n%d and %s stay\r\n.\r\nlast\r\n")
        self.assertEqual(part.get_filename(), "ATT.BIN")
        self.assertEqual(part.get_content(), attachment)
        lines = raw.split(b"\r\n")
        start = lines.index(b'Content-Disposition: attachment; filename="ATT.BIN"') + 2
        self.assertEqual([len(line) for line in lines[start:start + 2]], [72, 64])
        self.assertTrue(lines[start + 1].endswith(b"=="))
        # The foreground and the other local programs go on: the server serves, another mail goes.
        self.still_serves()
        self.assertEqual(self.mailer("other@example.org", "", b"plain\n"),
                         "Result 0: Mail accepted by the relay\n")
        raw, _ = relay.message(2)
        plain = email.message_from_bytes(raw, policy=email.policy.default)
        self.assertIsNone(plain["Subject"])
        self.assertFalse(plain.is_multipart())

    def test_the_attachment_is_named_by_its_base_name_in_every_reader(self):
        relay = self.relay()
        self.resident(smtp_port=relay.port)
        os.makedirs(self.site.path("SUB"))
        for rel in ("attach.bin", os.path.join("SUB", "attach.bin")):
            with open(self.site.path(rel), "wb") as f:
                f.write(b"\x00\x01 bytes")
        # The path as the program gave it; a reader must see the file's own name, whichever policy
        # it parses with (the default one reads a backslash inside quotes as quoting the next
        # character, so a path would have lost its separators).
        paths = ("C:\\attach.bin", "C:\\SUB\\attach.bin", "C:/SUB/attach.bin", "attach.bin")
        for n, path in enumerate(paths, 1):
            self.assertEqual(self.mailer("a@example.org", "file", b"see attached\n", path),
                             "Result 0: Mail accepted by the relay\n", path)
            raw, _ = relay.message(n)
            for policy in (email.policy.compat32, email.policy.default):
                message = email.message_from_bytes(raw, policy=policy)
                part = message.get_payload()[1]
                self.assertEqual(part.get_filename(), "attach.bin", (path, policy))
                self.assertEqual(part.get_param("name"), "attach.bin", (path, policy))
                self.assertEqual(part.get_payload(decode=True), b"\x00\x01 bytes", path)

    def test_refusals_and_failures_come_back_as_result_codes(self):
        relay = self.relay("--refuse-rcpt", "nobody@example.org")
        self.resident(smtp_port=relay.port)
        self.assertEqual(self.mailer("nobody@example.org", "x", b"body"),
                         "Result 6: The relay refused the mail or did not answer\n")
        self.assertEqual(relay.commands()[-1], "RCPT nobody@example.org")   # and no DATA
        self.assertEqual(self.mailer("a@example.org", "x", b"body", "NO-SUCH.BIN"),
                         "Result 14: The file to attach cannot be opened\n")
        self.assertEqual(relay.commands()[-1], "DATA")   # and no END: the message was abandoned
        self.assertEqual(relay.messages(), [])
        self.still_serves()

    def test_without_a_relay_the_connection_decides(self):
        rows = (("no-such-relay.invalid", 25, "Result 4: Mail relay not found (smtp_host)\n"),
                ("127.0.0.1", free_port(), "Result 6: The relay refused the mail or did not answer\n"))
        for n, (host, port, expected) in enumerate(rows):
            self.rundir = os.path.join(self.base, "run%d" % n)   # a server of its own for each row
            self.resident(smtp_host=host, smtp_port=port)
            self.assertEqual(self.mailer("a@example.org", "x", b"body"), expected)
            self.still_serves()

    def test_while_a_mail_is_pending_a_second_is_refused_at_once_and_other_programs_are_served(self):
        # Every reply after 2 s: the first mail is pending for some 14 s. The server answers the
        # other programs' calls meanwhile, and a second mail at once with -1.
        relay = self.relay("--reply-delay", "2")
        self.resident(smtp_port=relay.port)
        third = Program(self.rundir)   # connected before, so that only its call is timed
        self.addCleanup(third.end)
        self.assertEqual(third.ask("create DURINGMAIL 5"), "0")
        first = self.mailer("first@example.org", "1", b"one", wait=False)
        wait_for(lambda: any(c.startswith("HELO") for c in relay.commands()), timeout=ANSWER_LIMIT,
                 what="the first mail's HELO")
        start = time.monotonic()
        self.assertEqual(self.mailer("second@example.org", "2", b"two"), "Result -1: Another mail is pending\n")
        self.assertLess(time.monotonic() - start, REQUEST_LIMIT)
        for line, expected in (("get DURINGMAIL", "0 5"), ("set DURINGMAIL 6", "0"), ("get DURINGMAIL", "0 6")):
            start = time.monotonic()
            self.assertEqual(third.ask(line), expected)
            self.assertLess(time.monotonic() - start, CALL_LIMIT, line)
        self.assertIsNone(first.poll(), "the first mail was pending all along")
        self.assertEqual(self.finished(first), "Result 0: Mail accepted by the relay\n")
        self.assertEqual(relay.messages(), ["1.eml"])
        self.assertEqual(relay.message(1)[1], ["robot@example.org", "first@example.org"])
        self.assertEqual([c for c in relay.commands() if c.startswith("HELO")], ["HELO example.org"])
        # Once it is done, the next mail goes.
        self.assertEqual(self.mailer("next@example.org", "3", b"three"), "Result 0: Mail accepted by the relay\n")
        self.still_serves()

    def test_a_server_that_ends_while_the_mail_is_pending_leaves_mailer_saying_so(self):
        relay = self.relay("--reply-delay", "2")
        server = self.resident(smtp_port=relay.port)
        mail = self.mailer("a@example.org", "x", b"body", wait=False)
        wait_for(lambda: any(c.startswith("HELO") for c in relay.commands()), timeout=ANSWER_LIMIT,
                 what="the mail's HELO")
        self.ends_at_sigterm(server)
        self.assertEqual(self.finished(mail),
                         "Result -26: The server went before it answered: the mail may have been sent\n")

    def test_the_server_without_mail_leaves_the_call_unanswered(self):
        self.resident(name="ozniweb")
        self.assertEqual(self.mailer("a@example.org", "x", b"body"),
                         "Result -12: No server with mail is resident\n")
        self.still_serves()


if __name__ == "__main__":
    unittest.main()
