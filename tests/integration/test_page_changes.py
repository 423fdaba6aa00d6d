"""A page changed on disk is served as it now is at the next request, however little the change
shows in the file's size and times: written in place in the same second with its modification time
put back, or replaced by another file renamed over it; and a file just written is served new after
a change in the same second. The server watches the page's path before the changes (its inotify
watches name the file's inode), so what is tested is the watched path, not merely a look at the
file. The same holds for a detached resident server, the forked copy of the program that started."""
import os
import signal
import subprocess
import time
import unittest

from harness import ServerTestCase, Site, alive, binary, ok_header, request, wait_for

SIZE = 1000   # one size for every version of a page: the size tells nothing


def version(tag):
    """SIZE bytes that tell which version of a page they are."""
    return (tag * (SIZE // len(tag) + 1))[:SIZE]


def settled(paths):
    """True when every path's times are three seconds old: files may then be kept."""
    now = time.time()
    return all(now - os.lstat(p).st_mtime >= 3 and now - os.lstat(p).st_ctime >= 3 for p in paths)


def watched_inodes(pid):
    """The inodes that the process's inotify watches name (from /proc: its descriptors' fdinfo)."""
    inodes = set()
    fds = "/proc/%d/fd" % pid
    for fd in os.listdir(fds):
        try:
            if os.readlink(os.path.join(fds, fd)) != "anon_inode:inotify":
                continue
            with open("/proc/%d/fdinfo/%s" % (pid, fd)) as f:
                for line in f:
                    if line.startswith("inotify wd:"):
                        fields = dict(part.split(":", 1) for part in line.split()[1:] if ":" in part)
                        inodes.add(int(fields["ino"], 16))
        except OSError:
            pass
    return inodes


def write_keeping_times(path, data):
    """Writes the file's bytes in place and puts its modification time back as it was."""
    before = os.stat(path)
    with open(path, "r+b") as f:
        f.write(data)
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))


class PageChanges:
    """The cases, for a server that the subclass starts on self.port (self.pid its process)."""

    def make_site(self):
        site = Site()
        for name in ("inplace.htm", "inplace.txt", "renamed.htm"):
            site.write("WEBFILES/" + name, version(name.encode() + b" first "), "wb")
        return site

    def get(self, name):
        return request(self.port, b"GET", b"/" + name.encode())

    def served(self, name, data):
        # A parsed page (.htm) is read through the server's own buffers and ends at the close;
        # other files go from the file to the connection with their length.
        head = ok_header(b"text/html") if name.endswith(".htm") else ok_header(b"text/plain", len(data))
        self.assertEqual(self.get(name), head + data, name)

    def watch_page(self, name, data):
        """Asks for the page until the server watches its file (a file is kept at its first
        request once its times have settled, and watched once a second found it unchanged)."""
        path = self.site.path("WEBFILES", name)
        wait_for(lambda: settled([path, os.path.dirname(path)]), timeout=10, what="the times to settle")

        def watched():
            self.served(name, data)
            return os.stat(path).st_ino in watched_inodes(self.pid)
        wait_for(watched, timeout=10, interval=0.1, what="the server to watch " + name)

    def test_a_page_changed_in_the_same_second_or_renamed_over_is_served_new(self):
        for name in ("inplace.htm", "inplace.txt"):
            first = version(name.encode() + b" first ")
            self.watch_page(name, first)
            write_keeping_times(self.site.path("WEBFILES", name), b"CHANGED")
            self.served(name, b"CHANGED" + first[7:])

        self.watch_page("renamed.htm", version(b"renamed.htm first "))
        old = os.stat(self.site.path("WEBFILES", "renamed.htm"))
        newer = self.site.path("WEBFILES", "renamed.new")
        with open(newer, "wb") as f:
            f.write(version(b"renamed.htm second "))
        os.utime(newer, ns=(old.st_atime_ns, old.st_mtime_ns))
        os.rename(newer, self.site.path("WEBFILES", "renamed.htm"))
        self.served("renamed.htm", version(b"renamed.htm second "))

    def test_a_page_just_written_is_served_new_after_a_change_in_the_same_second(self):
        path = self.site.path("WEBFILES", "fresh.htm")
        with open(path, "wb") as f:
            f.write(version(b"FRESH first "))
        self.served("fresh.htm", version(b"FRESH first "))
        for tag in (b"FRESH second ", b"FRESH third "):
            write_keeping_times(path, version(tag))
            self.served("fresh.htm", version(tag))
            self.served("fresh.htm", version(tag))


class ForegroundPageChanges(PageChanges, ServerTestCase, unittest.TestCase):
    def setUp(self):
        server = self.start(self.make_site())
        self.pid = server.proc.pid


class ResidentPageChanges(PageChanges, unittest.TestCase):
    """A detached resident server: the process that serves is a fork of the one started."""

    def setUp(self):
        self.site = self.make_site()
        self.addCleanup(self.site.remove)
        self.port = self.site.http_port
        rundir = self.site.path("run")
        env = {k: v for k, v in os.environ.items() if k not in ("OZNI_DRIVE_C", "OZNI_NODETACH")}
        env["OZNI_RUNDIR"] = rundir
        proc = subprocess.run([binary("ozniwebe"), "-b"], cwd=self.site.dir, env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=15)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        with open(os.path.join(rundir, "ozniweb.pid")) as f:
            self.pid = int(f.read())
        self.addCleanup(self.stop)

    def stop(self):
        os.kill(self.pid, signal.SIGTERM)
        wait_for(lambda: not alive(self.pid), timeout=15, what="the resident server to end")


if __name__ == "__main__":
    unittest.main()
