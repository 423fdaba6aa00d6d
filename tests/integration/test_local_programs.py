"""Local programs and the resident server: a separate process linked with the client library
creates, sets, reads and deletes variables, answers CGI requests from a browser, finds no server
when none is resident, and is served again by a restarted server without doing anything; the
README's examples compile against the library, as C++ and as C, and run."""
import os
import re
import select
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from harness import (API_SIGNATURE, BIN_DIR, SOURCE_DIR, SUBSCRIBED, ResidentServerCase, Server, Site, binary,
                     change_message, curl, cvp_get, cvp_reply, cvp_tcp, error_page, read_exactly, wait_for)

ANSWER_LIMIT = 15.0
RCC_LOGIN = ("-u", "admin:change-me")   # the sample installation's login
# What a call shows that no function took: AX as it went in, the signature.
UNANSWERED = "0x%04X" % API_SIGNATURE


class Program:
    """tests/local_program: one command a line on its standard input, one answer a line back."""

    def __init__(self, rundir):
        env = dict(os.environ)
        env["OZNI_RUNDIR"] = rundir
        self.proc = subprocess.Popen([os.path.join(BIN_DIR, "tests", "local_program")], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.pending = b""

    def send(self, line):
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()

    def answer(self, timeout=ANSWER_LIMIT):
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            ready, _, _ = select.select([fd], [], [], max(left, 0))
            if not ready:
                raise AssertionError("no answer from the program; so far %r" % self.pending)
            chunk = os.read(fd, 4096)
            if not chunk:
                raise AssertionError("the program ended: %r" % self.proc.stderr.read())
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return line.decode("latin-1")

    def ask(self, line):
        self.send(line)
        return self.answer()

    def end(self):
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        if self.proc.poll() is None:
            try:
                self.proc.wait(timeout=ANSWER_LIMIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


class ResidentCase(ResidentServerCase, unittest.TestCase):
    """A run directory of the test's own; a resident server in it on request."""

    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="ozni-run-")
        self.addCleanup(shutil.rmtree, self.base, ignore_errors=True)
        self.rundir = os.path.join(self.base, "run")

    def resident(self, name="ozniwebe"):
        self.site = Site()
        self.addCleanup(self.site.remove)
        return self.resident_server(self.site, self.rundir, name=name)

    def program(self):
        program = Program(self.rundir)
        self.addCleanup(program.end)
        return program


class LocalProgramsTest(ResidentCase):
    def test_a_program_creates_sets_reads_and_deletes_variables(self):
        self.resident()
        program = self.program()
        cases = [
            # (command, answer)
            ("create LOCAL 1", "0"),
            ("create LOCAL 2", "-9"),           # exists
            ("get LOCAL", "0 1"),
            ("set LOCAL two words", "0"),
            ("get LOCAL", "0 two words"),
            ("rset LOCAL 3", "-1"),             # a remote host is not served here
            ("create EMPTY", "0"),
            ("getn EMPTY 1", "-7"),             # size 1 holds not even the empty value
            ("getn EMPTY 2", "0"),
            ("delete EMPTY", "0"),
            ("call 4", UNANSWERED),              # numbers without a function
            ("call 19", UNANSWERED),
            ("call 21", UNANSWERED),
            ("call 0xFFFF", UNANSWERED),
        ]
        for command, answer in cases:
            with self.subTest(command=command):
                self.assertEqual(program.ask(command), answer)
        # The same store as the network's.
        self.assertEqual(cvp_get(self.site.http_port, b"LOCAL"), b"two words")
        self.assertEqual(program.ask("delete LOCAL"), "0")
        self.assertEqual(program.ask("get LOCAL"), "-5 ")

    def test_a_set_of_a_watched_variable_waits_until_the_watcher_has_the_change(self):
        self.resident()
        program = self.program()
        self.assertEqual(program.ask("create W start"), "0")
        chan = socket.create_connection(("127.0.0.1", self.site.http_port), timeout=ANSWER_LIMIT)
        self.addCleanup(chan.close)
        chan.sendall(b"SUBCH ch=1 HTTP/1.0\r\n\r\n")
        self.assertEqual(read_exactly(chan, len(SUBSCRIBED)), SUBSCRIBED)
        port = chan.getsockname()[1]
        self.assertEqual(cvp_tcp(self.site.http_port, b"CVPWATCH var=W&prt=%d HTTP/1.0" % port),
                         cvp_reply(0, b"start"))
        # The second set comes before any pass delivered the first: it is busy until then, and
        # the library repeats it.
        program.send("set W 1")
        program.send("set W 2")
        self.assertEqual(program.answer(), "0")
        self.assertEqual(program.answer(), "0")
        for value in (b"1", b"2"):
            expected = change_message((b"W", value))
            self.assertEqual(read_exactly(chan, len(expected)), expected)

    def test_a_program_answers_browsers_and_its_slot_goes_with_it(self):
        self.resident()
        program = self.program()
        self.assertEqual(program.ask("serve /cgi-bin/inside"), "0")
        code, head, body = curl(self.site.http_port, "/cgi-bin/inside?a%3D1&b")
        self.assertEqual(code, 0)
        self.assertTrue(head.startswith(b"HTTP/1.0 200 OK\r\n"), head)
        self.assertEqual(body, b"<HTML>a=1 b</HTML>")   # sent in the pass that called the handler

        # The library's handler: the main code polls the query and replies later.
        self.assertEqual(program.ask("attach /cgi-bin/main"), "0")
        result = {}
        browser = threading.Thread(
            target=lambda: result.update(reply=curl(self.site.http_port, "/cgi-bin/main?q=7")))
        browser.start()
        program.send("wait")
        self.assertEqual(program.answer(), "q=7")
        browser.join(ANSWER_LIMIT)
        self.assertEqual(result["reply"][2], b"<HTML>got q=7</HTML>")

        # The program takes what is left of the four slots (the Remote Control Centre may hold
        # one), then is killed.
        held = 2 + self.fill_slots(program)
        program.proc.kill()
        program.proc.wait()
        def gone():
            _, head, _ = curl(self.site.http_port, "/cgi-bin/inside?a")
            return head.startswith(b"HTTP/1.0 404 not found\r\n")
        wait_for(gone, timeout=ANSWER_LIMIT, what="the killed program's slot to be freed")
        # All its slots are free for the next program.
        self.assertEqual(self.fill_slots(self.program()), held)

    def fill_slots(self, program):
        """Registers names until the registry refuses one: how many it took."""
        for taken in range(5):
            if program.ask("serve /cgi-bin/fill%d" % taken) != "0":
                return taken
        raise AssertionError("the registry took five names")

    def test_without_a_resident_server_every_call_is_not_installed(self):
        program = self.program()
        self.assertEqual(program.ask("create X 1"), "-12")
        self.assertEqual(program.ask("text -12"), "ozniweb not installed")
        self.assertEqual(program.ask("attach /cgi-bin/x"), str(API_SIGNATURE))
        # A foreground server installs no interface either.
        site = Site()
        self.addCleanup(site.remove)
        server = Server(site, env={"OZNI_RUNDIR": self.rundir})
        self.addCleanup(server.kill)
        server.started()
        self.assertEqual(program.ask("get X"), "-12 ")
        self.assertEqual(program.ask("call 10"), UNANSWERED)
        self.assertEqual(server.stop(), 0)

    def test_the_build_without_mail_has_no_function_20(self):
        self.resident(name="ozniweb")
        program = self.program()
        for function in (14, 19, 20):
            self.assertEqual(program.ask("call %d" % function), UNANSWERED)
        self.assertEqual(program.ask("create M 1"), "0")


def readme_example(language="cpp"):
    """The program in that language of the README's section on local programs."""
    with open(os.path.join(SOURCE_DIR, "README.md")) as f:
        text = f.read()
    section = text.split("## Local programs", 1)[1]
    return re.search(r"```%s\n(.*?)```" % language, section, re.S).group(1)


def sanitized_build():
    with open(os.path.join(BIN_DIR, "CMakeCache.txt")) as f:
        return re.search(r"^OZNI_SANITIZE:BOOL=ON$", f.read(), re.M) is not None


class RestartTest(ResidentCase):
    def test_a_restarted_server_serves_an_attached_programs_names_without_it_doing_anything(self):
        self.resident()
        program = self.program()
        self.assertEqual(program.ask("serve /cgi-bin/inside"), "0")
        self.assertEqual(program.ask("create KEPT 1"), "0")
        self.assertEqual(curl(self.site.http_port, "/cgi-bin/inside?before")[2], b"<HTML>before</HTML>")
        code, _, body = curl(self.site.http_port, "/cgi-bin/rcc?ACTION=boot&PATH=x", *RCC_LOGIN)
        self.assertEqual(code, 0)
        self.assertIn(b"The machine restarts now.", body)
        # The handler replies from inside the call, on the library's own thread: the page comes
        # only when that thread's calls reach the new server.
        wait_for(lambda: curl(self.site.http_port, "/cgi-bin/inside?after")[2] == b"<HTML>after</HTML>",
                 timeout=ANSWER_LIMIT, what="the program's name served by the restarted server")
        # The program's own calls reach the new server too, which has none of its variables.
        self.assertEqual(program.ask("get KEPT"), "-5 ")
        self.assertEqual(program.ask("create KEPT 2"), "0")
        self.assertEqual(cvp_get(self.site.http_port, b"KEPT"), b"2")


class ReadmeExampleTest(ResidentCase):
    def test_the_readme_example_compiles_and_runs(self):
        source = os.path.join(self.base, "counter.cpp")
        with open(source, "w") as f:
            f.write(readme_example())
        exe = os.path.join(self.base, "counter")
        flags = ["-fsanitize=address,undefined"] if sanitized_build() else []
        subprocess.run(["c++", "-std=c++17", "-I", SOURCE_DIR] + flags +
                       [source, os.path.join(BIN_DIR, "libozni_client.a"),
                        os.path.join(BIN_DIR, "libozni_platform.a"), "-lpthread", "-o", exe],
                       check=True, timeout=120)
        env = dict(os.environ)
        env["OZNI_RUNDIR"] = self.rundir
        alone = subprocess.run([exe], env=env, capture_output=True, timeout=ANSWER_LIMIT)
        self.assertEqual((alone.returncode, alone.stdout), (1, b"ozniweb not installed\n"))
        self.resident()
        for expected in (b"COUNTER = 3\n", b"COUNTER = 6\n"):
            run = subprocess.run([exe], env=env, capture_output=True, timeout=ANSWER_LIMIT)
            self.assertEqual((run.returncode, run.stdout), (0, expected))


    def test_the_readme_c_example_compiles_as_c_and_serves_its_page(self):
        source = os.path.join(self.base, "lamp.c")
        with open(source, "w") as f:
            f.write(readme_example("c"))
        exe = os.path.join(self.base, "lamp")
        flags = ["-fsanitize=address,undefined"] if sanitized_build() else []
        # Strict C: a C++ construct in the header fails the build.
        subprocess.run(["cc", "-std=c99", "-pedantic", "-Wall", "-Wextra", "-Werror", "-I", SOURCE_DIR] + flags +
                       [source, os.path.join(BIN_DIR, "libozni_client.a"),
                        os.path.join(BIN_DIR, "libozni_platform.a"), "-lpthread", "-o", exe],
                       check=True, timeout=120)
        self.resident()
        env = dict(os.environ)
        env["OZNI_RUNDIR"] = self.rundir
        lamp = subprocess.Popen([exe], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        self.addCleanup(lambda: lamp.poll() is None and lamp.kill())
        page = lambda state: b"<html><body>The lamp is " + state + b".</body></html>"
        wait_for(lambda: curl(self.site.http_port, "/cgi-bin/lamp?on")[2] == page(b"ON"),
                 timeout=ANSWER_LIMIT, what="the lamp's page")
        for query, state in (("off", b"OFF"), ("dim", b"OFF"), ("on", b"ON")):
            with self.subTest(query=query):
                self.assertEqual(curl(self.site.http_port, "/cgi-bin/lamp?" + query)[2], page(state))
        self.assertEqual(cvp_get(self.site.http_port, b"LAMP"), b"ON")
        out, err = lamp.communicate(b"\x1b", timeout=ANSWER_LIMIT)
        self.assertEqual((lamp.returncode, out), (0, b""), err)
        wait_for(lambda: curl(self.site.http_port, "/cgi-bin/lamp?on")[1].startswith(b"HTTP/1.0 404"),
                 timeout=ANSWER_LIMIT, what="the lamp's name to go")


if __name__ == "__main__":
    unittest.main()
