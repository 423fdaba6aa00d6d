"""The README's control-variable examples, run as a reader pastes them against the sample
installation: every "$ " command of the section's shell block in one bash, each output compared
with the lines the README shows below it, and the watch session's Python program, its output
compared with the README's. Only the port is changed (the sample's 8080 becomes a free one)."""
import os
import re
import subprocess
import unittest

from harness import SOURCE_DIR, ServerTestCase, Site, free_port

README = os.path.join(SOURCE_DIR, "README.md")
SAMPLE_PORT = "8080"
RUN_LIMIT = 120
END = "@@ end of command @@"


def section(text, title):
    """The lines of a section, from its heading to the next heading of its level or above
    (lines in fenced blocks are no headings)."""
    level = len(title.split(" ")[0])
    lines, inside, fence = [], False, False
    for line in text.splitlines(keepends=True):
        if line.startswith("```"):
            fence = not fence
        heading = not fence and re.match(r"#{1,%d} " % level, line)
        if inside and heading:
            break
        inside = inside or line.rstrip("\n") == title
        if inside:
            lines.append(line)
    return "".join(lines)


def fenced(text, language):
    """The contents of every fenced block of that language, in order."""
    return re.findall(r"```%s\n(.*?)```" % language, text, re.S)


def commands(block):
    """[(command, the lines shown below it)] of a shell block of "$ " lines and their output."""
    pairs = []
    for line in block.splitlines():
        if line.startswith("$ "):
            pairs.append((line[2:], []))
        else:
            pairs[-1][1].append(line)
    return [(command, "\n".join(shown)) for command, shown in pairs]


class ReadmeTest(ServerTestCase, unittest.TestCase):
    def setUp(self):
        with open(README) as f:
            self.readme = f.read()
        port = free_port()   # one port for both, as the sample has
        self.start(Site(http_port=port, udp_port=port))
        self.on_port = lambda text: text.replace(SAMPLE_PORT, str(port))

    def test_the_requests_answer_as_the_readme_shows(self):
        (block,) = fenced(section(self.readme, "## Control variables (CVP)"), "sh")
        pairs = commands(block)
        self.assertGreater(len(pairs), 10)
        script = "".join("%s\necho '%s'\n" % (self.on_port(command), END) for command, _ in pairs)
        run = subprocess.run(["bash", "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             timeout=RUN_LIMIT)
        self.assertEqual(run.stderr, b"")
        outputs = run.stdout.decode().split(END + "\n")
        for (command, shown), output in zip(pairs, outputs):
            with self.subTest(command=command):
                self.assertEqual(output.rstrip("\n"), self.on_port(shown))
        self.assertEqual(len(outputs), len(pairs) + 1)

    def test_the_watch_session_prints_what_the_readme_shows(self):
        watches = section(self.readme, "### Watches")
        (program,) = fenced(watches, "python")
        (printed,) = fenced(watches, "text")
        run = subprocess.run(["python3", "-c", self.on_port(program)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, timeout=RUN_LIMIT)
        self.assertEqual(run.stderr, b"")
        self.assertEqual(run.stdout.decode(), printed)


if __name__ == "__main__":
    unittest.main()
