"""The results page: the prose of bench/results_template.md around tables of the run's figures.
Each section returns its pieces, which the page joins with newlines; a piece that ends in a
newline leaves a blank line behind it."""
import datetime
import os

from .base import CEILING, CEILING_PIECES, HTTP_PEERS, OURS, OURS_BRIDGED, OURS_RES, OUR_RUNS, ROOT, log
from . import ours
from .figures import fmt, http_figure, kvfig, med, ms, ratio
from .measure import KV_REST, KV_SLICES
from .targets import evaluate_targets, where_we_stand
from .template import PageText
from .tools import tool_versions
from .workloads import (HTTP_ROWS, HTTP_WORKLOADS, LATENCY_WORKLOADS, PERF_KINDS, REDIS_BENCHMARK_TITLES,
                        SYSCALL_KINDS, WRK_CONNS, WRK_KEY, WRK_TITLE, http_titles)

VERDICTS = {True: "yes", False: "**no**", "near": "no, within noise", None: "—", "info": "reported"}
# How the perf table names the objects the samples fall in.
OBJECTS = {"[kernel.kallsyms]": "kernel", "ozniwebe": "the server", "libc.so.6": "C library"}


def bold_ours(name):
    return "**%s**" % name if name in OUR_RUNS else name


def opt(m, i=0):
    """Item i of a median triple, or None where there is no figure."""
    return m[i] if m else None


# ---------------------------------------------------------------------------------------------
# The head: when, where and how the run measured

def head_section(ctx, text, plot_name):
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    load = ctx["load"]
    out = [text("head", now=now, only=" " + text("only", only=ctx["only"]) if ctx["only"] else "",
                minutes=ctx["minutes"], cores=os.cpu_count(), usable=len(os.sched_getaffinity(0)),
                cpu=ctx["cpu"], rounds=ctx["rounds"]) + "\n",
           text("load", start=load[0], end=load[1],
                busy=" — " + text("load-busy") if max(load) > 2 else "") + "\n"]
    out.append((text("measured", revision=ctx["revision"]) if ctx["ours"] else text("peers-only")) + "\n")
    out.append(text("tools", tools="; ".join("%s: %s" % (k, v) for k, v in tool_versions())) + "\n")
    out.append(text("how-each-runs", filled=ours.FILLED[0]) + "\n")
    if plot_name:
        out.append(text("plot", plot=plot_name) + "\n")
    bodies = ctx.get("bodies", {})
    bad = ["%s from %s: %s" % (k, n, v) for (k, n), v in sorted(bodies.items()) if v != "same bytes"]
    out.append(text("bodies", result=text("bodies-same", count=len(bodies)) if not bad else "; ".join(bad) + ".")
               + "\n")
    for name, where, status, tail in ours.STOPS:
        out.append(text("stop", name=name, where=where, status=status, tail=tail.strip()) + "\n")
    return out


# ---------------------------------------------------------------------------------------------
# HTTP

def http_row(key, name, m, raw, best, ceil):
    if key == WRK_KEY:
        bad_txt = "%d errors" % sum(int((v or {}).get("errors", 0)) for v in raw)
    else:
        bad_txt = "%d / %d" % (sum((v or {}).get("failed", 0) for v in raw),
                               sum((v or {}).get("non2xx", 0) for v in raw))
    missing = sum(1 for v in raw if v is None)
    if missing:
        bad_txt += " (%d runs gave no figure)" % missing
    p50, p99, longest, cpu = med(raw, "p50_us"), med(raw, "p99_us"), med(raw, "max_us"), med(raw, "cpu_us")
    return "| %s | %s | %s–%s | %s | %s | %s | %s | %s | %s | %s |" % (
        bold_ours(name), fmt(m[0]), fmt(m[1]), fmt(m[2]),
        ratio(m[0], best) if name not in (CEILING, CEILING_PIECES) else "—", ratio(m[0], ceil),
        fmt(opt(cpu), 1), ms(opt(p50)), ms(opt(p99)), ms(opt(longest, 2)), bad_txt)


def http_table(ctx, text, key, title):
    http = ctx["http"]
    rows = [(n, med(http.get((key, n), [])), http.get((key, n), [])) for n in HTTP_ROWS]
    rows = [r for r in rows if r[1]]
    if not rows:
        return []
    peers = [m[0] for n, m, _ in rows if n in HTTP_PEERS]
    best = max(peers) if peers else None
    ceil = next((m[0] for n, m, _ in rows if n == CEILING), None)
    out = [text("http-workload", title=title) + "\n",
           "| server | median req/s | min–max | vs best peer | vs ceiling | CPU µs/req | p50 | p99 | longest | failed / non-2xx |",
           "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    out += [http_row(key, n, m, raw, best, ceil) for n, m, raw in rows]
    return out + [""]


def c8_rounds_table(ctx, text):
    """The 1 KB page at c=8, ours beside nginx round by round."""
    per_round = ctx["http"].get(("page-c8", OURS), []), ctx["http"].get(("page-c8", "nginx"), [])
    if not (any(per_round[0]) and any(per_round[1])):
        return []
    out = [text("http-rounds") + "\n",
           "| round | ozniwebe req/s | nginx req/s | ratio | ozniwebe longest ms | nginx longest ms |",
           "|---|---:|---:|---:|---:|---:|"]
    for i, (a, b) in enumerate(zip(*per_round)):
        a, b = a or {}, b or {}
        out.append("| %d | %s | %s | %s | %s | %s |" % (i + 1, fmt(a.get("rate")), fmt(b.get("rate")),
                   ratio(a.get("rate"), b.get("rate")), ms(a.get("max_us")), ms(b.get("max_us"))))
    return out + [""]


def http_section(ctx, text):
    out = [text("http", conns=WRK_CONNS) + "\n"] if ctx["http"] else []
    for key, title in http_titles():
        out += http_table(ctx, text, key, title)
    return out + c8_rounds_table(ctx, text)


# ---------------------------------------------------------------------------------------------
# Control variables and notification

def kv_section(ctx, text):
    kv = ctx["kv"]
    if not kv:
        return []
    out = [text("kv", slices=KV_SLICES, rest=KV_REST) + "\n",
           "| workload | median ops/s | min–max | server CPU µs/op | median p50 µs | median p99 µs | errors |",
           "|---|---:|---:|---:|---:|---:|---:|"]
    for k, t in [(k, t) for k, t, _, _ in ctx["kv_work"]] + REDIS_BENCHMARK_TITLES:
        m = med(kv.get(k, []))
        if not m:
            continue
        p50, p99, cpu = med(kv[k], "p50_us"), med(kv[k], "p99_us"), med(kv[k], "cpu_us")
        errs = sum(int(v.get("errors", 0)) for v in kv[k] if v)
        out.append("| %s | %s | %s–%s | %s | %s | %s | %s |" % (
            t, fmt(m[0]), fmt(m[1]), fmt(m[2]), fmt(opt(cpu), 1), fmt(opt(p50), 1), fmt(opt(p99), 1),
            errs if "p50_us" in (kv[k][0] or {}) else "—"))
    return out + [""]


def latency_section(ctx, text):
    if not ctx["lat"]:
        return []
    out = [text("latency", samples=ctx["samples"], fanout=max(200, ctx["samples"] // 2)) + "\n",
           "| path | median p50 | median p99 | mean | rate /s | errors |",
           "|---|---:|---:|---:|---:|---:|"]
    for k, t, _ in LATENCY_WORKLOADS:
        vals = ctx["lat"].get(k, [])
        p50, p99, mean, rate = med(vals, "p50_us"), med(vals, "p99_us"), med(vals, "mean_us"), med(vals)
        if p50:
            errs = sum(int(v.get("errors", 0)) for v in vals if v) + sum(1 for v in vals if v is None)
            out.append("| %s | %s | %s | %s | %s | %d |" % (t, fmt(p50[0], 1), fmt(p99[0], 1), fmt(mean[0], 1),
                                                           fmt(opt(rate)), errs))
    return out + [""]


def resident_section(ctx, text):
    """Our resident and bridged runs beside the foreground one, where either was measured."""
    comp = [(title, key, "http") for key, title, *_ in HTTP_WORKLOADS if key in ("page-c1", "page-c8", "file-c1", "ssi-c1")]
    comp.append((WRK_TITLE, WRK_KEY, "http"))
    comp += [("CVPGET over UDP", "cvp-udp-get", "kv"), ("CVPSET over UDP", "cvp-udp-set", "kv")]

    def comp_fig(key, kind, name):
        if kind == "http":
            return http_figure(ctx, key, name)
        return kvfig(ctx, key + {OURS: "", OURS_RES: "-res", OURS_BRIDGED: "-bridged"}[name])

    lines = []
    for title, key, kind in comp:
        fg, res, br = (comp_fig(key, kind, n) for n in (OURS, OURS_RES, OURS_BRIDGED))
        if fg and (res or br):
            lines.append("| %s | %s | %s | %s | %s | %s |" % (title, fmt(fg), fmt(res), ratio(res, fg), fmt(br), ratio(br, fg)))
    if not lines:
        return []
    return ([text("resident") + "\n",
             "| workload | foreground | resident | resident / foreground | cvpbridge attached | attached / foreground |",
             "|---|---:|---:|---:|---:|---:|"] + lines + [""])


# ---------------------------------------------------------------------------------------------
# What a request costs

def memory_section(ctx, text):
    if not ctx["rss"]:
        return []
    out = [text("memory", seconds=ctx["idle_s"]) + "\n",
           "| server | VmRSS kB | VmHWM kB | RssAnon kB | idle CPU % |",
           "|---|---:|---:|---:|---:|"]
    for n, (rss, hwm, anon) in ctx["rss"].items():
        idle = ctx["idle"].get(n)
        out.append("| %s | %s | %s | %s | %s |" % (bold_ours(n), fmt(rss), fmt(hwm), fmt(anon),
                                                  "%.2f" % idle if idle is not None else "—"))
    return out + [""]


def alloc_section(ctx, text):
    alloc = ctx.get("alloc")
    if not alloc:
        return []
    out = [text("alloc", count=ctx["alloc_n"]) + "\n",
           "| request | allocations per request | frees per request |",
           "|---|---:|---:|"]
    su = alloc.get("start-up")
    if su:
        out.append("| (start-up, in total) | %d | %d |" % su)
    for k, v in alloc.items():
        if k in ("start-up", "alive"):
            continue
        out.append("| %s | %s | %s |" % (k, "%.3f" % v[0] if v else "—", "%.3f" % v[1] if v else "—"))
    if not alloc.get("alive"):
        out.append("\n" + text("alloc-stopped"))
    return out + [""]


def syscall_section(ctx, text):
    sc = ctx.get("syscalls")
    if not sc:
        return []
    out = [text("syscalls", count=ctx["syscall_n"]) + "\n",
           "| request | server | calls per request | calls per request of each kind |",
           "|---|---|---:|---|"]
    for kind, _, _, _, names in SYSCALL_KINDS:
        for n in names:
            calls = sc.get((kind, n))
            if not calls:
                continue
            top = sorted(calls.items(), key=lambda kv_: -kv_[1])[:12]
            out.append("| %s | %s | %.1f | %s |" % (kind, bold_ours(n), sum(calls.values()),
                                                   ", ".join("%s %.2f" % (c, k) for c, k in top if k >= 0.05)))
    return out + [""]


def perf_section(ctx, text):
    prof = ctx.get("perf")
    if not prof:
        return []
    out = [text("perf") + "\n",
           "| request | where the samples are | the functions with most samples |",
           "|---|---|---|"]
    for kind, _, _, _ in PERF_KINDS:
        if kind in prof:
            objects, symbols = prof[kind]
            out.append("| %s | %s | %s |" % (kind, ", ".join("%s %.0f%%" % (OBJECTS.get(o, o.strip("[]")), pc)
                                                             for pc, o in objects),
                                            ", ".join("%s %.1f%%" % (sym.split(" ", 2)[-1].replace("|", "\\|"), pc)
                                                      for pc, sym in symbols)))
    return out + [""]


# ---------------------------------------------------------------------------------------------
# Targets

def targets_section(ctx, text):
    targets = evaluate_targets(ctx)
    if not any(t[2] is not None for t in targets):
        return []
    out = [text("targets") + "\n", "| target | figure | met |", "|---|---|---|"]
    out += ["| %s | %s | %s |" % (t, fig, VERDICTS[ok]) for t, fig, ok in targets]
    return out + ["", text("stand") + "\n", where_we_stand(ctx, targets, text) + "\n"]


SECTIONS = [http_section, kv_section, latency_section, resident_section, memory_section, alloc_section,
            syscall_section, perf_section, targets_section]


def write_results(ctx, path, plot_name):
    text = PageText()
    pieces = head_section(ctx, text, plot_name)
    for section in SECTIONS:
        pieces += section(ctx, text)
    if ctx.get("kept_notes"):
        pieces.append(ctx["kept_notes"].rstrip() + "\n")
    with open(path, "w") as f:
        f.write("\n".join(pieces))
    log("wrote " + os.path.relpath(path, ROOT))
