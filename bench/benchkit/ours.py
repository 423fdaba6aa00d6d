"""The runs of our server: in the foreground, resident, with cvpbridge attached and with a full
store, each on its own port and started again on it when it stops during the run.

The state of those runs lives here: STOPS, each stop seen (run, where, exit status, last output);
RESTART, for each run, how to start it again on a port and its log; FILLED, the variables the
full store holds."""
import os
import re
import shutil
import socket

from .base import (BRIDGE_VAR, FILL_TARGET, FILL_VALUE_LEN, GET_VALUE, GET_VAR, OURS, OURS_BRIDGED,
                   OURS_FULL, OURS_RES, ROOT, SSI_VARS, WATCH_VAR, log)
from .servers import free_port, start
from .wire import cvp_result, cvp_tcp, http_get

STOPS = []
RESTART = {}
FILLED = [0]


def write_config(inst, port, store_kib):
    """The installation's ozni.cfg, pwd and local.str for a run on port."""
    with open(os.path.join(inst, "ozni.cfg"), "w") as f:
        f.write("http_port = %d\ncvp_udp_port = %d\nwebroot = C:\\WEBFILES\ncvp_buf_len = %d\n"
                "ssi_vars = on\nrcc = off\nMY_IP = 127.0.0.1\nNETMASK = 255.0.0.0\n" % (port, port, store_kib))
    open(os.path.join(inst, "pwd"), "w").close()
    shutil.copy(os.path.join(ROOT, "site", "local.str"), os.path.join(inst, "local.str"))


def create_bench_vars(port):
    """The variables the workloads read, set and watch, created over CVP."""
    for var, value in SSI_VARS + [(GET_VAR, GET_VALUE), (WATCH_VAR, "0"), (BRIDGE_VAR, "0")]:
        r = cvp_result(cvp_tcp(port, "CVPCREATE var=%s&val=%s HTTP/1.0" % (var, value)))
        if r not in (0, -9):
            log("CVPCREATE %s answered %r" % (var, r))


def start_ours(binary, inst, tmp, port, extra_env=None, tag="ours", name=OURS, resident=False,
               store_kib=4, bench_vars=True):
    """One run of our server on port (HTTP and CVP datagrams). The runs share one installation
    directory: each writes its ozni.cfg just before it starts, and the server reads it only then.
    resident: -b kept attached (OZNI_NODETACH), stopped by SIGTERM; otherwise -f with standard
    input a pipe, stopped by Esc."""
    write_config(inst, port, store_kib)
    rundir = os.path.join(tmp, "run-" + tag)
    os.makedirs(rundir, mode=0o700, exist_ok=True)
    env = dict(os.environ, OZNI_RUNDIR=rundir, OZNI_DRIVE_C=inst)
    if resident:
        env["OZNI_NODETACH"] = "1"
    env.update(extra_env or {})
    srv = start(name, [binary, "-b" if resident else "-f"], port, os.path.join(tmp, tag + ".log"), cwd=inst,
                env=env, stdin_esc=not resident)
    if srv is None:
        return None
    # A readiness probe that connects and closes without sending must not stop the next request.
    reply = http_get(port, "/page.htm")
    if not reply or not reply.startswith(b"HTTP/1.0 200"):
        log("%s accepts but does not answer a GET: %r" % (OURS, (reply or b"")[:200]))
        srv.stop()
        return None
    if bench_vars:
        create_bench_vars(port)
    return srv


def fill_store(port):
    """Creates FILL0001, FILL0002, ... until the store has no room; the number created."""
    value = "v" * FILL_VALUE_LEN
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(2)
        for i in range(1, 2000):
            s.sendto(("CVPCREATE var=FILL%04d&val=%s HTTP/1.0\r\n" % (i, value)).encode(), ("127.0.0.1", port))
            try:
                reply = s.recv(4096).decode(errors="replace")
            except OSError:
                return i - 1
            m = re.match(r"\s*(-?\d+)", reply)
            if not m or int(m.group(1)) != 0:
                return i - 1
    return 0


def start_our_runs(binary, inst, tmp, ports):
    """Every run of our server that starts; {name: Server}. Each can be started again on its
    port after a stop (RESTART)."""
    kinds = {
        OURS: dict(tag="ours"),
        OURS_RES: dict(tag="resident", resident=True),
        OURS_BRIDGED: dict(tag="bridged"),
        OURS_FULL: dict(tag="full", store_kib=16, bench_vars=False),
    }
    runs = {}
    for name, kw in kinds.items():
        def again(port, name=name, kw=kw):
            srv = start_ours(binary, inst, tmp, port, name=name, **kw)
            if srv and name == OURS_FULL:
                FILLED[0] = fill_store(port)
            return srv
        RESTART[name] = (again, os.path.join(tmp, kw["tag"] + ".log"))
        srv = again(free_port(ports))
        if srv:
            runs[name] = srv
    if OURS_FULL in runs and FILLED[0] < FILL_TARGET:
        log("the full store holds only %d variables" % FILLED[0])
    return runs


def check_ours(servers, where, name=OURS):
    """Records a stop of a run of our server and starts it again on the same port, so the run
    goes on."""
    srv = servers.get(name)
    if srv is None or srv.alive() or name not in RESTART:
        return
    again_fn, logpath = RESTART[name]
    tail = open(logpath, errors="replace").read()[-600:] if os.path.exists(logpath) else ""
    STOPS.append((name, where, srv.proc.returncode, tail))
    log("%s stopped during %s (status %s); starting it again" % (name, where, srv.proc.returncode))
    os.rename(logpath, "%s.stop%d" % (logpath, len(STOPS)))
    again = again_fn(srv.port)
    if again:
        servers[name] = again
    else:
        servers.pop(name)
