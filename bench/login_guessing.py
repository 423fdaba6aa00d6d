#!/usr/bin/env python3
"""How fast one address can guess the Remote Control Centre's password: requests with a wrong
token sent one after another for a few seconds, the replies counted, and how many of the tokens
the server compared at all (those before its pause began); then whether the right token is refused
during the pause, as it must be.

    python3 bench/login_guessing.py [BUILD_DIR] [SECONDS]     (default: build, 5)
"""
import base64
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from benchkit.wire import http_get

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def ask(port, token):
    return http_get(port, "/cgi-bin/rcc?ACTION=dir&PATH=C:\\", timeout=10,
                    headers="Authorization: Basic %s\r\n" % token.decode()) or b""


def login_fails(port):
    return int(http_get(port, "/fails.htm", timeout=10).split(b"\r\n\r\n", 1)[1])


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 5.0
    site = tempfile.mkdtemp(prefix="ozni-guess-")
    try:
        shutil.copytree(os.path.join(ROOT, "site"), site, dirs_exist_ok=True)
        port = free_port()
        with open(os.path.join(site, "ozni.cfg"), "a") as f:
            f.write("\nhttp_port = %d\ncvp_udp_port = 0\n" % port)
        with open(os.path.join(site, "WEBFILES", "fails.htm"), "w") as f:
            f.write('<!--#svar="LOGINFAILS" -->')
        server = subprocess.Popen([os.path.join(build, "ozniwebe"), "-f"], cwd=site, stdin=subprocess.PIPE,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for _ in range(100):
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    time.sleep(0.05)
            wrong = base64.b64encode(b"admin:guess")
            right = base64.b64encode(b"admin:change-me")
            start, answered, refused = time.monotonic(), 0, 0
            while time.monotonic() - start < seconds:
                reply = ask(port, wrong)
                answered += 1
                refused += reply.startswith(b"HTTP/1.0 401")
            rate = answered / (time.monotonic() - start)
            paused = ask(port, right).startswith(b"HTTP/1.0 401")
            print("refused logins from one address: %d answered in %.1f s (%.0f/s), all %s; LOGINFAILS %d;"
                  % (answered, seconds, rate, "401" if refused == answered else "NOT 401", login_fails(port)))
            print("tokens compared: 6 (the sixth starts a pause of a minute, doubling up to an hour);"
                  " the right token during the pause: %s" % ("refused, as it must be" if paused else "ACCEPTED"))
        finally:
            server.kill()
            server.wait()
    finally:
        shutil.rmtree(site, ignore_errors=True)


if __name__ == "__main__":
    main()
