"""What one request costs our server and its peers: heap calls (LD_PRELOAD counter), system calls
(strace -c), where the time goes (perf record) and, with --profile, instructions (callgrind)."""
import os
import re
import shutil
import signal
import socket
import subprocess
import time

from .base import GET_LINE, OURS, SET_LINE, log, run
from .ours import check_ours, start_ours
from .servers import free_port
from .wire import cvp_tcp, http_get, udp_request
from .workloads import PERF_KINDS, SYSCALL_KINDS


# ---------------------------------------------------------------------------------------------
# Heap calls

def read_counts(path, pid):
    """Signals the counter and reads its line; (malloc+calloc+realloc+aligned, free) or None."""
    try:
        os.remove(path)
    except FileNotFoundError:
        pass
    os.kill(pid, signal.SIGUSR2)
    deadline = time.time() + 3
    while time.time() < deadline:
        try:
            with open(path) as f:
                line = f.read()
            if line.endswith("\n"):
                c = dict((k, int(v)) for k, v in re.findall(r"(\w+)=(\d+)", line))
                return c["malloc"] + c["calloc"] + c["realloc"] + c["aligned"], c["free"]
        except OSError:
            pass
        time.sleep(0.02)
    return None


def allocation_kinds(port):
    """(request, a function making one) of each kind whose heap calls are counted."""
    return [
        ("GET 1 KB page", lambda: http_get(port, "/page.htm")),
        ("GET 100 KB file", lambda: http_get(port, "/file.bin")),
        ("GET SSI page", lambda: http_get(port, "/ssi.htm")),
        ("GET page with 50 tags", lambda: http_get(port, "/ssi50.htm")),
        ("CVPGET over UDP", lambda: udp_request(port, GET_LINE)),
        ("CVPSET over UDP", lambda: udp_request(port, SET_LINE)),
        ("CVPGET over TCP", lambda: cvp_tcp(port, GET_LINE)),
    ]


def measure_allocations(binary, inst, tmp, ports, n):
    """Heap calls per request of each kind, from a second instance run under the counter."""
    log("heap calls per request (%d requests of each kind)" % n)
    so = os.path.join(tmp, "bin", "alloc_count.so")
    counts = os.path.join(tmp, "alloc.counts")
    port = free_port(ports)
    srv = start_ours(binary, inst, tmp, port, {"LD_PRELOAD": so, "ALLOC_COUNT_FILE": counts}, tag="alloc")
    if srv is None:
        return None
    kinds = allocation_kinds(port)
    result = {"start-up": read_counts(counts, srv.pid)}
    for _, fn in kinds:  # one of each first, so that lazily made host state is not counted
        fn()
    for name, fn in kinds:
        before = read_counts(counts, srv.pid)
        for _ in range(n):
            fn()
        after = read_counts(counts, srv.pid)
        if before and after:
            result[name] = ((after[0] - before[0]) / n, (after[1] - before[1]) / n)
        else:
            result[name] = None
    result["alive"] = srv.alive()
    srv.stop()
    return result


# ---------------------------------------------------------------------------------------------
# System calls

def strace_counts(path):
    """strace -c's table as {system call: calls}."""
    calls = {}
    try:
        for line in open(path):
            f = line.split()
            if len(f) >= 5 and re.match(r"[\d.]+$", f[0]) and f[-1] != "total":
                calls[f[-1]] = int(f[3])
    except OSError:
        pass
    return calls


def requests_one_at_a_time(srv, kind, path, n):
    """n requests of the kind to the server, each after the reply to the one before: ab -c 1 for a
    path, otherwise CVP datagrams."""
    if path:
        run(["ab", "-q", "-l", "-n", str(n), "-c", "1", "http://127.0.0.1:%d%s" % (srv.port, path)], timeout=120)
        return
    line = GET_LINE if "GET" in kind else SET_LINE
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(2)
        for _ in range(n):
            s.sendto((line + "\r\n").encode(), ("127.0.0.1", srv.port))
            try:
                s.recv(4096)
            except OSError:
                break


def traced_calls(srv, out, load):
    """{system call: calls} of the server while load() runs, strace -c -f attached to it."""
    tracer = subprocess.Popen(["strace", "-c", "-f", "-qq", "-o", out, "-p", str(srv.pid)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)   # attached by then; the few idle calls of that time are counted too
    load()
    tracer.send_signal(signal.SIGINT)
    try:
        tracer.wait(timeout=20)
    except subprocess.TimeoutExpired:
        tracer.kill()
        tracer.wait()
    return strace_counts(out)


def syscall_profile(servers, tmp, n):
    """Each server's system calls per request of each kind: strace -c attached while n requests
    are made one at a time; {(kind, server): {call: per request}}."""
    log("system calls per request (strace -c, %d requests of each kind)" % n)
    out = {}
    for kind, _, ours_path, peer_path, names in SYSCALL_KINDS:
        for name in names:
            srv = servers.get(name)
            if srv is None or not srv.alive():
                continue
            path = ours_path and (ours_path if name == OURS else peer_path)
            calls = traced_calls(srv, os.path.join(tmp, "strace.out"),
                                 lambda: requests_one_at_a_time(srv, kind, path, n))
            if calls:
                out[(kind, name)] = {c: k / n for c, k in calls.items()}
            check_ours(servers, "the system call count", name)
    return out


# ---------------------------------------------------------------------------------------------
# perf

def perf_report(data, sort):
    """perf report's (percent, name) rows for the given sort keys, largest first."""
    out = run(["perf", "report", "-q", "-i", data, "--no-children", "--sort", sort, "--stdio", "-g", "none"],
              timeout=120).stdout
    rows = []
    for line in out.splitlines():
        m = re.match(r"\s*([\d.]+)%\s+(.*\S)", line)
        if m:
            rows.append((float(m.group(1)), re.sub(r"\s+", " ", m.group(2))))
    return rows


def perf_load(srv, bindir, path, line, seconds):
    """The command of the one client that keeps the server busy while perf records."""
    if path:
        return ["ab", "-q", "-l", "-t", str(seconds + 2), "-n", "10000000", "-c", "1",
                "http://127.0.0.1:%d%s" % (srv.port, path)]
    return [os.path.join(bindir, "cvp_client"), "udp", str(srv.port), str(seconds + 2), line, "-"]


def perf_record(srv, load, data, seconds):
    client_proc = subprocess.Popen(load, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.5)
        run(["perf", "record", "-q", "-e", "cpu-clock", "-F", "4000", "-g", "-p", str(srv.pid), "-o", data,
             "--", "sleep", str(seconds)], timeout=seconds + 60)
    finally:
        client_proc.wait(timeout=seconds + 60)


def perf_profile(servers, bindir, tmp, seconds):
    """perf record (cpu-clock samples with call chains) of our server while one client at a time
    keeps it busy; {kind: (shares by object, top symbols)}. Empty when perf cannot sample here."""
    if not shutil.which("perf"):
        return {}
    log("perf profile of our server (%d s per kind)" % seconds)
    out = {}
    for kind, name, path, line in PERF_KINDS:
        srv = servers.get(name)
        if srv is None or not srv.alive():
            continue
        data = os.path.join(tmp, "perf.data")
        perf_record(srv, perf_load(srv, bindir, path, line, seconds), data, seconds)
        objects = perf_report(data, "dso")
        symbols = perf_report(data, "dso,sym")
        if objects:
            out[kind] = (objects[:4], symbols[:8])
        check_ours(servers, "the perf profile", name)
    return out


# ---------------------------------------------------------------------------------------------
# callgrind

CALLGRIND_KINDS = [("GET 1 KB page", lambda p: http_get(p, "/page.htm")),
                   ("GET SSI page", lambda p: http_get(p, "/ssi.htm")),
                   ("GET 100 KB file", lambda p: http_get(p, "/file.bin")),
                   ("CVPGET over UDP", lambda p: udp_request(p, GET_LINE))]


def counted_run(binary, inst, tmp, ports, tag, fn, count):
    """One run of our server under callgrind that answers count requests made by fn; its
    instructions in total (None when unknown) and callgrind_annotate's text."""
    out = os.path.join(tmp, "callgrind-%s.out" % tag)
    wrapper = os.path.join(tmp, "ozni-callgrind")
    with open(wrapper, "w") as f:
        f.write("#!/bin/sh\nexec valgrind --tool=callgrind --callgrind-out-file=\"$CG_OUT\" %s \"$@\"\n" % binary)
    os.chmod(wrapper, 0o755)
    port = free_port(ports)
    srv = start_ours(wrapper, inst, tmp, port, {"CG_OUT": out}, tag="callgrind")
    if srv is None:
        return None, ""
    for _ in range(count):
        fn(port)
    srv.stop()
    text = run(["callgrind_annotate", "--inclusive=no", out], timeout=120).stdout
    total = re.search(r"([\d,]+) \(100.0%\)\s+PROGRAM TOTALS", text)
    return (int(total.group(1).replace(",", "")) if total else None), text


def profile_ours(binary, inst, tmp, ports, n):
    """Instructions per request of our server under callgrind, for each HTTP workload and a CVP
    datagram: one run of each kind with one request and one with 1 + n requests; the difference
    of their totals over n is the cost of a request, start-up left out. Returns
    [(kind, instructions per request, callgrind_annotate text of the long run)]."""
    results = []
    for i, (name, fn) in enumerate(CALLGRIND_KINDS):
        log("callgrind: " + name)
        base, _ = counted_run(binary, inst, tmp, ports, "%d-base" % i, fn, 1)
        full, text = counted_run(binary, inst, tmp, ports, "%d" % i, fn, 1 + n)
        per = (full - base) / n if base is not None and full is not None else None
        results.append((name, per, text))
    return results
