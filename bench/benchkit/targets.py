"""The targets judged from one run's figures, each a row (target, figure, verdict): True, False,
"near" (short by less than the noise), "info" (reported only) or None (no figure)."""
from .base import CEILING, NOISE, OURS, OURS_BRIDGED, OURS_RES
from .figures import fmt, http_figure, kvfig, latfig
from .workloads import SYSCALL_KINDS, WRK_KEY


class Targets:
    def __init__(self):
        self.rows = []

    def add(self, label, figure, verdict):
        self.rows.append((label, figure, verdict))

    def check(self, label, a, b, factor, fmt_a="%.0f", fmt_b="%.0f", lower_is_better=False, vs=""):
        """a against factor times b."""
        if a is None or b is None:
            self.add(label, "—", None)
            return
        ok = a <= b * factor if lower_is_better else a >= b * factor
        near = a <= b * factor / NOISE if lower_is_better else a >= b * factor * NOISE
        r = a / b if b else 0
        # A ratio that two decimals would round onto its line from the wrong side gets a third.
        shown = "%.2f" % r

        def on_its_side(x):
            return x <= factor if lower_is_better else x >= factor
        if b and on_its_side(float(shown)) != on_its_side(r):
            shown = "%.3f" % r
        self.add(label, (fmt_a % a) + " vs " + (fmt_b % b) + vs + " (%s×)" % shown,
                 ok if ok or not near else "near")


def best_of(ctx, key, names):
    figs = [(http_figure(ctx, key, n), n) for n in names]
    figs = [f for f in figs if f[0] is not None]
    return max(figs) if figs else (None, "")


def peer_targets(ctx, t):
    """Our foreground run beside the peers, the ceiling and the UDP floor."""
    for key, label in (("file-c1", "100 KB file c=1"), ("file-c8", "100 KB file c=8")):
        b, who = best_of(ctx, key, ["nginx", "lighttpd"])
        t.check(label + " ≥ 1.0× the better of nginx and lighttpd", http_figure(ctx, key, OURS), b, 1.0, vs=" (%s)" % who)
    for key, label in (("page-c1", "1 KB page c=1"), ("ssi-c1", "SSI page c=1")):
        t.check(label + " ≥ 1.0× lighttpd", http_figure(ctx, key, OURS), http_figure(ctx, key, "lighttpd"), 1.0)
        t.check(label + " ≥ 0.95× ceiling", http_figure(ctx, key, OURS), http_figure(ctx, key, CEILING), 0.95)
    t.check("CVPGET over UDP ≥ 0.85× raw UDP round trip", kvfig(ctx, "cvp-udp-get"), kvfig(ctx, "udp-floor"), 0.85)
    t.check("CVPSET over UDP ≥ 0.85× raw UDP round trip", kvfig(ctx, "cvp-udp-set"), kvfig(ctx, "udp-floor"), 0.85)
    for field in ("p50_us", "p99_us"):
        t.check("CVPSET → CVPCHANGE %s ≤ Redis pub/sub's (µs)" % field[:3], latfig(ctx, "cvp", field),
                latfig(ctx, "redis", field), 1.0, "%.1f", "%.1f", lower_is_better=True)


def cost_targets(ctx, t):
    """Heap, memory and idle CPU."""
    alloc = ctx.get("alloc") or {}
    per = [v[0] for k, v in alloc.items() if k not in ("start-up", "alive") and v]
    t.add("no heap allocation per request", "at most %.3f per request" % max(per) if per else "—",
          (max(per) == 0) if per else None)
    rss = ctx["rss"]
    t.check("RSS ≤ BusyBox httpd's (kB)", (rss.get(OURS) or (None,))[0], (rss.get("busybox httpd") or (None,))[0],
            1.0, lower_is_better=True)
    idle = ctx["idle"].get(OURS)
    t.add("idle CPU < 0.5%", "%.2f%%" % idle if idle is not None else "—", idle < 0.5 if idle is not None else None)


def c8_targets(ctx, t):
    """ab -c 8 round by round beside nginx, and its longest request."""
    ours, ng = ctx["http"].get(("page-c8", OURS), []), ctx["http"].get(("page-c8", "nginx"), [])
    pairs = [(a["rate"], b["rate"]) for a, b in zip(ours, ng) if a and b]
    if pairs:
        worst = min(pairs, key=lambda p: p[0] / p[1])
        t.add("1 KB page ab c=8 ≥ nginx's rate in every round",
              "worst round %.0f vs %.0f (%.2f×); %d of %d rounds at or above"
              % (worst[0], worst[1], worst[0] / worst[1], sum(1 for a, b in pairs if a >= b), len(pairs)),
              all(a >= b for a, b in pairs) or ("near" if worst[0] >= worst[1] * NOISE else False))
    else:
        t.add("1 KB page ab c=8 ≥ nginx's rate in every round", "—", None)
    longest = [v["max_us"] for v in ours if v and "max_us" in v]
    t.add("1 KB page ab c=8: longest request < 100 ms in every round",
          "longest %.1f ms over %d rounds" % (max(longest) / 1000, len(longest)) if longest else "—",
          max(longest) < 100000 if longest else None)


def resident_targets(ctx, t):
    """Resident: idle, and its rates beside the foreground run."""
    idle_res = ctx["idle"].get(OURS_RES)
    t.add("resident server idle CPU well under 1% of a core", "%.2f%%" % idle_res if idle_res is not None else "—",
          idle_res < 0.5 if idle_res is not None else None)
    for key, label in (("page-c1", "1 KB page c=1"), ("page-c8", "1 KB page c=8"), ("ssi-c1", "SSI page c=1"),
                       ("file-c1", "100 KB file c=1")):
        t.check("resident %s ≥ 0.9× foreground" % label, http_figure(ctx, key, OURS_RES), http_figure(ctx, key, OURS), 0.9)
    for key, label in (("cvp-udp-get", "CVPGET over UDP"), ("cvp-udp-set", "CVPSET over UDP")):
        t.check("resident %s ≥ 0.9× foreground" % label, kvfig(ctx, key + "-res"), kvfig(ctx, key), 0.9)


def bridge_targets(ctx, t):
    """The bridge attached: the same rates (taken as at least 0.9×: the noise hides less), and its latency."""
    for key, label in (("page-c1", "1 KB page c=1"), ("page-c8", "1 KB page c=8")):
        t.check("%s with cvpbridge attached unchanged (≥ 0.9×)" % label, http_figure(ctx, key, OURS_BRIDGED),
                http_figure(ctx, key, OURS), 0.9)
    for key, label in (("cvp-udp-get", "CVPGET over UDP"), ("cvp-udp-set", "CVPSET over UDP")):
        t.check("%s with cvpbridge attached unchanged (≥ 0.9×)" % label, kvfig(ctx, key + "-bridged"), kvfig(ctx, key), 0.9)
    b50, b99, m50, m99 = (latfig(ctx, k, f) for k in ("bridge", "mqtt") for f in ("p50_us", "p99_us"))
    t.add("change → cvpbridge → Mosquitto subscriber, beside Mosquitto's own publish → subscriber",
          "p50 %s vs %s µs, p99 %s vs %s µs" % (fmt(b50, 1), fmt(m50, 1), fmt(b99, 1), fmt(m99, 1)),
          "info" if b50 is not None else None)
    # The bridged path is two hops, each a process woken to pass one message on: the server's
    # (CVPSET to CVPCHANGE on a stream channel) and the broker's. Their medians summed are what
    # the path costs when the bridge adds nothing of its own.
    c50 = latfig(ctx, "cvp", "p50_us")
    floor = c50 + m50 if c50 is not None and m50 is not None else None
    t.add("change → cvpbridge → Mosquitto subscriber p50, beside its two hops alone (CVPSET → CVPCHANGE "
          "+ Mosquitto's publish → subscriber)",
          "%s vs %s + %s = %s µs (%s×)" % (fmt(b50, 1), fmt(c50, 1), fmt(m50, 1), fmt(floor, 1),
                                          "%.2f" % (b50 / floor) if b50 is not None and floor else "—"),
          "info" if b50 is not None and floor else None)
    # The same path through the least a bridge can do (bridge_ceiling.c): what the bridge's own
    # work costs, and what the path costs with none of it.
    e50, e99 = (latfig(ctx, "bridge-ceiling", f) for f in ("p50_us", "p99_us"))
    t.add("change → cvpbridge → Mosquitto subscriber, beside the same path through the bridge ceiling (C)",
          "p50 %s vs %s µs, p99 %s vs %s µs" % (fmt(b50, 1), fmt(e50, 1), fmt(b99, 1), fmt(e99, 1)),
          "info" if b50 is not None and e50 is not None else None)
    t.add("change → the bridge ceiling (C) → Mosquitto subscriber, beside Mosquitto's own publish → subscriber",
          "p50 %s vs %s µs (%s×), p99 %s vs %s µs (%s×)"
          % (fmt(e50, 1), fmt(m50, 1), "%.2f" % (e50 / m50) if e50 and m50 else "—",
             fmt(e99, 1), fmt(m99, 1), "%.2f" % (e99 / m99) if e99 and m99 else "—"),
          "info" if e50 is not None and m50 else None)


def kept_targets(ctx, t):
    """Earlier targets the server keeps."""
    t.check("SSI page c=8 ≥ 1.0× nginx", http_figure(ctx, "ssi-c8", OURS), http_figure(ctx, "ssi-c8", "nginx"), 1.0)
    t.check("CVPGET over TCP ≥ 1.0× Redis GET, new connection each", kvfig(ctx, "cvp-tcp-get"), kvfig(ctx, "redis-get-conn"), 1.0)
    t.check("CVPSET over TCP ≥ 1.0× Redis SET, new connection each", kvfig(ctx, "cvp-tcp-set"), kvfig(ctx, "redis-set-conn"), 1.0)


def many_connection_targets(ctx, t):
    """Many connections waiting at once, what a page costs the host, and a change through the bridge."""
    ours = http_figure(ctx, WRK_KEY, OURS)
    t.check("1 KB file, 64 connections (wrk) ≥ 0.95× ceiling", ours, http_figure(ctx, WRK_KEY, CEILING), 0.95)
    b, who = best_of(ctx, WRK_KEY, ["nginx", "lighttpd"])
    t.check("1 KB file, 64 connections (wrk) ≥ 1.1× the better of nginx and lighttpd", ours, b, 1.1, vs=" (%s)" % who)
    calls = (ctx.get("syscalls") or {}).get((SYSCALL_KINDS[0][0], OURS))
    total = sum(calls.values()) if calls else None
    t.add("GET 1 KB page ≤ 6 system calls", "%.1f calls" % total if total is not None else "—",
          total <= 6.05 if total is not None else None)
    for field, factor in (("p50_us", 1.6), ("p99_us", 2.0)):
        t.check("change → cvpbridge → Mosquitto subscriber %s ≤ %.1f× Mosquitto's own publish → subscriber (µs)"
                % (field[:3], factor), latfig(ctx, "bridge", field), latfig(ctx, "mqtt", field), factor,
                "%.1f", "%.1f", lower_is_better=True)


def evaluate_targets(ctx):
    t = Targets()
    for part in (peer_targets, cost_targets, c8_targets, resident_targets, bridge_targets, kept_targets,
                 many_connection_targets):
        part(ctx, t)
    return t.rows


def where_we_stand(ctx, targets, text):
    """The paragraph that sums the targets up, its sentences from the page's prose (text)."""
    if not ctx["ours"]:
        return text("stand-peers-only")
    judged = [t for t in targets if t[2] in (True, False, "near")]
    met = [t for t in judged if t[2] is True]
    near = [t for t in judged if t[2] == "near"]
    missed = [t for t in judged if t[2] is False]
    first = text("stand-met", met=len(met), judged=len(judged))
    first += text("stand-near", count=len(near), labels="; ".join(t[0] for t in near)) if near else "."
    sentences = [first]
    if missed:
        sentences.append(text("stand-behind", items="; ".join("%s — %s" % (t[0], t[1]) for t in missed)))
    else:
        sentences.append(text("stand-none-behind"))
    if ctx.get("kept_notes"):
        sentences.append(text("stand-notes"))
    return " ".join(sentences)
