"""What the fleet run measures of one layout and size, with every lift kept running by a caller on
the dashboard: the start-up, what a box, the brokers and the host spend standing, running and
busy with sets (CPU, the broker's messages a second, the connections left in TIME_WAIT), the
time from a set's publish to its var message at the dashboard, one at a time and to every box at
once, the time for a killed server or bridge to be seen offline, and the memory. Every figure
is a plain number in a dict; times are seconds."""
import glob
import os
import random
import signal
import statistics
import subprocess

from .base import log
from .fleet_boxes import SET_VAR, Fleet
from .fleet_mqtt import Dashboard, MqttClient, now
from .servers import accepts

SYS_COUNTERS = ["$SYS/broker/messages/received", "$SYS/broker/messages/sent"]


def percentile(values, p):
    """The p-th percentile (nearest rank) of values, or None."""
    if not values:
        return None
    s = sorted(values)
    return s[min(len(s) - 1, max(0, int(round(p / 100.0 * len(s) + 0.5)) - 1))]


def spread(values):
    """{p50, p99, max, mean, count} of values."""
    if not values:
        return {"count": 0}
    return {"p50": percentile(values, 50), "p99": percentile(values, 99), "max": max(values),
            "mean": statistics.mean(values), "count": len(values)}


# ---------------------------------------------------------------------------------------------
# What the processes and the host spend

def cpu_ns(pid):
    """The CPU time of every thread of a process, in ns (the scheduler's own count), or None once
    it has gone."""
    total = 0
    try:
        for path in glob.glob("/proc/%d/task/*/schedstat" % pid):
            with open(path) as f:
                total += int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None
    return total


def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def host_busy():
    """(busy, total) jiffies of every CPU of the host, from /proc/stat."""
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:]]
    idle = fields[3] + fields[4]
    return sum(fields) - idle, sum(fields)


def mem_available_mib():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) // 1024
    return None


def time_wait_pairs():
    """Every TCP connection of the host in TIME_WAIT, as (local port, peer port, peer port text)."""
    out = subprocess.run(["ss", "-Htan", "state", "time-wait"], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True).stdout
    pairs = set()
    for line in out.splitlines():
        cols = line.split()
        if len(cols) >= 4:
            try:
                pairs.add((int(cols[2].rsplit(":", 1)[1]), int(cols[3].rsplit(":", 1)[1]), cols[2], cols[3]))
            except ValueError:
                continue
    return pairs


def time_wait_cap():
    """How many connections the host keeps in TIME_WAIT at most (a connection closed beyond it
    leaves none), or None."""
    try:
        with open("/proc/sys/net/ipv4/tcp_max_tw_buckets") as f:
            return int(f.read())
    except (OSError, ValueError):
        return None


class Snapshot:
    """What the fleet's processes, the brokers' counters and the host stand at, at one moment."""

    def __init__(self, fleet, stats):
        self.t = now()
        self.server = {n: cpu_ns(b.server.pid) for n, b in fleet.boxes.items()}
        self.bridge = {n: cpu_ns(b.bridge.pid) for n, b in fleet.boxes.items()}
        self.brokers = {b.name: cpu_ns(b.proc.pid) for b in fleet.brokers}
        self.counters = stats.counters()
        self.host = host_busy()
        self.time_wait = time_wait_pairs()


def per_core(a, b, seconds):
    """The share of one core (%) between two CPU times, or None when the process changed."""
    if a is None or b is None or b < a:
        return None
    return 100.0 * (b - a) / 1e9 / seconds


def window(fleet, stats, before, after, messages, sets):
    """The figures between two snapshots: CPU of each box's server and bridge and of each broker
    (% of one core), the brokers' messages a second, the host's busy cores, and the connections
    that went into TIME_WAIT per box and minute (the server's end and the bridge's end)."""
    seconds = after.t - before.t
    servers = [per_core(before.server[n], after.server[n], seconds) for n in fleet.boxes]
    bridges = [per_core(before.bridge[n], after.bridge[n], seconds) for n in fleet.boxes]
    servers, bridges = [v for v in servers if v is not None], [v for v in bridges if v is not None]
    busy = (after.host[0] - before.host[0]) / max(1, after.host[1] - before.host[1]) * os.cpu_count()
    ports = {b.port: n for n, b in fleet.boxes.items()}
    new = after.time_wait - before.time_wait
    server_end, bridge_end = {n: 0 for n in fleet.boxes}, {n: 0 for n in fleet.boxes}
    for local, peer, _, _ in new:
        if local in ports:
            server_end[ports[local]] += 1
        elif peer in ports:
            bridge_end[ports[peer]] += 1
    rates = {}
    for name in before.counters:
        (r0, s0, t0), (r1, s1, t1) = before.counters[name], after.counters[name]
        rates[name] = ((r1 - r0) / (t1 - t0), (s1 - s0) / (t1 - t0)) if t1 > t0 else (None, None)
    return {
        "seconds": seconds,
        "server_cpu": spread(servers), "bridge_cpu": spread(bridges),
        "box_cpu_sum": sum(servers) + sum(bridges),
        "broker_cpu": {n: per_core(before.brokers[n], after.brokers[n], seconds) for n in before.brokers},
        "broker_rates": rates,
        "dashboard_rate": messages / seconds,
        "host_cores": busy,
        "tw_server": spread([v * 60.0 / seconds for v in server_end.values()]),
        "tw_bridge": spread([v * 60.0 / seconds for v in bridge_end.values()]),
        "sets": sets,
        "tw_per_set": (sum(server_end.values()) + sum(bridge_end.values())) / sets if sets else None,
    }


class BrokerStats:
    """The brokers' counters of PUBLISH packets received and sent, which each broker publishes
    under $SYS every second: the central's on the dashboard's connection, each site's on a
    connection of its own."""

    def __init__(self, fleet, dash):
        self.dash = dash
        self.fleet = fleet
        self.sites = {}
        for site in fleet.sites:
            c = MqttClient(site.port, "fleet-stats-" + site.name)
            c.subscribe(SYS_COUNTERS)
            self.sites[site.name] = c
            dash.extra.append((c, lambda topic, payload, stamp, name=site.name: self._site(name, topic, payload, stamp)))
        self.site_values = {}

    def _site(self, name, topic, payload, stamp):
        self.site_values[(name, topic)] = (payload, stamp)

    def counters(self):
        """{broker: (received, sent, time of the newer)} as last published."""
        out = {}
        for broker in self.fleet.brokers:
            if broker is self.fleet.central:
                got = [self.dash.sys.get(t) for t in SYS_COUNTERS]
            else:
                got = [self.site_values.get((broker.name, t)) for t in SYS_COUNTERS]
            if all(got):
                out[broker.name] = (int(got[0][0]), int(got[1][0]), max(got[0][1], got[1][1]))
        return out

    def fresh(self, timeout=3.0):
        """Pumps until every broker has published its counters anew; the counters then."""
        old = self.counters()
        self.dash.wait(lambda: all(self.counters().get(b.name, (0, 0, 0))[2] > old.get(b.name, (0, 0, 0))[2]
                                   for b in self.fleet.brokers), timeout)
        return self.counters()

    def close(self):
        for c in self.sites.values():
            c.close()


def measured_window(fleet, stats, dash, seconds=None, work=None):
    """A window of the given seconds (the dashboard pumped throughout), or as long as work()
    takes; (figures, work's result)."""
    stats.fresh()
    before = Snapshot(fleet, stats)
    received, sets = dash.received, dash.sets
    result = None
    if work:
        result = work()
    else:
        dash.wait(lambda: False, seconds)
    stats.fresh()
    after = Snapshot(fleet, stats)
    return window(fleet, stats, before, after, dash.received - received, dash.sets - sets), result


# ---------------------------------------------------------------------------------------------
# The lifts, kept running from the dashboard

class LiftCaller:
    """Calls every lift to the top floor when it stands at the bottom and back down when it
    stands at the top, by sets published on the boxes' set/CALL3 and set/CALL1, so that every lift
    runs for the whole of the run once started; a box seen online again is called too."""

    def __init__(self, dash, boxes):
        self.dash, self.boxes, self.active = dash, list(boxes), False
        dash.hooks.append(self._heard)

    def start(self, spread_s):
        """Calls every lift, one after another over spread_s seconds in a shuffled order, so that
        the lifts do not all reach their floors and take their calls at the same moment."""
        self.active = True
        order = random.sample(self.boxes, len(self.boxes))
        for i, box in enumerate(order):
            self.dash.publish_set(box, "CALL1" if self.dash.value(box, "FLOOR3") == "ON" else "CALL3", "ON")
            self.dash.wait(lambda: False, spread_s / len(order))

    def _heard(self, box, kind, name, payload, stamp):
        if not self.active:
            return
        if kind == "var" and payload == "ON" and name in ("FLOOR1", "FLOOR3"):
            self.dash.publish_set(box, "CALL3" if name == "FLOOR1" else "CALL1", "ON")
        elif kind == "status" and payload == "online":
            self.dash.publish_set(box, "CALL3", "ON")

    def running(self):
        return [b for b in self.boxes if "ON" in (self.dash.value(b, "MOTORUP"), self.dash.value(b, "MOTORDN"))]


# ---------------------------------------------------------------------------------------------
# Sets, timed from the publish to the var message at the dashboard

class SetCheck:
    """Counts every var/SETPOINT message that is not the value last set for its box: a set that
    reached the wrong box, or an old value."""

    def __init__(self, dash):
        self.expected, self.wrong = {}, 0
        dash.hooks.append(self._heard)

    def _heard(self, box, kind, name, payload, stamp):
        if kind == "var" and name == SET_VAR and box in self.expected and payload != self.expected[box]:
            self.wrong += 1


def one_at_a_time(dash, check, boxes, samples, timeout=10.0):
    """samples sets, each to a box chosen at random, the next after the last one's var message."""
    latencies, lost = [], 0
    names = list(boxes)
    for i in range(samples):
        box, value = random.choice(names), "s%d" % i
        check.expected[box] = value
        sent = now()
        dash.publish_set(box, SET_VAR, value)
        if dash.wait(lambda: dash.value(box, SET_VAR) == value, timeout):
            latencies.append(dash.values[(box, SET_VAR)][1] - sent)
        else:
            lost += 1
    return {"latency": spread(latencies), "lost": lost}


def to_every_box(dash, check, boxes, rounds, timeout=60.0):
    """rounds sets to every box at once, in a shuffled order: the time to each box's var message
    from the first publish; the median and the last of each round."""
    medians, lasts, publishing, lost = [], [], [], 0
    names = list(boxes)
    for r in range(rounds):
        value = "f%d" % r
        random.shuffle(names)
        for box in names:
            check.expected[box] = value
        first = now()
        for i, box in enumerate(names):
            dash.publish_set(box, SET_VAR, value)
            if i % 50 == 49:
                dash.pump(0)
        publishing.append(now() - first)
        done = dash.wait(lambda: all(dash.value(b, SET_VAR) == value for b in names), timeout)
        arrived = [dash.values[(b, SET_VAR)][1] - first for b in names if dash.value(b, SET_VAR) == value]
        lost += 0 if done else len(names) - len(arrived)
        medians.append(percentile(arrived, 50))
        lasts.append(max(arrived) if arrived else None)
        dash.wait(lambda: False, 1.0)
    return {"median": statistics.median([m for m in medians if m is not None] or [0]),
            "last": statistics.median([v for v in lasts if v is not None] or [0]),
            "last_worst": max([v for v in lasts if v is not None] or [0]),
            "publish": statistics.median(publishing), "lost": lost, "rounds": rounds}


# ---------------------------------------------------------------------------------------------
# A box killed, and seen offline

def seen_offline(fleet, dash, kind, count, timeout=60.0):
    """count boxes, one after another, have their server (kind "server") or their bridge
    ("bridge") killed with SIGKILL; the time until the dashboard sees the box's status offline,
    and, once the process is started again, the time until it sees it online."""
    offline, online, missed = [], [], 0
    for name in random.sample(sorted(fleet.boxes), min(count, len(fleet.boxes))):
        box = fleet.boxes[name]
        proc = box.server if kind == "server" else box.bridge
        killed = now()
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait()
        if dash.wait(lambda: dash.status.get(name, ("", 0))[0] == "offline" and dash.status[name][1] > killed, timeout):
            offline.append(dash.status[name][1] - killed)
        else:
            missed += 1
        started = now()
        if kind == "server":
            box.start_server()
            # The port is probed first: a datagram sent before the server reads its port is lost
            # and would be waited for, and the dashboard is not read meanwhile.
            dash.wait(lambda: accepts(box.port), 30)
            dash.wait(box.server_ready, 30)
        else:
            box.start_bridge()
        if dash.wait(lambda: dash.status.get(name, ("", 0))[0] == "online" and dash.status[name][1] > started, 30):
            online.append(dash.status[name][1] - started)
        else:
            missed += 1
    return {"offline": spread(offline), "online": spread(online), "missed": missed}


# ---------------------------------------------------------------------------------------------
# One layout and size

def settle(dash, fleet, timeout):
    """Waits until the dashboard sees every box online with its set variable; whether it did."""
    return dash.wait(lambda: len(dash.online(fleet.boxes)) == len(fleet.boxes)
                     and all(dash.value(b, SET_VAR) is not None for b in fleet.boxes), timeout)


def measure_fleet(layout, n, opts, bindir, workdir, take_port, sitefiles):
    """Every figure of one layout and size, as a dict; "error" says why a part is missing."""
    r = {"layout": layout, "n": n, "load": [os.getloadavg()[0]], "mem_start": mem_available_mib()}
    fleet = Fleet(layout, n, bindir, os.path.join(workdir, "%s-%d" % (layout, n)), take_port, sitefiles,
                  site_size=opts.site_size)
    r["sites"] = len(fleet.sites)
    dash = stats = None
    try:
        started = now()
        dash = fleet.start_brokers(lambda port: Dashboard(port, sys_topics=SYS_COUNTERS))
        fleet.start_boxes()
        if not settle(dash, fleet, 60 + n * 0.1):
            r["error"] = "only %d of %d boxes were seen online" % (len(dash.online(fleet.boxes)), n)
            return r
        r["startup"] = now() - started
        log("  %s, %d boxes: all online after %.1f s" % (layout, n, r["startup"]))
        stats = BrokerStats(fleet, dash)
        check = SetCheck(dash)
        dash.wait(lambda: False, 2.0)
        r["standing"], _ = measured_window(fleet, stats, dash, opts.window)
        caller = LiftCaller(dash, fleet.boxes)
        caller.start(opts.window)
        dash.wait(lambda: len(caller.running()) == n, 10)
        r["lifts_running"] = len(caller.running())
        r["running"], _ = measured_window(fleet, stats, dash, opts.window)

        def sets():
            return (one_at_a_time(dash, check, fleet.boxes, opts.samples),
                    to_every_box(dash, check, fleet.boxes, opts.fanout_rounds))

        r["busy"], (r["set"], r["fanout"]) = measured_window(fleet, stats, dash, work=sets)
        log("  set p50 %.2f ms, p99 %.2f ms; to every box: the last after %.1f ms"
            % (r["set"]["latency"].get("p50", 0) * 1e3, r["set"]["latency"].get("p99", 0) * 1e3,
               r["fanout"]["last"] * 1e3))
        r["wrong"] = check.wrong
        r["tw_total"] = len(time_wait_pairs())
        r["tw_cap"] = time_wait_cap()
        boxes = list(fleet.boxes.values())
        r["rss"] = {"server": statistics.median([rss_kib(b.server.pid) or 0 for b in boxes]),
                    "bridge": statistics.median([rss_kib(b.bridge.pid) or 0 for b in boxes]),
                    "brokers": {b.name: rss_kib(b.proc.pid) for b in fleet.brokers}}
        r["mem_busy"] = mem_available_mib()
        r["kill_server"] = seen_offline(fleet, dash, "server", opts.kills)
        r["kill_bridge"] = seen_offline(fleet, dash, "bridge", opts.kills)
        log("  offline after a kill: server %.1f ms, bridge %.1f ms (medians)"
            % ((r["kill_server"]["offline"].get("p50") or 0) * 1e3, (r["kill_bridge"]["offline"].get("p50") or 0) * 1e3))
    except Exception as e:  # noqa: BLE001 (the other sizes and layouts are still measured)
        r["error"] = "%s: %s" % (type(e).__name__, e)
        log("  %s, %d boxes: %s" % (layout, n, e))
    finally:
        r["load"].append(os.getloadavg()[0])
        if stats:
            stats.close()
        if dash:
            dash.close()
        fleet.stop()
    return r


def fits(n, per_box_kib, fd_limit):
    """Whether n boxes fit the host: the broker's descriptors and the boxes' memory (twice what a
    box was seen to take, so that a host near its limit is not pushed over it)."""
    if n + 100 > fd_limit:
        return "the descriptor limit (%d) is below the %d the broker would need" % (fd_limit, n + 100)
    avail = mem_available_mib()
    if per_box_kib and avail is not None and n * per_box_kib * 2 / 1024 > avail:
        return "%d boxes would need about %d MiB and %d MiB are available" % (n, n * per_box_kib * 2 / 1024, avail)
    return None

