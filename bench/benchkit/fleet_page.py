"""The fleet's section of the results page and its plot (latencies against the number of boxes).

The section is the last of bench/RESULTS.md, after the notes from profiling, which bench/run keeps
as they are when it writes its page again: so each command writes only its own part. A run of
bench/fleet replaces the section from its heading to the end of the page, or adds it there."""
import math
import os

from .base import RESULTS, ROOT, log
from .figures import fmt
from .tools import version

FLEET_HEADING = "## A fleet of boxes on loopback"
LAYOUT_NAMES = {"one": "one broker", "sites": "site brokers joined to a central one"}
COLOURS = {"one": "#c0392b", "sites": "#2c7fb8"}
PHASES = [("standing", "lifts standing"), ("running", "lifts running"), ("busy", "lifts running, sets")]


def phase_rows(results):
    """(result, phase key, phase title, the phase's figures) of every phase each result measured."""
    for r in results:
        for key, title in PHASES:
            if key in r:
                yield r, key, title, r[key]


def ms(seconds, digits=2):
    return fmt(seconds * 1000.0, digits) if seconds is not None else "—"


def pc(value):
    return "%.2f" % value if value is not None else "—"


def head(ctx, plot_name):
    done = [r for r in ctx["results"] if "error" not in r]
    host = [w["host_cores"] for _, _, _, w in phase_rows(done)]
    fleet = [w["box_cpu_sum"] / 100.0 for _, _, _, w in phase_rows(done)]
    low, high = ctx["ephemeral"]
    out = [FLEET_HEADING + "\n",
           "Written by `bench/fleet` on %s in %.0f minutes%s; the working tree at commit %s. Machine: %d "
           "cores, %s; loopback only; Mosquitto for every broker; the boxes' ports outside the ephemeral "
           "range %d–%d; %d open files allowed." % (ctx["date"], ctx["minutes"], " (--quick)" if ctx["quick"] else "",
                                                   ctx["revision"], os.cpu_count(),
                         ctx["cpu"], low, high, ctx["fd_limit"]) + "\n",
           "The machine is shared: its load average (1, 5, 15 min) was %s at the start and %s at the end. "
           "The load average counts the fleet's own processes whenever many of them are runnable at once, "
           "so the host's busy cores tell the machine's load better: over the measured windows its CPUs were "
           "busy with %s cores on average, of which the fleet's servers and bridges took %s (the brokers, the "
           "dashboard and other work on the machine the rest). All sizes and both layouts were measured in "
           "this one run." % (
               "/".join("%.1f" % v for v in ctx["load_start"]), "/".join("%.1f" % v for v in ctx["load_end"]),
               "%.1f" % (sum(host) / len(host)) if host else "—",
               "%.1f" % (sum(fleet) / len(fleet)) if fleet else "—") + "\n",
           "Each box is an `ozniweb -f` with its own installation (a 4 KiB store) and run directory, its lift "
           "model running, and its `cvpbridge` (`vars = *`, QoS 1). **One broker**: every bridge connects to "
           "one Mosquitto. **Site brokers**: every %d boxes (at least two sites) have a Mosquitto of their "
           "own, joined by Mosquitto's bridge to a central one: `ozni/+/var/#` and `ozni/+/status` out, "
           "`ozni/BOX/set/#` of the site's own boxes in, QoS 1. The dashboard, one Python process with "
           "a client of its own, subscribes on the central broker to `ozni/+/var/#` and `ozni/+/status` "
           "(QoS 0) and publishes the sets (QoS 1) on a second connection; it keeps every lift running by "
           "calling it to the top floor when it stands at the bottom and back down at the top (sets of "
           "CALL3 and CALL1). A set is published on `ozni/BOX/set/SETPOINT` and timed to its "
           "`ozni/BOX/var/SETPOINT` at the dashboard: %d sets one after another to boxes chosen at "
           "random, then %d rounds of one set to every box at once (the time from the first publish to "
           "the median and to the last box's message). A set seen on a box it was not sent to would "
           "count under \"wrong\"." % (ctx["site_size"], ctx["samples"], ctx["fanout_rounds"]) + "\n"]
    out += nagle_note(ctx["results"])
    if plot_name:
        out.append("![Set latencies against the number of boxes](%s)\n" % plot_name)
    for n, why in ctx["skipped"]:
        out.append("**%d boxes were passed over**: %s.\n" % (n, why))
    for r in ctx["results"]:
        if "error" in r:
            out.append("**%s, %d boxes: not measured to the end**: %s.\n" % (LAYOUT_NAMES[r["layout"]], r["n"], r["error"]))
    return out


def nagle_note(results):
    """Where the sites' sets take tens of milliseconds more than one broker's, what makes them."""
    p50 = {(r["layout"], r["n"]): r["set"]["latency"].get("p50") for r in results if "set" in r}
    slow = [n for (layout, n), v in p50.items() if layout == "sites" and v and v > 0.03
            and (p50.get(("one", n)) or 1) * 5 < v]
    if not slow:
        return []
    return ["Through the site brokers a set takes about 40 ms more than through one broker. The "
            "Mosquitto bridge (%s) opens its connection to the central broker without TCP_NODELAY (strace "
            "shows no setsockopt on it; `set_tcp_nodelay` covers only the connections a broker accepts), "
            "so the site broker's var message, sent right behind its acknowledgement of the set, waits "
            "for the central's delayed ACK: Nagle's algorithm, about 40 ms on Linux. The boxes and their "
            "bridges add nothing of it: one broker carries the same path in about half a millisecond. A bridge "
            "that set TCP_NODELAY on its connection would not wait so." % mosquitto_version() + "\n"]


def mosquitto_version():
    return version(["mosquitto", "-h"]).replace("mosquitto version ", "")


def latency_table(results):
    out = ["### A set to its change at the dashboard (ms)\n",
           "| layout | boxes | sites | start-up s | p50 | p99 | worst | lost | every box at once: median | "
           "until the last | worst round | wrong |",
           "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for r in results:
        if "set" not in r:
            continue
        lat, fan = r["set"]["latency"], r["fanout"]
        out.append("| %s | %d | %s | %.1f | %s | %s | %s | %d | %s | %s | %s | %d |" % (
            LAYOUT_NAMES[r["layout"]], r["n"], r["sites"] or "—", r["startup"], ms(lat.get("p50")),
            ms(lat.get("p99")), ms(lat.get("max")), r["set"]["lost"] + fan["lost"], ms(fan["median"], 1),
            ms(fan["last"], 1), ms(fan["last_worst"], 1), r["wrong"]))
    return out + [""]


def offline_table(results, kills):
    out = ["### A box killed (SIGKILL), until the dashboard sees it offline, and online once started again (ms)\n",
           "%d boxes of each size had their server killed, and %d their bridge; the server's bridge says "
           "`offline` when its watch channel ends, the broker publishes a dead bridge's will.\n" % (kills, kills),
           "| layout | boxes | server killed: median | worst | started again: online after | bridge killed: median "
           "| worst | started again: online after | not seen |",
           "|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for r in results:
        if "kill_bridge" not in r:
            continue
        s, b = r["kill_server"], r["kill_bridge"]
        out.append("| %s | %d | %s | %s | %s | %s | %s | %s | %d |" % (
            LAYOUT_NAMES[r["layout"]], r["n"], ms(s["offline"].get("p50"), 1), ms(s["offline"].get("max"), 1),
            ms(s["online"].get("p50"), 0), ms(b["offline"].get("p50"), 1), ms(b["offline"].get("max"), 1),
            ms(b["online"].get("p50"), 0), s["missed"] + b["missed"]))
    return out + [""]


def broker_cells(w, central_only):
    cpu, rates = w["broker_cpu"], w["broker_rates"]
    central = cpu.get("central")
    sites = [v for k, v in cpu.items() if k != "central" and v is not None]
    cpu_txt = pc(central) + ("" if central_only else " + %s (%d sites)" % (pc(sum(sites)), len(sites)))
    rin, rout = rates.get("central", (None, None))
    return cpu_txt, fmt(rin), fmt(rout)


def cpu_table(results, window):
    out = ["### What a box, the brokers and the host spend (CPU as % of one core)\n",
           "Over %.0f s with the lifts standing, %.0f s with them running, and the time the sets took "
           "(running, with sets): each box's server and bridge (the median box and the busiest one), the "
           "central broker (and the sum of the site brokers), the MQTT packets a second the central broker "
           "took in and sent out (its `$SYS` counters of messages of every kind: the PUBLISH packets and "
           "their acknowledgements), the boxes' messages a second the dashboard read, and the host's busy "
           "cores.\n" % (window, window),
           "| layout | boxes | phase | server p50 | server max | bridge p50 | bridge max | brokers | "
           "broker msg/s in | out | dashboard msg/s | host cores busy |",
           "|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for r, key, title, w in phase_rows(results):
        cpu_txt, rin, rout = broker_cells(w, r["layout"] == "one")
        out.append("| %s | %d | %s | %s | %s | %s | %s | %s | %s | %s | %s | %.1f |" % (
            LAYOUT_NAMES[r["layout"]], r["n"], title, pc(w["server_cpu"].get("p50")),
            pc(w["server_cpu"].get("max")), pc(w["bridge_cpu"].get("p50")), pc(w["bridge_cpu"].get("max")),
            cpu_txt, rin, rout, fmt(w["dashboard_rate"]), w["host_cores"]))
    return out + [""]


def time_wait_table(results):
    out = ["### Connections left in TIME_WAIT\n",
           "The connections that went into TIME_WAIT during each phase, per box and minute, at the server's "
           "end (its port is the local one: the server closed first) and at the bridge's (each set is a "
           "connection of its own; the checks and the watch go as datagrams and on the one channel), and "
           "every TIME_WAIT connection of the host at the end of the sets. A connection stays in "
           "TIME_WAIT for 60 s on Linux; one held at the server's end takes no port from the bridge's "
           "ephemeral range.\n"]
    out += time_wait_full(results)
    out += ["| layout | boxes | phase | server's end p50 | max | bridge's end p50 | max | sets published | "
            "per set | host, after the sets |",
            "|---|---:|---|---:|---:|---:|---:|---:|---:|---:|"]
    for r, key, title, w in phase_rows(results):
        out.append("| %s | %d | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            LAYOUT_NAMES[r["layout"]], r["n"], title, fmt(w["tw_server"].get("p50"), 1),
            fmt(w["tw_server"].get("max"), 1), fmt(w["tw_bridge"].get("p50"), 1),
            fmt(w["tw_bridge"].get("max"), 1), fmt(w["sets"]), fmt(w["tw_per_set"], 2),
            fmt(r.get("tw_total")) if key == "busy" else ""))
    return out + [""]


def time_wait_full(results):
    """A note where the host's table of TIME_WAIT connections was full at the end of the sets."""
    full = ["%s, %d boxes" % (LAYOUT_NAMES[r["layout"]], r["n"]) for r in results
            if r.get("tw_cap") and r.get("tw_total", 0) >= 0.99 * r["tw_cap"]]
    if not full:
        return []
    cap = next(r["tw_cap"] for r in results if r.get("tw_cap"))
    return ["The host keeps at most %s connections in TIME_WAIT (`tcp_max_tw_buckets`), and the other work "
            "on the machine had filled that table at the end of the sets of %s: a connection closed while it "
            "was full left no TIME_WAIT, so those rows count too few (fewer than one a set).\n"
            % (fmt(cap), "; ".join(full))]


def memory_table(results):
    out = ["### Memory\n",
           "| layout | boxes | server RSS kB (median) | bridge RSS kB (median) | central broker RSS kB | "
           "site brokers RSS kB (sum) | host MemAvailable MiB: before, with the fleet busy |",
           "|---|---:|---:|---:|---:|---:|---:|"]
    for r in results:
        if "rss" not in r:
            continue
        brokers = r["rss"]["brokers"]
        sites = [v for k, v in brokers.items() if k != "central" and v]
        out.append("| %s | %d | %s | %s | %s | %s | %s, %s |" % (
            LAYOUT_NAMES[r["layout"]], r["n"], fmt(r["rss"]["server"]), fmt(r["rss"]["bridge"]),
            fmt(brokers.get("central")), fmt(sum(sites)) if sites else "—", fmt(r["mem_start"]), fmt(r["mem_busy"])))
    return out + [""]


def fleet_section(ctx, plot_name):
    results = sorted(ctx["results"], key=lambda r: (r["layout"] != "one", r["n"]))
    pieces = head(ctx, plot_name)
    pieces += latency_table(results) + offline_table(results, ctx["kills"]) + cpu_table(results, ctx["window"])
    pieces += time_wait_table(results) + memory_table(results)
    return "\n".join(pieces).rstrip() + "\n"


def merge(page, section):
    """The page with its fleet section replaced, or added at its end."""
    if FLEET_HEADING in page:
        page = page[:page.index(FLEET_HEADING)]
    return page.rstrip() + "\n\n" + section if page.strip() else section


def write_fleet_page(ctx, path):
    plot = os.path.join(os.path.dirname(path), "fleet.svg")
    has_plot = write_fleet_plot(ctx, plot)
    section = fleet_section(ctx, os.path.basename(plot) if has_plot else None)
    old = open(path).read() if os.path.exists(path) and path == RESULTS else ""
    with open(path, "w") as f:
        f.write(merge(old, section))
    log("wrote " + os.path.relpath(path, ROOT))


# ---------------------------------------------------------------------------------------------
# The plot: each layout's set latencies (p50, p99, worst, and a set to every box until the last)
# against the number of boxes, both on logarithmic scales

WIDTH, HEIGHT, LEFT, RIGHT, TOP, BOTTOM = 940, 520, 70, 290, 60, 50
SERIES = [("p50", "one at a time, p50", "", 2), ("p99", "one at a time, p99", "", 3),
          ("max", "one at a time, worst", "2,3", 1.5), ("last", "to every box at once, the last", "8,4", 2)]


def esc(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def plot_points(ctx):
    """{(layout, series): [(boxes, ms)]}."""
    points = {}
    for r in sorted(ctx["results"], key=lambda r: r["n"]):
        if "set" not in r:
            continue
        lat = r["set"]["latency"]
        for key, _, _, _ in SERIES:
            v = r["fanout"]["last"] if key == "last" else lat.get(key)
            if v:
                points.setdefault((r["layout"], key), []).append((r["n"], v * 1000.0))
    return points


class LogAxis:
    def __init__(self, lo, hi, start, end):
        self.lo = 10 ** math.floor(math.log10(lo))
        self.hi = 10 ** math.ceil(math.log10(hi))
        if self.hi <= self.lo:
            self.hi = self.lo * 10
        self.start, self.end = start, end

    def __call__(self, v):
        f = (math.log10(max(v, self.lo)) - math.log10(self.lo)) / (math.log10(self.hi) - math.log10(self.lo))
        return self.start + f * (self.end - self.start)

    def decades(self):
        v = self.lo
        while v <= self.hi * 1.0001:
            yield v
            v *= 10


def write_fleet_plot(ctx, path):
    points = plot_points(ctx)
    if not points:
        return False
    ns = [n for pts in points.values() for n, _ in pts]
    vals = [v for pts in points.values() for _, v in pts]
    x = LogAxis(min(ns), max(ns), LEFT, WIDTH - RIGHT)
    y = LogAxis(min(vals), max(vals), HEIGHT - BOTTOM, TOP)
    S = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d" '
         'font-family="sans-serif" font-size="11">' % (WIDTH, HEIGHT, WIDTH, HEIGHT),
         '<rect width="100%" height="100%" fill="white"/>',
         '<text x="10" y="20" font-size="15" font-weight="bold">A set on ozni/BOX/set/NAME to its var/NAME at '
         'the dashboard, against the number of boxes</text>',
         '<text x="10" y="38" fill="#555">%s; every lift running; logarithmic scales</text>' % esc(ctx["stamp"])]
    for v in y.decades():
        label = "%g ms" % v if v >= 1 else "%g µs" % (v * 1000)
        S.append('<line x1="%d" y1="%.1f" x2="%d" y2="%.1f" stroke="#ddd"/>' % (LEFT, y(v), WIDTH - RIGHT, y(v)))
        S.append('<text x="%d" y="%.1f" text-anchor="end" fill="#555">%s</text>' % (LEFT - 6, y(v) + 4, label))
    for n in sorted(set(ns)):
        S.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#eee"/>' % (x(n), TOP, x(n), HEIGHT - BOTTOM))
        S.append('<text x="%.1f" y="%d" text-anchor="middle" fill="#555">%d</text>' % (x(n), HEIGHT - BOTTOM + 16, n))
    S.append('<text x="%d" y="%d" text-anchor="middle" fill="#333">boxes</text>'
             % ((LEFT + WIDTH - RIGHT) // 2, HEIGHT - 14))
    legend_y = TOP
    for layout in ("one", "sites"):
        colour = COLOURS[layout]
        for key, title, dash, width in SERIES:
            pts = points.get((layout, key))
            if not pts:
                continue
            path_d = " ".join("%s%.1f,%.1f" % ("M" if i == 0 else "L", x(n), y(v)) for i, (n, v) in enumerate(pts))
            S.append('<path d="%s" fill="none" stroke="%s" stroke-width="%s"%s/>'
                     % (path_d, colour, width, ' stroke-dasharray="%s"' % dash if dash else ""))
            for n, v in pts:
                S.append('<circle cx="%.1f" cy="%.1f" r="3" fill="%s"><title>%s, %s, %d boxes: %.2f ms</title></circle>'
                         % (x(n), y(v), colour, esc(LAYOUT_NAMES[layout]), esc(title), n, v))
            lx = WIDTH - RIGHT + 15
            S.append('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="%s" stroke-width="%s"%s/>'
                     % (lx, legend_y, lx + 30, legend_y, colour, width, ' stroke-dasharray="%s"' % dash if dash else ""))
            S.append('<text x="%d" y="%d" fill="#333">%s: %s</text>' % (lx + 36, legend_y + 4,
                                                                        "one broker" if layout == "one" else "site brokers", esc(title)))
            legend_y += 18
    S.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(S) + "\n")
    log("wrote " + os.path.relpath(path, ROOT))
    return True
