"""What every part of the run shares: its paths, the servers' names, the variables the workloads
read and set, and how it logs and runs a command."""
import os
import subprocess

BENCH = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROOT = os.path.dirname(BENCH)
BUILD = os.path.join(ROOT, "build-bench")
RESULTS = os.path.join(BENCH, "RESULTS.md")
PLOT = os.path.join(BENCH, "latency.svg")
TEMPLATE = os.path.join(BENCH, "results_template.md")
NOTES_HEADING = "## Notes from profiling"

# The values the SSI page shows; ours holds them as control variables, the peers set them in the page.
SSI_VARS = [("BENCH_LAMP", "on"), ("BENCH_TEMP", "21.5"), ("BENCH_DOOR", "closed"),
            ("BENCH_MODE", "auto"), ("BENCH_COUNT", "4711")]
GET_VAR, GET_VALUE = "BENCH_KV", "12345678"
WATCH_VAR = "BENCH_WATCH"
# The variable cvpbridge mirrors to Mosquitto, and the bridge's topic level.
BRIDGE, BRIDGE_VAR, BRIDGE_BOX = "cvpbridge", "BENCH_BRIDGE", "bench"
# The topic level of the bridge ceiling, which carries the same variable from the foreground run.
CEILING_BOX = "ceiling"

OURS, CEILING, CEILING_PIECES = "ozniwebe", "ceiling (C)", "ceiling, 1024-byte sends (C)"
# Our server's other runs: resident, with the bridge attached, and with a full store.
OURS_RES, OURS_BRIDGED, OURS_FULL = "ozniwebe resident", "ozniwebe + cvpbridge", "ozniwebe, full store"
OUR_RUNS = [OURS, OURS_RES, OURS_BRIDGED, OURS_FULL]
# The full store: FILL0001, FILL0002, ... with values of FILL_VALUE_LEN characters, created until
# the store refuses one; FILL0500 is then the 500th entry.
FILL_VALUE_LEN, FILL_TARGET = 22, 500
NOISE = 0.85  # a figure within 15% of its target is not told apart from it on this machine
HTTP_PEERS = ["lighttpd", "nginx", "busybox httpd"]
UDP_ECHO, REDIS, MOSQUITTO = "udp echo (C)", "redis", "mosquitto"

# The request lines of the control-variable workloads.
GET_LINE = "CVPGET var=%s HTTP/1.0" % GET_VAR
SET_LINE = "CVPSET var=%s&val=%s HTTP/1.0" % (GET_VAR, GET_VALUE)


def log(msg):
    print(msg, flush=True)


def run(cmd, timeout=None, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=timeout, **kw)
