#!/usr/bin/python3
"""Levelling quality as a user sees it: stm2bmp's --level methods on many
synthetic scans whose truth is known, a scoreboard, and properties checked
on random cases.

usage: tools/quality/quality.py [--exe build/stm2bmp] [--against OLD] [--methods plane,rows,terraces,poly]
                                [--seeds 12] [--cases 200] [--max-size 4096] [--jobs N] [--strict]
       tools/quality/quality.py --case KIND:SEED:POINTSxLINES [--methods ...] [--keep DIR]

Every scan is written as a legacy pair (tp1, tz1) in a scratch folder, the
executable run there as `stm2bmp --level METHOD 1 f` with standard input
closed, and level.bin read back, so any two builds can be compared: with
--against, the same cases are levelled by both and the cases where the
new one (--exe) is worse are listed.

The scoreboard levels --seeds cases of every kind (sizes drawn at random
from 64 to --max-size each way, no powers of two); each property is judged
on --cases cases of its own, drawn at random among the kinds that qualify.
A failed property names its worst case and the command that repeats it.

Exit status 0 unless the tool itself breaks; with --strict, 1 where a
property failed or a run of the program did.
"""
import os

# One thread of BLAS a worker: the workers are the parallelism.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import argparse  # noqa: E402
import json  # noqa: E402
import math  # noqa: E402
import shutil  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
import zlib  # noqa: E402
from concurrent.futures import ProcessPoolExecutor, as_completed  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
try:
    import numpy as np  # noqa: E402
except ImportError:
    sys.exit("quality: needs numpy: install python3-numpy (tools/install-deps quality)")

import kinds  # noqa: E402
import metrics  # noqa: E402
import properties  # noqa: E402
import report  # noqa: E402
from runner import RunFailed, run_level, write_pair  # noqa: E402

SMALLEST = 64
REFERENCES = ["plane", "rows"]


# --- the cases ---------------------------------------------------------------

def draw_size(rng, cap, min_area=0):
    """Points and lines, each log-uniform from 64 to `cap`, neither a power
    of two; with `min_area`, the lines drawn from as many as make that many
    samples."""
    while True:
        p = int(round(math.exp(rng.uniform(math.log(max(SMALLEST, -(-min_area // cap))), math.log(cap)))))
        l = int(round(math.exp(rng.uniform(math.log(max(SMALLEST, -(-min_area // p))), math.log(cap)))))
        if p & (p - 1) == 0 or l & (l - 1) == 0 or p * l < min_area or max(p, l) > cap:
            continue
        return p, l


def _stream(*words):
    return np.random.default_rng([zlib.crc32(str(w).encode()) for w in words])


def scoreboard_keys(args, kind_list):
    keys = []
    for k in kind_list:
        # Seeds 1, 2, ... with --seed 1; the next ones with --seed 2, and so on.
        for seed in range((args.seed - 1) * args.seeds + 1, args.seed * args.seeds + 1):
            p, l = draw_size(_stream(args.seed, "size", k, seed), args.max_size)
            keys.append(f"{k}:{seed}:{p}x{l}")
    return keys


def property_keys(args, prop, kind_list, count):
    """`count` cases drawn at random among those the property takes."""
    # Properties judged on the same runs take the same cases.
    rng = _stream(args.seed, "property", prop.task if prop.task != "metrics" else prop.eligible.__name__)
    cap = args.max_size
    min_area = properties.THREADS_FROM if prop.name == "threads" else 0
    if cap * cap < min_area * 3 // 2:
        cap = math.isqrt(min_area * 3 // 2)  # room for more than a square
    keys = []
    tries = 0
    while len(keys) < count:
        tries += 1
        if tries > 1000 * max(count, 1):
            raise RuntimeError(f"no case of {', '.join(kind_list)} suits {prop.name}")
        k = kind_list[int(rng.integers(0, len(kind_list)))]
        seed = int(rng.integers(1, 1_000_000))
        p, l = draw_size(rng, cap, min_area)
        if prop.eligible(kinds.flags(kinds.recipe(k, seed, p, l)), p, l):
            keys.append(f"{k}:{seed}:{p}x{l}")
    return keys


def _case_rng(key, what):
    return _stream(key, what)


# --- the work of one case, in a worker ----------------------------------------

def _metrics_task(key, builds, methods, scratch, keep):
    k, seed, p, l = kinds.case_from_key(key)
    case = kinds.render(k, seed, p, l)
    folder = keep or tempfile.mkdtemp(dir=scratch)
    try:
        write_pair(folder, case.raw)
        out = {}
        for b, exe in builds:
            out[b] = {}
            for m in methods:
                try:
                    levelled, clamped = run_level(exe, folder, m, case.raw.shape)
                    out[b][m] = metrics.measure(levelled, case, clamped)
                    if keep:
                        shutil.copyfile(os.path.join(folder, "level.bin"), os.path.join(folder, f"level-{m}-{b}.bin"))
                except RunFailed as e:
                    out[b][m] = str(e)
        levelled, clamped = metrics.true_label_fit(case)
        if keep:
            levelled.astype(">u2").tofile(os.path.join(folder, "level-true-labels.bin"))
        true_fit = metrics.measure(levelled, case, clamped)
    finally:
        if not keep:
            shutil.rmtree(folder, ignore_errors=True)
    return {"task": "metrics", "key": key, "kind": k, "seed": seed, "points": p, "lines": l,
            "flags": kinds.flags(case.recipe), "recipe": kinds.describe(case.recipe),
            "metrics": out, "true": true_fit}


def _check_task(name, key, builds, methods, scratch, keep):
    k, seed, p, l = kinds.case_from_key(key)
    case = kinds.render(k, seed, p, l)
    check = properties.CHECKS[name]
    out = {}
    for b, exe in builds:
        folder = tempfile.mkdtemp(dir=scratch)
        try:
            out[b] = check(exe, folder, case, methods, _case_rng(key, name))
        finally:
            shutil.rmtree(folder, ignore_errors=True)
    return {"task": name, "key": key, "kind": k, "points": p, "lines": l, "values": out}


def do_task(task):
    started = time.perf_counter()
    kind_of, key, builds, methods, scratch, keep = task
    if kind_of == "metrics":
        r = _metrics_task(key, builds, methods, scratch, keep)
    else:
        r = _check_task(kind_of, key, builds, methods, scratch, keep)
    r["seconds"] = time.perf_counter() - started
    return r


def value_of(prop, result, build, method):
    """(value, detail) of a property for one build's method, from the
    result of its case's task."""
    if prop.task == "metrics":
        return properties.from_metrics(prop, method, result["metrics"][build], result["true"], result["points"],
                                       result["lines"]), ""
    v = result["values"][build][method]
    return v[prop.part] if prop.part else v


def run_all(tasks, jobs):
    """Every task, on `jobs` processes, the largest first; the results by
    (task, key)."""
    tasks = sorted(tasks, key=lambda t: -np.prod([int(v) for v in t[1].split(":")[2].split("x")]))
    done = {}
    step = max(1, len(tasks) // 10)
    if jobs <= 1:
        for i, t in enumerate(tasks, 1):
            r = do_task(t)
            done[(r["task"], r["key"])] = r
            if i % step == 0:
                print(f"quality: {i} of {len(tasks)} cases", file=sys.stderr, flush=True)
        return done
    with ProcessPoolExecutor(max_workers=jobs) as pool:
        futures = [pool.submit(do_task, t) for t in tasks]
        for i, f in enumerate(as_completed(futures), 1):
            r = f.result()
            done[(r["task"], r["key"])] = r
            if i % step == 0:
                print(f"quality: {i} of {len(tasks)} cases", file=sys.stderr, flush=True)
    return done


# --- the command line ---------------------------------------------------------

def parse(argv):
    parts = __doc__.split("\n\n")
    ap = argparse.ArgumentParser(prog="quality.py", description="\n\n".join([parts[0]] + parts[2:]),
                                 formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog="The properties. " + "\n\n".join(properties.__doc__.split("\n\n")[1:]))
    ap.add_argument("--exe", default="build/stm2bmp", help="the build under test (default build/stm2bmp)")
    ap.add_argument("--against", help="an older build to compare with (the last landed one)")
    ap.add_argument("--methods", default="plane,rows,terraces,poly", help="the --level methods under test")
    ap.add_argument("--kinds", help="only these kinds (comma-separated); --list-kinds names them")
    ap.add_argument("--list-kinds", action="store_true", help="name the kinds of scan and stop")
    ap.add_argument("--seeds", type=int, default=12, help="scoreboard cases of each kind (default 12)")
    ap.add_argument("--cases", type=int, default=200, help="random cases for each property (default 200)")
    ap.add_argument("--properties", help="only these properties (comma-separated); 'none' for the scoreboard alone")
    ap.add_argument("--max-size", type=int, default=4096, help="the largest points and lines drawn (default 4096)")
    ap.add_argument("--seed", type=int, default=1, help="draws a different set of cases (default 1)")
    ap.add_argument("--jobs", type=int, default=min(8, os.cpu_count() or 1), help="cases levelled at once")
    ap.add_argument("--strict", action="store_true", help="exit 1 where a property failed or a run did")
    ap.add_argument("--json", help="write every case's numbers to this file")
    ap.add_argument("--case", help="only this case, KIND:SEED:POINTSxLINES, every measure and property of it")
    ap.add_argument("--keep", help="with --case: leave the pair and each level.bin (level-METHOD-BUILD.bin) here")
    ap.add_argument("--scratch", help="the folder for the scratch folders (default: the system's)")
    a = ap.parse_args(argv)
    if a.max_size < SMALLEST + 2 or a.max_size > 32767:
        ap.error(f"--max-size must be from {SMALLEST + 2} to 32767")
    if a.keep and not a.case:
        ap.error("--keep goes with --case")
    return a


def _builds(args):
    for path in [args.exe] + ([args.against] if args.against else []):
        if not (os.path.isfile(path) and os.access(path, os.X_OK)):
            sys.exit(f"quality: {path} is not an executable (make builds build/stm2bmp)")
    return [("new", args.exe)] + ([("old", args.against)] if args.against else [])


def _methods(args):
    under_test = [m for m in args.methods.split(",") if m]
    return under_test, REFERENCES + [m for m in under_test if m not in REFERENCES]


def _reproduce(args):
    exe = f" --exe {args.exe}" if args.exe != "build/stm2bmp" else ""

    def cmd(key, method, build):
        who = args.against if build == "old" else None
        return f"tools/quality/quality.py{f' --exe {who}' if who else exe} --case {key} --methods {method}"
    return cmd


def one_case(args, builds, under_test, methods):
    key = args.case
    k, seed, p, l = kinds.case_from_key(key)
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="stm2bmp-quality-", dir=args.scratch)
    try:
        r = _metrics_task(key, builds, methods, scratch, args.keep)
        print(f"{key}: {kinds.summary(k)}\n  {r['recipe']}")
        if args.keep:
            print(f"  the pair and every level.bin are in {args.keep}")
        rows = []
        for b, _ in builds:
            for m in methods:
                v = r["metrics"][b][m]
                name = f"{m} ({b})" if len(builds) > 1 else m
                rows.append([name] + (["failed: " + v] if isinstance(v, str) else _metric_cells(v, p, l)))
        rows.append([report.TRUE] + _metric_cells(r["true"], p, l))
        print(report._table(["method", "tilt along", "across", "over the scan", "line offsets", "row jitter", "clamped"],
                            rows))
        flags = r["flags"]
        print("properties:")
        checked = {}
        for prop in _chosen_properties(args):
            if not prop.eligible(flags, p, l):
                print(f"  {prop.name}: does not apply to this case")
                continue
            if prop.task != "metrics" and prop.task not in checked:
                checked[prop.task] = _check_task(prop.task, key, builds, under_test, scratch, None)
            result = r if prop.task == "metrics" else checked[prop.task]
            values = {b: {m: value_of(prop, result, b, m) for m in under_test} for b, _ in builds}
            for b, _ in builds:
                for m in under_test:
                    v, detail = values[b][m]
                    who = f"{m} ({b})" if len(builds) > 1 else m
                    print(f"  {prop.name}: {who} {'held' if prop.holds(v) else 'FAILED'} "
                          f"({report._num(v, prop.decimals)} {prop.unit}{'; ' + detail if detail else ''})")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return 0


def _metric_cells(m, p, l):
    return [f"{m.along:+.5f}", f"{m.across:+.5f}", f"{m.span(p, l):.1f}", f"{m.lines:.2f}", f"{m.jitter:.2f}",
            str(m.clamped)]


def _chosen_properties(args):
    if not args.properties:
        return properties.PROPERTIES
    if args.properties == "none":
        return []
    names = args.properties.split(",")
    unknown = [n for n in names if n not in properties.BY_NAME]
    if unknown:
        sys.exit(f"quality: no property {', '.join(unknown)}: one of {', '.join(properties.BY_NAME)}")
    return [properties.BY_NAME[n] for n in names]


def main(argv=None):
    args = parse(argv)
    if args.list_kinds:
        print(report.kinds_legend(kinds.kind_names()))
        return 0
    builds = _builds(args)
    under_test, methods = _methods(args)
    if args.case:
        return one_case(args, builds, under_test, methods)
    kind_list = kinds.kind_names()
    if args.kinds:
        kind_list = args.kinds.split(",")
        unknown = [k for k in kind_list if k not in kinds.KINDS]
        if unknown:
            sys.exit(f"quality: no kind {', '.join(unknown)}: --list-kinds names them")
    started = time.perf_counter()
    board = scoreboard_keys(args, kind_list)
    chosen = _chosen_properties(args)
    judged = {p.name: property_keys(args, p, kind_list, args.cases) for p in chosen}
    scratch = tempfile.mkdtemp(prefix="stm2bmp-quality-", dir=args.scratch)
    try:
        tasks = {("metrics", k) for k in board}
        for p in chosen:
            tasks |= {(p.task, k) for k in judged[p.name]}
        work = [(t, k, builds, methods if t == "metrics" else under_test, scratch, None) for t, k in tasks]
        print(f"quality: {len(work)} cases to level ({len(board)} for the scoreboard), {args.jobs} at once",
              file=sys.stderr, flush=True)
        done = run_all(work, args.jobs)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    elapsed = time.perf_counter() - started

    records = [done[("metrics", k)] for k in board]
    build_names = [b for b, _ in builds]
    columns = [(b, m) for m in methods for b in build_names] + [(None, report.TRUE)]
    out = [f"stm2bmp levelling quality: {len(board)} scoreboard cases ({args.seeds} seeds of {len(kind_list)} kinds, "
           f"sizes 64 to {args.max_size} each way), {args.cases} cases for each property "
           f"(those of the threads property of 4 MiB and more), seed {args.seed}",
           f"build under test: {args.exe}" + (f"; against: {args.against}" if args.against else ""),
           "", "Kinds:", report.kinds_legend(kind_list), "",
           report.scoreboard(records, kind_list, columns, "tilt", "Tilt left, units a sample", 4), "",
           report.scoreboard(records, kind_list, columns, "lines", "Line offsets added, units RMS over the rows", 2), "",
           report.scoreboard(records, kind_list, columns, "jitter",
                             "Row-to-row jitter a user measures, units RMS of the median difference", 2), ""]
    failures = 0
    run_failures = []
    for r in done.values():
        for b, per in (r.get("metrics") or r.get("values")).items():
            for m, v in per.items():
                text = _failure(v)
                if text:
                    run_failures.append(f"  {r['key']} {m} ({b}): {text}")
    if chosen:
        out.append("Properties:")
        for p in chosen:
            verdicts = {b: {m: [] for m in under_test} for b in build_names}
            for k in judged[p.name]:
                r = done[(p.task, k)]
                for b in build_names:
                    for m in under_test:
                        v, detail = value_of(p, r, b, m)
                        verdicts[b][m].append((v, k, detail))
            failures += sum(1 for m in under_test for v in verdicts["new"][m] if not p.holds(v[0]))
            out.append(report.property_report(p, under_test, build_names, verdicts, _reproduce(args)))
        out.append("")
    if args.against:
        out.append(report.worse_cases(records, under_test, properties.LINE_TOLERANCE, properties.SPAN_TOLERANCE))
        out.append("")
    if run_failures:
        out.append(f"Runs of the program that failed ({len(run_failures)}):")
        out.extend(run_failures[:40])
        out.append("")
    out.append(f"{len(done)} cases levelled in {elapsed:.0f} s on {args.jobs} processes.")
    print("\n".join(out))
    if args.json:
        with open(args.json, "w") as f:
            json.dump([_plain(r) for r in done.values()], f, indent=1)
    return 1 if args.strict and (failures or run_failures) else 0


def _failure(v):
    """The text of a failed run among a task's values, or None."""
    if isinstance(v, str):
        return v
    if isinstance(v, tuple):
        return v[1] if math.isinf(v[0]) else None
    if isinstance(v, dict):
        return next((t for t in map(_failure, v.values()) if t), None)
    return None


def _plain(r):
    """A result as JSON can hold it."""
    def conv(v):
        if isinstance(v, metrics.Metrics):
            return v.as_dict()
        if isinstance(v, dict):
            return {k: conv(x) for k, x in v.items()}
        if isinstance(v, (list, tuple)):
            return [conv(x) for x in v]
        if isinstance(v, float) and math.isinf(v):
            return "inf"
        return v
    return conv(r)


if __name__ == "__main__":
    sys.exit(main())
