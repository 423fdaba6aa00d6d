"""What is measured against which server: the HTTP workloads, the control-variable round trips,
the change-to-subscriber paths, and the requests whose system calls and profile are taken. The
keys are the names --only takes; workload_groups() gathers them under the group names."""
from .base import (BRIDGE_BOX, BRIDGE_VAR, CEILING, CEILING_BOX, CEILING_PIECES, FILL_TARGET, FILL_VALUE_LEN,
                   GET_LINE, GET_VALUE, GET_VAR, HTTP_PEERS, MOSQUITTO, OURS, OURS_BRIDGED, OURS_FULL,
                   OURS_RES, OUR_RUNS, REDIS, SET_LINE, UDP_ECHO, WATCH_VAR)
from . import ours

# (key, title, path for ours, path for the peers, concurrency, ab -l, our other runs measured too)
HTTP_WORKLOADS = [
    ("page-c1", "1 KB page, c=1", "/page.htm", "/page.htm", 1, False, [OURS_RES, OURS_BRIDGED]),
    ("page-c8", "1 KB page, c=8", "/page.htm", "/page.htm", 8, False, [OURS_RES, OURS_BRIDGED]),
    ("file-c1", "100 KB file, c=1", "/file.bin", "/file.bin", 1, False, [OURS_RES]),
    ("file-c8", "100 KB file, c=8", "/file.bin", "/file.bin", 8, False, []),
    ("ssi-c1", "SSI page (5 echo tags), c=1", "/ssi.htm", "/ssi.shtml", 1, True, [OURS_RES]),
    ("ssi-c8", "SSI page (5 echo tags), c=8", "/ssi.htm", "/ssi.shtml", 8, True, []),
    ("ssi50-c1", "Page with 50 echo tags (3 KB), c=1", "/ssi50.htm", "/ssi50.shtml", 1, True, []),
]
WRK_KEY, WRK_TITLE, WRK_PATH, WRK_CONNS = "wrk-c64", "1 KB file, 64 connections (wrk)", "/page.txt", 64
WRK_RUNS = [OURS, OURS_RES]
# Every server of an HTTP table, in the order of its rows.
HTTP_ROWS = OUR_RUNS + HTTP_PEERS + [CEILING, CEILING_PIECES]


def http_titles():
    return [(w[0], w[1]) for w in HTTP_WORKLOADS] + [(WRK_KEY, WRK_TITLE)]


def http_servers(servers, key):
    extra = next(w[6] for w in HTTP_WORKLOADS if w[0] == key)
    names = [OURS] + extra + HTTP_PEERS + [CEILING, CEILING_PIECES]
    if key.startswith("ssi"):
        names.remove("busybox httpd")  # no server-side includes
    return [servers[n] for n in names if n in servers]


def wrk_servers(servers):
    return [servers[n] for n in WRK_RUNS + HTTP_PEERS + [CEILING] if n in servers]


# A round trip's client arguments are (helper, transport, port, seconds, request, ...), None standing
# for the seconds that the measuring gives each slice; the last is what a datagram reply must hold.
GOT, DONE = "\\r\\n0\\r\\nval=" + GET_VALUE, "\\r\\n0\\r\\n"


def our_kv_workloads(servers):
    """(key, title, server, client arguments) of the round trips with the runs of our server."""
    w = []
    if OURS in servers:
        port = servers[OURS].port
        w += [("cvp-udp-get", "CVPGET over UDP", OURS, ["cvp_client", "udp", port, None, GET_LINE, GOT]),
              ("cvp-udp-set", "CVPSET over UDP", OURS, ["cvp_client", "udp", port, None, SET_LINE, DONE]),
              ("cvp-tcp-get", "CVPGET over TCP, new connection per request", OURS,
               ["cvp_client", "tcp", port, None, GET_LINE, "\\r\\n\\r\\n0\\r\\nval=" + GET_VALUE]),
              ("cvp-tcp-set", "CVPSET over TCP, new connection per request", OURS,
               ["cvp_client", "tcp", port, None, SET_LINE, "\\r\\n\\r\\n0\\r\\n"])]
    for name, tag, title in ((OURS_RES, "res", "resident server"), (OURS_BRIDGED, "bridged", "cvpbridge attached")):
        if name in servers:
            port = servers[name].port
            w += [("cvp-udp-get-" + tag, "CVPGET over UDP, " + title, name, ["cvp_client", "udp", port, None, GET_LINE, GOT]),
                  ("cvp-udp-set-" + tag, "CVPSET over UDP, " + title, name, ["cvp_client", "udp", port, None, SET_LINE, DONE])]
    if OURS_FULL in servers:
        port = servers[OURS_FULL].port
        for n, key in ((1, "cvp-udp-get-first"), (FILL_TARGET, "cvp-udp-get-500th")):
            w.append((key, "CVPGET over UDP of variable %d of %d, full 16 KiB store" % (n, ours.FILLED[0]), OURS_FULL,
                      ["cvp_client", "udp", port, None, "CVPGET var=FILL%04d HTTP/1.0" % n,
                       "\\r\\n0\\r\\nval=" + "v" * FILL_VALUE_LEN]))
    return w


def redis_kv_workloads(port):
    return [("redis-get-persist", "Redis GET, persistent connection", REDIS, ["cvp_client", "redis", port, None, "persist", "GET", GET_VAR]),
            ("redis-set-persist", "Redis SET, persistent connection", REDIS, ["cvp_client", "redis", port, None, "persist", "SET", GET_VAR, GET_VALUE]),
            ("redis-get-conn", "Redis GET, new connection per operation", REDIS, ["cvp_client", "redis", port, None, "conn", "GET", GET_VAR]),
            ("redis-set-conn", "Redis SET, new connection per operation", REDIS, ["cvp_client", "redis", port, None, "conn", "SET", GET_VAR, GET_VALUE])]


def kv_workloads(servers):
    """(key, title, server, client arguments) of every round-trip workload whose server runs."""
    w = []
    if UDP_ECHO in servers:
        w.append(("udp-floor", "raw UDP round trip (C echo pair)", UDP_ECHO,
                  ["cvp_client", "udp", servers[UDP_ECHO].port, None, GET_LINE, "-"]))
    w += our_kv_workloads(servers)
    if REDIS in servers:
        w += redis_kv_workloads(servers[REDIS].port)
    return w


# redis-benchmark's own rows, beside the round trips as a cross-check of the client.
REDIS_BENCHMARK_TITLES = [("redis-benchmark-get", "Redis GET, redis-benchmark -c 1"),
                          ("redis-benchmark-set", "Redis SET, redis-benchmark -c 1")]

KV_KEYS = ["udp-floor", "cvp-udp-get", "cvp-udp-set", "cvp-tcp-get", "cvp-tcp-set", "cvp-udp-get-res",
           "cvp-udp-set-res", "cvp-udp-get-bridged", "cvp-udp-set-bridged", "cvp-udp-get-first",
           "cvp-udp-get-500th", "redis-get-persist", "redis-set-persist", "redis-get-conn", "redis-set-conn",
           "redis-benchmark"]

# Change-to-subscriber workloads: (key, title, server)
LATENCY_WORKLOADS = [
    ("cvp", "UDP CVPSET → CVPCHANGE on a stream channel", OURS),
    ("sse", "UDP CVPSET → change event on a page's event stream", OURS),
    ("redis", "Redis PUBLISH → subscriber", REDIS),
    ("mqtt", "Mosquitto QoS 0 publish → subscriber", MOSQUITTO),
    ("bridge", "UDP CVPSET → cvpbridge → Mosquitto subscriber", OURS_BRIDGED),
    ("bridge-ceiling", "UDP CVPSET → the bridge ceiling (C) → Mosquitto subscriber", OURS),
    ("fanout-cvp", "UDP CVPSET → 16 channels, 100 watches (last one told)", OURS),
    ("fanout-redis", "Redis PUBLISH → 16 subscribers, 100 subscriptions (last one told)", REDIS),
    ("fanout-mqtt", "Mosquitto QoS 0 publish → 16 subscribers, 100 subscriptions (last one told)", MOSQUITTO),
]


def latency_args(key, servers, name, samples):
    """The client and its arguments for one change-to-subscriber workload."""
    p = servers[name].port
    if key in ("cvp", "sse"):
        return ["notify_latency", key, p, p, WATCH_VAR, samples]
    if key in ("redis", "mqtt"):
        return ["notify_latency", key, p, samples]
    if key in ("bridge", "bridge-ceiling"):
        box = BRIDGE_BOX if key == "bridge" else CEILING_BOX
        return ["notify_latency", "bridge", p, servers[MOSQUITTO].port, "ozni/%s/var/%s" % (box, BRIDGE_VAR), samples]
    return ["watch_fanout", key.split("-")[1], p, max(200, samples // 2)]


# System calls per request: (kind, workload key, path for ours, path for the peers, servers)
SYSCALL_KINDS = [
    ("GET 1 KB page", "page-c1", "/page.htm", "/page.htm", [OURS, OURS_RES, "lighttpd", "nginx", CEILING]),
    ("GET 100 KB file", "file-c1", "/file.bin", "/file.bin", [OURS, "lighttpd", "nginx", CEILING]),
    ("GET SSI page", "ssi-c1", "/ssi.htm", "/ssi.shtml", [OURS, "lighttpd", "nginx"]),
    ("CVPGET over UDP", "cvp-udp-get", None, None, [OURS, OURS_RES, UDP_ECHO]),
    ("CVPSET over UDP", "cvp-udp-set", None, None, [OURS, OURS_RES, OURS_BRIDGED]),
]

# Where our server's time goes: (kind, the run of ours, path or None for a datagram client, line)
PERF_KINDS = [
    ("GET 1 KB page, c=1", OURS, "/page.htm", None),
    ("GET 100 KB file, c=1", OURS, "/file.bin", None),
    ("GET SSI page, c=1", OURS, "/ssi.htm", None),
    ("CVPGET over UDP", OURS, None, GET_LINE),
    ("CVPSET over UDP", OURS, None, SET_LINE),
    ("CVPSET over UDP, cvpbridge attached", OURS_BRIDGED, None, SET_LINE),
]


def workload_groups():
    return {"http": [w[0] for w in HTTP_WORKLOADS] + [WRK_KEY], "kv": KV_KEYS,
            "notify": [w[0] for w in LATENCY_WORKLOADS], "memory": ["memory"], "syscalls": ["syscalls"],
            "perf": ["perf"]}
