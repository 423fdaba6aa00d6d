"""A workload's figure from its rounds (the median, with the spread), and how figures are written."""
import statistics


def med(values, key="rate"):
    vals = [v[key] for v in values if v and key in v and v.get("ops", 1) > 0]
    return (statistics.median(vals), min(vals), max(vals)) if vals else None


def fmt(x, digits=0):
    if x is None:
        return "—"
    return ("{:,.%df}" % digits).format(x).replace(",", " ")


def ms(us):
    return fmt(us / 1000.0, 2) if us is not None else "—"


def ratio(a, b):
    return "%.2f×" % (a / b) if a is not None and b else "—"


def http_figure(ctx, key, name, field="rate"):
    m = med(ctx["http"].get((key, name), []), field)
    return m[0] if m else None


def kvfig(ctx, key, field="rate"):
    m = med(ctx["kv"].get(key, []), field)
    return m[0] if m else None


def latfig(ctx, key, field="p50_us"):
    m = med(ctx["lat"].get(key, []), field)
    return m[0] if m else None
