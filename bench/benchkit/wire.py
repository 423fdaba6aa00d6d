"""One request of each kind on loopback, for readiness, checks and the costs of a request."""
import re
import socket


def http_get(port, path, timeout=5, headers=""):
    """The raw reply of one HTTP/1.0 GET (with the header lines given, each ending in CR LF), or
    None."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(("GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\n%s\r\n" % (path, headers)).encode())
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return data
                data += chunk
    except OSError:
        return None


def cvp_tcp(port, line, timeout=5):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall((line + "\r\n").encode())
            data = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    return data.decode(errors="replace")
                data += chunk
    except OSError:
        return ""


def cvp_result(reply):
    body = reply.split("\r\n\r\n", 1)
    m = re.match(r"\s*(-?\d+)", body[1] if len(body) > 1 else "")
    return int(m.group(1)) if m else None


def udp_request(port, line):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(2)
        s.sendto((line + "\r\n").encode(), ("127.0.0.1", port))
        try:
            return s.recv(4096)
        except OSError:
            return None
