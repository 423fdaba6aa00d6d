"""The latency plot: p50 to p99 of every workload and server of the page, as an SVG on a
logarithmic µs scale."""
import math
import os

from .base import ROOT, log
from .figures import med
from .workloads import HTTP_ROWS, LATENCY_WORKLOADS, http_titles

# The round trips' rows of the plot, by the title of their group.
KV_GROUPS = (("Control variables over UDP, and Redis on a kept connection",
              ["cvp-udp-get", "cvp-udp-set", "cvp-udp-get-res", "cvp-udp-get-bridged", "cvp-udp-get-500th",
               "udp-floor", "redis-get-persist", "redis-set-persist"]),
             ("Control variables over TCP, and Redis, a new connection per operation",
              ["cvp-tcp-get", "cvp-tcp-set", "redis-get-conn", "redis-set-conn"]))
LATENCY_GROUPS = (("A change to its subscriber", ["cvp", "sse", "bridge", "redis", "mqtt"]),
                  ("A change to 16 subscribers (the last one)", ["fanout-cvp", "fanout-redis", "fanout-mqtt"]))
# Rows whose name begins so are ours (and drawn in red), unless they are Redis's.
OURS_WORDS = ("ozniwebe", "CVP", "UDP CVPSET")


def entry(name, vals):
    p50, p99 = med(vals, "p50_us"), med(vals, "p99_us")
    return (name, p50[0], p99[0]) if p50 and p99 else None


def plot_groups(ctx):
    """[(workload title, [(server, p50 µs, p99 µs, ours)])] for every latency figure of the run."""
    groups = []
    for key, title in http_titles():
        rows = [entry(n, ctx["http"].get((key, n), [])) for n in HTTP_ROWS]
        groups.append((title, [r for r in rows if r]))
    names = dict((k, t) for k, t, _, _ in ctx.get("kv_work", []))
    for title, keys in KV_GROUPS:
        rows = [entry(names.get(k, k), ctx["kv"].get(k, [])) for k in keys]
        groups.append((title, [r for r in rows if r]))
    titles = dict((k, t) for k, t, _ in LATENCY_WORKLOADS)
    for title, keys in LATENCY_GROUPS:
        rows = [entry(titles[k], ctx["lat"].get(k, [])) for k in keys]
        groups.append((title, [r for r in rows if r]))
    out = []
    for title, rows in groups:
        if rows:
            out.append((title, [(n, a, b, n.startswith(OURS_WORDS) and "Redis" not in n) for n, a, b in rows]))
    return out


def esc(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


LEFT, RIGHT, WIDTH, ROW_H, HEAD_H, TOP = 400, 20, 1000, 15, 24, 70


class Scale:
    """The x position of a figure in µs, from lo to hi on a logarithmic scale."""

    def __init__(self, groups):
        values = [v for _, rows in groups for r in rows for v in r[1:3] if v > 0]
        self.lo = 10 ** math.floor(math.log10(min(values)))
        self.hi = 10 ** math.ceil(math.log10(max(values)))

    def __call__(self, us):
        plot_w = WIDTH - LEFT - RIGHT
        return LEFT + plot_w * (math.log10(max(us, self.lo)) - math.log10(self.lo)) / (
            math.log10(self.hi) - math.log10(self.lo))


def svg_head(ctx, height):
    return ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d" '
            'font-family="sans-serif" font-size="11">' % (WIDTH, height, WIDTH, height),
            '<rect width="100%" height="100%" fill="white"/>',
            '<text x="10" y="20" font-size="15" font-weight="bold">Latency per workload: p50 (dot) to p99 '
            '(bar end), ours in red, peers in grey</text>',
            '<text x="10" y="38" fill="#555">%s; %d rounds, medians of each round\'s percentiles; '
            'logarithmic scale</text>' % (esc(ctx["stamp"]), ctx["rounds"])]


def svg_grid(x, height):
    """A line and its label at the top and bottom for every power of ten."""
    S = []
    d = 1
    while d * x.lo <= x.hi:
        v = x.lo * d
        S.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#ddd"/>' % (x(v), TOP - 8, x(v), height - 30))
        label = "%g µs" % v if v < 1000 else "%g ms" % (v / 1000)
        S.append('<text x="%.1f" y="%d" text-anchor="middle" fill="#555">%s</text>' % (x(v), TOP - 12, label))
        S.append('<text x="%.1f" y="%d" text-anchor="middle" fill="#555">%s</text>' % (x(v), height - 16, label))
        d *= 10
    return S


def svg_row(x, cy, name, p50, p99, ours):
    colour = "#c0392b" if ours else "#7f8c8d"
    return ['<text x="%d" y="%.1f" fill="%s"%s>%s</text>' % (
                20, cy + 4, colour if ours else "#333", ' font-weight="bold"' if ours else "", esc(name)),
            '<line x1="%.1f" y1="%.1f" x2="%.1f" y2="%.1f" stroke="%s" stroke-width="3"/>' % (
                x(p50), cy, x(p99), cy, colour),
            '<line x1="%.1f" y1="%.1f" x2="%.1f" y2="%.1f" stroke="%s" stroke-width="2"/>' % (
                x(p99), cy - 5, x(p99), cy + 5, colour),
            '<circle cx="%.1f" cy="%.1f" r="4" fill="%s"><title>%s: p50 %.1f µs, p99 %.1f µs</title></circle>'
            % (x(p50), cy, colour, esc(name), p50, p99)]


def write_plot(ctx, path):
    """An SVG of p50 to p99 per workload and server on a logarithmic µs scale."""
    groups = plot_groups(ctx)
    if not groups:
        return False
    x = Scale(groups)
    height = TOP + sum(HEAD_H + ROW_H * len(rows) for _, rows in groups) + 40
    S = svg_head(ctx, height) + svg_grid(x, height)
    y = TOP
    for title, rows in groups:
        y += HEAD_H
        S.append('<text x="10" y="%d" font-weight="bold">%s</text>' % (y - 6, esc(title)))
        for name, p50, p99, ours in rows:
            S += svg_row(x, y + ROW_H / 2, name, p50, p99, ours)
            y += ROW_H
    S.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(S) + "\n")
    log("wrote " + os.path.relpath(path, ROOT))
    return True
