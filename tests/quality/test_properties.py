"""The properties each levelling method keeps today, judged as
tools/quality/quality.py judges them, on a few small synthetic scans
levelled by the program (the tool takes 200 cases a property, of up to 4096
samples each way).

Only what holds today for a method is asserted. What fails today stays out,
and the tool reports it:
  plane     adds no line offsets, so it keeps the line jitter it is given
            (lines_vs_rows)
  rows      shifts lines at steps (no_line_offsets), leaves a little more
            tilt than the plane on a few small lattices (tilt_vs_plane), and
            can move a height by 2 under an added plane, as its rows are
            detilted to whole units before their medians (plane_added)
  poly      follows steps and clipped patches, and keeps line jitter
            (no_line_offsets, lines_vs_rows)
  terraces  adds line offsets where it splits no terrace but the row
            medians' differences agree with its levels, as the rows would
            (small steps under a lattice, a staircase too noisy to split,
            steps near the lines: no_line_offsets), and reads its rows from
            the top, so a flipped scan can level otherwise (flip)
"""
import types

import pytest

import kinds
import properties
import quality

HOLDS = {
    "plane": ["no_line_offsets", "constant_added", "plane_added", "flip", "threads"],
    "rows": ["constant_added", "flip", "threads"],
    "poly": ["tilt_vs_plane", "constant_added", "plane_added", "flip", "threads"],
    "terraces": ["tilt_vs_plane", "lines_vs_rows", "constant_added", "plane_added", "threads"],
}

CASES = 12         # cases a property
THREADS_CASES = 3  # of 4 MiB and more, so these are few
MAX_SIZE = 256     # samples each way (the threads property's cases are larger)


def pytest_generate_tests(metafunc):
    if "method" in metafunc.fixturenames:
        chosen = metafunc.config.getoption("--method") or list(HOLDS)
        pairs = [(m, p) for m in chosen for p in HOLDS[m]]
        metafunc.parametrize("method,name", pairs, ids=[f"{m}-{p}" for m, p in pairs])


_done = {}  # results by (task, case, method): properties judged on the same runs share them


def result(task, key, exe, method, scratch):
    methods = quality.REFERENCES + ([method] if method not in quality.REFERENCES else [])
    if task != "metrics":
        methods = [method]
    if (task, key, method) not in _done:
        _done[(task, key, method)] = quality.do_task((task, key, [("new", exe)], methods, str(scratch), None))
    return _done[(task, key, method)]


def test_property_holds(method, name, exe, tmp_path_factory):
    prop = properties.BY_NAME[name]
    args = types.SimpleNamespace(seed=1, max_size=MAX_SIZE)
    keys = quality.property_keys(args, prop, kinds.kind_names(), THREADS_CASES if name == "threads" else CASES)
    scratch = tmp_path_factory.mktemp("quality")
    failed = []
    for key in keys:
        value, detail = quality.value_of(prop, result(prop.task, key, exe, method, scratch), "new", method)
        if not prop.holds(value):
            failed.append(f"{key}: {value} {prop.unit}{'; ' + detail if detail else ''} "
                          f"(tools/quality/quality.py --case {key} --methods {method})")
    assert not failed, f"{method} fails {name} ({prop.text}) on:\n" + "\n".join(failed)
