"""The measuring: ab and wrk for HTTP, the C clients of this folder for the round trips and the
change-to-subscriber paths, in interleaved rounds; each server's CPU time per request beside its
figures; RSS after the load and CPU over idle seconds. Every result is a dict of figures (rate,
p50_us, ...) or None when the tool gave none."""
import os
import random
import re
import statistics
import subprocess
import time

from .base import BRIDGE, OUR_RUNS, REDIS, log, run
from .ours import check_ours
from .peers import start_bridge_ceiling
from .wire import http_get
from .workloads import (HTTP_WORKLOADS, LATENCY_WORKLOADS, WRK_CONNS, WRK_KEY, WRK_PATH, http_servers,
                        kv_workloads, latency_args, wrk_servers)

# wrk's request script: every request is HTTP/1.0, so every server ends the connection after its
# reply and wrk opens a new one; done() prints the figures in one line for the parser below.
WRK_SCRIPT = """
local path = "/"
function init(args) path = args[1] or "/" end
function request() return "GET " .. path .. " HTTP/1.0\\r\\nHost: 127.0.0.1\\r\\n\\r\\n" end
function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("WRK requests=%d duration_us=%d p50_us=%.1f p90_us=%.1f p99_us=%.1f max_us=%.1f "
    .. "connect=%d read=%d write=%d status=%d timeout=%d\\n", summary.requests, summary.duration,
    latency:percentile(50), latency:percentile(90), latency:percentile(99), latency.max,
    e.connect, e.read, e.write, e.status, e.timeout))
end
"""

# A round of the round-trip workloads runs each of them KV_SLICES times for a share of its time,
# so that a change of the machine's load within the round falls on all of them alike (the figures
# of our runs are compared with each other and with the echo pair). Each slice begins after
# KV_REST seconds without load, in an order shuffled anew for every slice: a slice run right
# after one against the same server was measured up to a third slower (the scheduler still
# places the busy pair apart), so a fixed order would give the rows behind a row of their own
# server a handicap the others do not have.
KV_SLICES = 4
KV_REST = 0.15


# ---------------------------------------------------------------------------------------------
# The tools

def ab_percentiles(csv):
    """The p50, p90 and p99 and the longest request in µs from ab's -e file; {} when unreadable."""
    try:
        with open(csv) as f:
            pct = dict((int(a), float(b)) for a, b in re.findall(r"^(\d+),([\d.]+)$", f.read(), re.M))
        return {"p50_us": pct[50] * 1000, "p90_us": pct[90] * 1000, "p99_us": pct[99] * 1000,
                "max_us": pct[100] * 1000}
    except (OSError, KeyError):
        return {}


def ab(port, path, conc, variable_length, seconds, csv):
    """One ab run: rate, failures, and the percentiles and longest request in µs (from -e)."""
    seconds = max(1, int(round(seconds)))  # ab reads -t as a whole number of seconds
    cmd = ["ab", "-q", "-r", "-s", "10", "-t", str(seconds), "-n", "200000", "-c", str(conc), "-e", csv]
    if variable_length:
        cmd.append("-l")
    cmd.append("http://127.0.0.1:%d%s" % (port, path))
    try:
        out = run(cmd, timeout=seconds + 40).stdout
    except subprocess.TimeoutExpired:
        return None
    rps = re.search(r"Requests per second:\s+([\d.]+)", out)
    if not rps:
        return None
    failed = re.search(r"Failed requests:\s+(\d+)", out)
    non2xx = re.search(r"Non-2xx responses:\s+(\d+)", out)
    done = re.search(r"Complete requests:\s+(\d+)", out)
    res = {"rate": float(rps.group(1)), "requests": int(done.group(1)) if done else 0,
           "failed": int(failed.group(1)) if failed else 0,
           "non2xx": int(non2xx.group(1)) if non2xx else 0}
    res.update(ab_percentiles(csv))
    return res


def wrk(port, script, seconds):
    cmd = ["wrk", "-t", "4", "-c", str(WRK_CONNS), "-d", "%ds" % max(1, int(round(seconds))),
           "-s", script, "http://127.0.0.1:%d/" % port, "--", WRK_PATH]
    try:
        out = run(cmd, timeout=seconds + 40).stdout
    except subprocess.TimeoutExpired:
        return None
    m = re.search(r"^WRK (.*)$", out, re.M)
    if not m:
        return None
    v = {k: float(x) for k, x in re.findall(r"(\w+)=([\d.]+)", m.group(1))}
    if not v.get("duration_us"):
        return None
    v["rate"] = v["requests"] / (v["duration_us"] / 1e6)
    v["errors"] = sum(v[k] for k in ("connect", "read", "write", "status", "timeout"))
    return v


def client(bindir, args, timeout=60):
    """One run of a C client of this folder; the figures of its summary line."""
    try:
        out = run([os.path.join(bindir, args[0])] + [str(a) for a in args[1:]], timeout=timeout).stdout
    except subprocess.TimeoutExpired:
        return None
    m = dict(re.findall(r"(\w+)=([-\d.]+)", out))
    if "rate" not in m:
        return None
    return {k: float(v) for k, v in m.items()}


def redis_benchmark(port, n):
    out = run(["redis-benchmark", "-p", str(port), "-c", "1", "-n", str(n), "-t", "get,set", "-q"],
              timeout=120).stdout
    rates = {}
    for name, rate in re.findall(r"(GET|SET): ([\d.]+) requests per second", out):
        rates[name] = float(rate)
    return rates


# ---------------------------------------------------------------------------------------------
# The server's own CPU time and memory

def proc_status(pid, key):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def cpu_ticks(pid, children=False):
    """utime + stime of the process (with children: also those of its children it has reaped,
    which is how BusyBox httpd's per-connection processes count)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return sum(int(x) for x in fields[11:15 if children else 13])
    except (OSError, IndexError, ValueError):
        return None


def with_cpu(srv, measure):
    """measure()'s result with the server's CPU time per request added, in µs (cpu_us)."""
    before = cpu_ticks(srv.pid, True)
    res = measure()
    after = cpu_ticks(srv.pid, True)
    count = res and (res.get("requests") or res.get("ops"))
    if count and before is not None and after is not None:
        res["cpu_us"] = (after - before) * 1e6 / os.sysconf("SC_CLK_TCK") / count
    return res


def measure_rss(servers):
    """{server: (VmRSS, VmHWM, RssAnon)} in kB, now."""
    return {n: (proc_status(s.pid, "VmRSS"), proc_status(s.pid, "VmHWM"), proc_status(s.pid, "RssAnon"))
            for n, s in servers.items()}


def measure_idle(servers, seconds):
    log("idle CPU over %d s" % seconds)
    before = {n: cpu_ticks(s.pid) for n, s in servers.items()}
    time.sleep(seconds)
    hz = os.sysconf("SC_CLK_TCK")
    out = {}
    for n, s in servers.items():
        after = cpu_ticks(s.pid)
        if before[n] is not None and after is not None:
            out[n] = 100.0 * (after - before[n]) / hz / seconds
    return out


# ---------------------------------------------------------------------------------------------
# The replies' bodies

def body_of(reply):
    head, sep, body = reply.partition(b"\r\n\r\n")
    if b"transfer-encoding: chunked" in head.lower():
        return None  # not expected from any server here; a chunked body would not compare
    return body if sep else None


def check_bodies(servers, www):
    """Each server's reply body for each workload, compared byte for byte with the expected one."""
    expected = {}
    for name, path in (("page", "page.htm"), ("file", "file.bin"), ("ssi", "expanded.txt"),
                       ("ssi50", "expanded50.txt")):
        with open(os.path.join(www, path), "rb") as f:
            expected[name] = f.read()
    checks = {}
    for srv in wrk_servers(servers):
        body = body_of(http_get(srv.port, WRK_PATH) or b"")
        checks[("page.txt", srv.name)] = ("same bytes" if body == expected["page"] else
                                          "**differs**" if body else "no reply")
    for key, _, ours_path, peer_path, conc, _, _ in HTTP_WORKLOADS:
        if conc != 1:
            continue
        for srv in http_servers(servers, key):
            reply = http_get(srv.port, ours_path if srv.name in OUR_RUNS else peer_path)
            body = body_of(reply) if reply else None
            kind = key.split("-")[0]
            if body == expected[kind]:
                checks[(kind, srv.name)] = "same bytes"
            elif body is None:
                checks[(kind, srv.name)] = "no reply"
            else:
                checks[(kind, srv.name)] = "**differs** (%d bytes, %d expected)" % (len(body), len(expected[kind]))
    return checks


# ---------------------------------------------------------------------------------------------
# The rounds

def measure_http(servers, rounds, seconds, tmp, want):
    cells = {}  # (workload, server) -> list of results, one per round (None: no figure)
    csv = os.path.join(tmp, "ab.csv")
    script = os.path.join(tmp, "close.lua")
    with open(script, "w") as f:
        f.write(WRK_SCRIPT)
    for r in range(rounds):
        log("HTTP round %d/%d" % (r + 1, rounds))
        # The servers of a workload take their turns in an order shuffled for every workload and
        # round, so that none always follows the same neighbour.
        order = random.Random(r)
        for key, _, ours_path, peer_path, conc, var, _ in HTTP_WORKLOADS:
            if not want(key):
                continue
            for srv in order.sample(http_servers(servers, key), len(http_servers(servers, key))):
                if not srv.alive():
                    continue
                path = ours_path if srv.name in OUR_RUNS else peer_path
                res = with_cpu(srv, lambda: ab(srv.port, path, conc, var, seconds, csv))
                cells.setdefault((key, srv.name), []).append(res)
                check_ours(servers, "%s, round %d" % (key, r + 1), srv.name)
        if want(WRK_KEY):
            for srv in order.sample(wrk_servers(servers), len(wrk_servers(servers))):
                if srv.alive():
                    cells.setdefault((WRK_KEY, srv.name), []).append(with_cpu(srv, lambda: wrk(srv.port, script, seconds)))
                    check_ours(servers, "%s, round %d" % (WRK_KEY, r + 1), srv.name)
    return cells


def merge_slices(parts):
    """One round's figure from its slices: all operations over all their time; the percentiles
    are the slices' medians."""
    parts = [p for p in parts if p]
    if not parts:
        return None
    out = {"ops": sum(p["ops"] for p in parts), "secs": sum(p["secs"] for p in parts),
           "errors": sum(p.get("errors", 0) for p in parts)}
    out["rate"] = out["ops"] / out["secs"] if out["secs"] else 0.0
    timed = [p for p in parts if "cpu_us" in p]
    if timed and sum(p["ops"] for p in timed):
        out["cpu_us"] = sum(p["cpu_us"] * p["ops"] for p in timed) / sum(p["ops"] for p in timed)
    for k in ("p50_us", "p99_us", "mean_us"):
        vals = [p[k] for p in parts if k in p]
        if vals:
            out[k] = statistics.median(vals)
    return out


def measure_kv(servers, bindir, rounds, seconds, want):
    cells = {}
    work = [w for w in kv_workloads(servers) if want(w[0])]
    for r in range(rounds):
        log("control-variable round %d/%d" % (r + 1, rounds))
        parts = {}
        order = random.Random(1000 + r)
        for _ in range(KV_SLICES):
            for key, _, name, args in order.sample(work, len(work)):
                args = [seconds / KV_SLICES if a is None else a for a in args]
                time.sleep(KV_REST)
                srv = servers.get(name)
                parts.setdefault(key, []).append(with_cpu(srv, lambda: client(bindir, args)) if srv
                                                 else client(bindir, args))
                check_ours(servers, "%s, round %d" % (key, r + 1), name)
        for key, _, _, _ in work:
            cells.setdefault(key, []).append(merge_slices(parts[key]))
        if REDIS in servers and want("redis-benchmark"):
            rb = redis_benchmark(servers[REDIS].port, int(20000 * seconds))
            for op in ("GET", "SET"):
                if op in rb:
                    cells.setdefault("redis-benchmark-" + op.lower(), []).append({"rate": rb[op]})
    return work, cells


def measure_latency(servers, bindir, tmp, rounds, samples, want):
    cells = {}
    for r in range(rounds):
        log("notification round %d/%d" % (r + 1, rounds))
        for key, _, name in LATENCY_WORKLOADS:
            if not want(key) or name not in servers or (key == "bridge" and BRIDGE not in servers):
                continue
            # The bridge ceiling holds a stream channel of the foreground run only while it is measured:
            # the fan-out needs every channel.
            ceiling = start_bridge_ceiling(tmp, servers, bindir) if key == "bridge-ceiling" else None
            if key == "bridge-ceiling" and ceiling is None:
                continue
            cells.setdefault(key, []).append(client(bindir, latency_args(key, servers, name, samples)))
            if ceiling:
                ceiling.stop()
                time.sleep(0.2)   # the server closes the channel at its next pass
            check_ours(servers, "%s, round %d" % (key, r + 1), name)
    return cells
