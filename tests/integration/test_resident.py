"""The resident server: attached (OZNI_NODETACH=1) it serves HTTP and CVP from its slices and ends
at SIGTERM; detached, the shell gets status 0 at once, the pid file names the serving process, and
SIGTERM ends it."""
import os
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

from harness import (SOURCE_DIR, Server, Site, alive, binary, curl, cvp_reply, cvp_tcp, cvp_udp, wait_for)

RCC_LOGIN = ("-u", "admin:change-me")   # the sample installation's login


class ResidentTest(unittest.TestCase):
    def setUp(self):
        self.site = Site()
        self.addCleanup(self.site.remove)
        self.base = tempfile.mkdtemp(prefix="ozni-run-")
        self.addCleanup(shutil.rmtree, self.base, ignore_errors=True)
        self.rundir = os.path.join(self.base, "run")   # made by the server
        self.pid_file = os.path.join(self.rundir, "ozniweb.pid")

    def serves(self):
        code, head, body = curl(self.site.http_port, "/")
        self.assertEqual(code, 0)
        self.assertTrue(head.startswith(b"HTTP/1.0 200 OK\r\n"), head)
        self.assertIn(b"Ozni Brantor", body)
        name = b"RES%d" % time.monotonic_ns()
        self.assertEqual(cvp_tcp(self.site.http_port, b"CVPCREATE var=" + name + b"&val=1 HTTP/1.0"),
                         cvp_reply(0))
        self.assertEqual(cvp_udp(self.site.udp_port, b"CVPGET var=" + name + b" HTTP/1.0"),
                         cvp_reply(0, b"1", udp=True))

    def test_attached_resident_server_serves_and_ends_at_sigterm(self):
        server = Server(self.site, args=("-b",),
                        env={"OZNI_RUNDIR": self.rundir, "OZNI_NODETACH": "1"})
        self.addCleanup(server.kill)
        self.assertIn("Running in background mode\n", server.started())
        self.serves()
        with open(self.pid_file) as f:
            self.assertEqual(int(f.read()), server.proc.pid)
        # The console belongs to the foreground program: Esc does not end a resident server.
        server.press(b"\x1b")
        self.serves()
        server.proc.send_signal(signal.SIGTERM)
        self.assertEqual(server.wait()[0], 0)
        self.assertFalse(os.path.exists(self.pid_file))

    def start_detached(self):
        """Runs the server without options; returns the pid its pid file names."""
        env = dict(os.environ)
        env.pop("OZNI_DRIVE_C", None)
        env.pop("OZNI_NODETACH", None)
        env["OZNI_RUNDIR"] = self.rundir
        # No option at all means background mode.
        proc = subprocess.Popen([binary("ozniweb")], cwd=self.site.dir, env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        out, err = proc.communicate(timeout=15)
        self.assertEqual(proc.returncode, 0, err)
        self.assertIn(b"Running in background mode\n", out)
        pid = self.pid_in_file()
        self.addCleanup(lambda: alive(pid) and os.kill(pid, signal.SIGKILL))
        self.assertNotEqual(pid, proc.pid)
        return pid

    def pid_in_file(self):
        with open(self.pid_file) as f:
            return int(f.read())

    def test_detached_server_returns_to_the_shell_and_its_pid_file_names_it(self):
        pid = self.start_detached()
        self.assertTrue(alive(pid))
        self.assertEqual(stat.S_IMODE(os.stat(self.rundir).st_mode), 0o700)
        self.serves()
        os.kill(pid, signal.SIGTERM)
        wait_for(lambda: not alive(pid), timeout=15, what="the resident server to end")
        self.assertFalse(os.path.exists(self.pid_file))

    def test_restart_of_a_detached_server_leaves_it_resident_under_its_new_pid(self):
        pid = self.start_detached()
        code, _, body = curl(self.site.http_port, "/cgi-bin/rcc?ACTION=boot&PATH=x", *RCC_LOGIN)
        self.assertEqual(code, 0)
        self.assertIn(b"The machine restarts now.", body)
        # The program runs again, goes resident again and names its new process.
        wait_for(lambda: os.path.exists(self.pid_file) and self.pid_in_file() != pid, timeout=15,
                 what="the restarted server's pid file")
        new = self.pid_in_file()
        self.addCleanup(lambda: alive(new) and os.kill(new, signal.SIGKILL))
        with open("/proc/%d/comm" % new) as f:
            self.assertEqual(f.read(), "ozniweb\n")   # found by its name, as before
        wait_for(lambda: not alive(pid), timeout=15, what="the first process to end")
        wait_for(lambda: curl(self.site.http_port, "/")[0] == 0, timeout=15, what="the server to answer")
        self.serves()
        os.kill(new, signal.SIGTERM)
        wait_for(lambda: not alive(new), timeout=15, what="the resident server to end")

    def test_a_second_resident_server_on_the_run_directory_changes_nothing_there(self):
        first = Server(self.site, args=("-b",), env={"OZNI_RUNDIR": self.rundir, "OZNI_NODETACH": "1"})
        self.addCleanup(first.kill)
        first.started()
        other = Site()
        self.addCleanup(other.remove)
        rows = [
            # (site, options, the lines it ends with, why)
            (other, ("-b",), "already running (pid %d)\n" % first.proc.pid,
             "another installation, resident on the same run directory"),
            (self.site, ("-f",), "Can't bind socket\nalready running (pid %d)\nError: ozniweb not "
             "installed\n" % first.proc.pid, "the first one's ports, in the foreground"),
        ]
        for site, options, ending, why in rows:
            with self.subTest(why=why):
                second = Server(site, args=options, env={"OZNI_RUNDIR": self.rundir, "OZNI_NODETACH": "1"})
                self.addCleanup(second.kill)
                status, out, _ = second.wait()
                self.assertEqual(status, 1, out)
                self.assertTrue(out.endswith(ending), out)
                self.assertEqual(self.pid_in_file(), first.proc.pid)
                self.serves()

    def test_an_existing_run_directory_keeps_its_mode_and_one_open_to_others_is_refused(self):
        rows = [
            # (mode, starts, why)
            (0o1777, True, "shared with the sticky bit: no one may replace another's files"),
            (0o755, True, "the owner's alone to write"),
            (0o777, False, "anyone may put a socket or pid file of their own in it"),
            (0o770, False, "the group may, too"),
        ]
        for mode, starts, why in rows:
            with self.subTest(why=why):
                shutil.rmtree(self.rundir, ignore_errors=True)
                os.mkdir(self.rundir)
                os.chmod(self.rundir, mode)
                server = Server(self.site, args=("-b",), env={"OZNI_RUNDIR": self.rundir, "OZNI_NODETACH": "1"})
                self.addCleanup(server.kill)
                if starts:
                    server.started()
                    self.serves()
                    server.proc.send_signal(signal.SIGTERM)
                    self.assertEqual(server.wait()[0], 0)
                else:
                    status, out, _ = server.wait()
                    self.assertEqual(status, 1, out)
                    self.assertIn("Run-time directory %s: other users may write into it\n" % self.rundir, out)
                self.assertEqual(stat.S_IMODE(os.stat(self.rundir).st_mode), mode)


    def test_the_readmes_stop_command_ends_the_server_wherever_its_run_directory_is(self):
        with open(os.path.join(SOURCE_DIR, "README.md")) as f:
            text = f.read()
        block = text.split("these two lines do:\n\n", 1)[1].split("\n\n", 1)[0]
        command = "\n".join(line[4:] for line in block.splitlines())
        runtime = os.path.join(self.base, "xdg")
        os.mkdir(runtime, 0o700)
        rows = [
            # (the environment's run directory settings, where the pid file goes)
            ({"OZNI_RUNDIR": self.rundir}, self.rundir),
            ({"XDG_RUNTIME_DIR": runtime}, os.path.join(runtime, "ozni")),
        ]
        for settings, rundir in rows:
            with self.subTest(settings=settings):
                env = {k: v for k, v in os.environ.items()
                       if k not in ("OZNI_RUNDIR", "XDG_RUNTIME_DIR", "OZNI_DRIVE_C", "OZNI_NODETACH")}
                env.update(settings)
                proc = subprocess.run([binary("ozniweb")], cwd=self.site.dir, env=env, stdin=subprocess.DEVNULL,
                                      capture_output=True, timeout=15)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                with open(os.path.join(rundir, "ozniweb.pid")) as f:
                    pid = int(f.read())
                self.addCleanup(lambda pid=pid: alive(pid) and os.kill(pid, signal.SIGKILL))
                stop = subprocess.run(["bash", "-c", command], env=env, capture_output=True, timeout=15)
                self.assertEqual(stop.returncode, 0, stop.stderr)
                wait_for(lambda: not alive(pid), timeout=15, what="the server to end")


if __name__ == "__main__":
    unittest.main()
