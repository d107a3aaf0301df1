"""The scoreboard and the properties, as text."""
import math
import statistics

from kinds import summary

TRUE = "true labels"


def _num(v, decimals):
    if v is None:
        return "-"
    if math.isinf(v):
        return "failed"
    if decimals == 0:
        return f"{v:.0f}"
    if abs(v) >= 100:
        return f"{v:.0f}"
    if abs(v) >= 10:
        return f"{v:.1f}"
    return f"{v:.{decimals}f}"


def _table(header, rows):
    widths = [max(len(str(r[i])) for r in [header] + rows) for i in range(len(header))]
    out = []
    for r in [header] + rows:
        out.append("  ".join(str(c).ljust(widths[i]) if i == 0 else str(c).rjust(widths[i]) for i, c in enumerate(r)))
    return "\n".join(out)


def _value(record, column, metric):
    build, method = column
    m = record["true"] if method == TRUE else record["metrics"][build][method]
    if isinstance(m, str):
        return math.inf
    return m.tilt if metric == "tilt" else getattr(m, metric)


def scoreboard(records, kinds, columns, metric, title, decimals):
    """One table: a row a kind, for each column (build, method) the median and
    the worst over the kind's cases."""
    header = ["kind", "cases"] + [_column_name(c, columns) for c in columns]
    rows = []
    for k in kinds:
        mine = [r for r in records if r["kind"] == k]
        if not mine:
            continue
        row = [k, str(len(mine))]
        for c in columns:
            vals = [_value(r, c, metric) for r in mine]
            finite = [v for v in vals if not math.isinf(v)]
            med = statistics.median(finite) if finite else math.inf
            row.append(f"{_num(med, decimals)} / {_num(max(vals), decimals)}")
        rows.append(row)
    return f"{title} (median / worst)\n" + _table(header, rows)


def _column_name(column, columns):
    build, method = column
    if method == TRUE:
        return TRUE
    several = len({b for b, m in columns if m != TRUE}) > 1
    return f"{method} {build}" if several else method


def kinds_legend(kinds):
    width = max(len(k) for k in kinds)
    return "\n".join(f"  {k.ljust(width)}  {summary(k)}" for k in kinds)


def property_report(prop, methods, builds, verdicts, reproduce):
    """verdicts[build][method]: a list of (value, key, detail)."""
    lines = [f"{prop.name}: {prop.text}"]
    for m in methods:
        for b in builds:
            got = verdicts[b][m]
            if not got:
                continue
            failed = [v for v in got if not prop.holds(v[0])]
            worst = max(got, key=lambda v: v[0])
            who = f"{m} ({b})" if len(builds) > 1 else m
            verdict = "held" if not failed else f"FAILED on {len(failed)}"
            detail = f"; {worst[2]}" if worst[2] else ""
            lines.append(f"  {who:<18} {verdict} of {len(got)} cases; worst {_num(worst[0], prop.decimals)} {prop.unit} "
                         f"on {worst[1]}{detail}")
            if failed:
                lines.append(f"  {'':<18} reproduce: {reproduce(worst[1], m, b)}")
    return "\n".join(lines)


def worse_cases(records, methods, line_tol, span_tol, limit=40):
    """The cases where the new build leaves more tilt or more line offsets
    than the old one, beyond the properties' tolerances."""
    found = []
    for r in records:
        for m in methods:
            new, old = r["metrics"]["new"][m], r["metrics"]["old"][m]
            if isinstance(new, str) and not isinstance(old, str):
                found.append((math.inf, r["key"], m, f"the new build failed: {new}"))
                continue
            if isinstance(new, str) or isinstance(old, str):
                continue
            p, l = r["points"], r["lines"]
            dspan = new.span(p, l) - old.span(p, l)
            dlines = new.lines - old.lines
            if dspan > span_tol or dlines > line_tol:
                found.append((max(dspan / span_tol, dlines / line_tol), r["key"], m,
                              f"tilt {old.tilt:.4f} -> {new.tilt:.4f} ({dspan:+.1f} units over the scan), "
                              f"line offsets {old.lines:.2f} -> {new.lines:.2f}"))
    found.sort(key=lambda f: -f[0])
    better = _better(records, methods, line_tol, span_tol)
    if not found:
        return ("The new build is nowhere worse than the old one (beyond 2 units of tilt over the scan or 1 unit of "
                f"line offsets); better in {better} cases and methods.")
    out = [f"Cases where the new build is worse ({len(found)}; beyond 2 units of tilt over the scan or 1 unit of "
           f"line offsets; better in {better}):"]
    for _, key, m, text in found[:limit]:
        out.append(f"  {key:<32} {m:<10} {text}")
    if len(found) > limit:
        out.append(f"  ... and {len(found) - limit} more (--json has them all)")
    return "\n".join(out)


def _better(records, methods, line_tol, span_tol):
    """How many (case, method) the new build levels better by more than the
    tolerances, and nowhere worse."""
    count = 0
    for r in records:
        for m in methods:
            new, old = r["metrics"]["new"][m], r["metrics"]["old"][m]
            if isinstance(new, str) or isinstance(old, str):
                continue
            dspan = new.span(r["points"], r["lines"]) - old.span(r["points"], r["lines"])
            dlines = new.lines - old.lines
            if (dspan < -span_tol or dlines < -line_tol) and dspan <= span_tol and dlines <= line_tol:
                count += 1
    return count
