"""The site every server serves: a 1 KB page, a 100 KB file, an SSI page with five echo tags and
one with fifty, and the expanded texts the replies are compared with."""
import os
import random

from .base import SSI_VARS


def html_page(title, body_lines, size):
    """An HTML page of exactly size bytes: the body lines, padded with paragraphs of text."""
    head = "<html><head><title>%s</title></head><body>\n<h1>%s</h1>\n" % (title, title)
    tail = "</body></html>\n"
    body = "".join(line + "\n" for line in body_lines)
    filler = ""
    words = "The lift is on floor two and the doors are closed. "
    while len(head) + len(body) + len(filler) + len(tail) < size:
        filler += "<p>" + words * 2 + "</p>\n"
    text = head + body + filler
    text = text[:size - len(tail) - 1] + "\n" + tail
    return text


def echo_lines(repeat):
    """One echo tag a line for each of the five variables, the five repeat times over."""
    return ["<p>%s: <!--#echo var=\"%s\" --></p>" % (n.split("_")[1].title(), n)
            for _ in range(repeat) for n, _v in SSI_VARS]


def expand(text):
    """The text as a server shows it: every echo tag replaced by its variable's value."""
    for n, v in SSI_VARS:
        text = text.replace('<!--#echo var="%s" -->' % n, v)
    return text


def site_files():
    """{file name: text} of the site's text files."""
    page = html_page("Status", ["<p>Plain page without include tags.</p>"], 1024)
    ssi_body = html_page("Panel", echo_lines(1), 1024)
    # Fifty tags: the five variables ten times over, one tag a line.
    ssi50_body = html_page("Panel of fifty", echo_lines(10), 3072)
    assert ssi50_body.count("<!--#echo") == 50
    sets = "".join('<!--#set var="%s" value="%s" -->' % (n, v) for n, v in SSI_VARS)
    # page.txt holds the page's bytes as a file that every server sends with a Content-Length
    # (ours expands tags in HTML only), for wrk, which cannot read a reply that ends at the close.
    return {"page.htm": page, "page.txt": page, "ssi.htm": ssi_body, "ssi.shtml": sets + ssi_body,
            "expanded.txt": expand(ssi_body), "ssi50.htm": ssi50_body, "ssi50.shtml": sets + ssi50_body,
            "expanded50.txt": expand(ssi50_body)}


def make_site(tmp):
    """The web files shared by every server, and ours's installation directory around them."""
    inst = os.path.join(tmp, "ozni")
    www = os.path.join(inst, "WEBFILES")
    os.makedirs(www)
    os.chmod(tmp, 0o755)
    os.chmod(inst, 0o755)
    files = site_files()
    for name, text in files.items():
        with open(os.path.join(www, name), "w") as f:
            f.write(text)
    rnd = random.Random(7)
    with open(os.path.join(www, "file.bin"), "wb") as f:
        f.write(bytes(rnd.getrandbits(8) for _ in range(100 * 1024)))
    for name in os.listdir(www):
        os.chmod(os.path.join(www, name), 0o644)
    os.chmod(www, 0o755)
    return inst, www, files["expanded.txt"]
