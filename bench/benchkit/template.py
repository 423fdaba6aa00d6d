"""The page's prose, read from bench/results_template.md: blocks of Markdown with fields to fill."""
import re

from .base import TEMPLATE

MARKER = re.compile(r"<!-- ([\w-]+) -->$")
FENCE = "```"


def unwrap(lines):
    """A block's lines as its text: paragraphs apart by one blank line, each paragraph's lines
    joined with a space, a fence's lines kept."""
    paragraphs, current, fenced = [], [], False
    for line in lines:
        if not line and not fenced:
            if current:
                paragraphs.append(current)
            current = []
        elif fenced or line.startswith(FENCE):
            current.append("\n" + line if current else line)
            if line.startswith(FENCE):
                fenced = not fenced
        else:
            current.append(" " + line if current else line)
    if current:
        paragraphs.append(current)
    return "\n\n".join("".join(p) for p in paragraphs)


def read_blocks(path):
    """{name: text} of the template's blocks; what stands before the first is its note."""
    blocks, name, lines = {}, None, []
    with open(path, encoding="utf-8") as f:
        for line in f.read().splitlines():
            m = MARKER.match(line)
            if m:
                if name:
                    blocks[name] = unwrap(lines)
                name, lines = m.group(1), []
            elif name:
                lines.append(line.rstrip())
    if name:
        blocks[name] = unwrap(lines)
    return blocks


class PageText:
    def __init__(self, path=TEMPLATE):
        self.blocks = read_blocks(path)

    def __call__(self, block, /, **fields):
        """The block's text with its fields filled in."""
        return self.blocks[block].format(**fields)
