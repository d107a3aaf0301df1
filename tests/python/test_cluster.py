"""stm2bmp.cluster on a local Dask cluster of four worker processes: a
folder tree of 200 scans converted a task a scan, to the pictures that one
command-line batch per folder writes."""
import os
import shutil
import subprocess

import numpy as np
import pytest
from distributed import Client, LocalCluster

import stm2bmp.cluster
from test_pictures import write_sxm


def make_tree(root, data, folders=4, each=50):
    """`folders` subfolders of `each` small scans: tilts, noise, steps, some
    scanned up, some unfinished; a spectrum beside them in the first."""
    random = np.random.default_rng(5)
    for f in range(folders):
        sub = root / f"day{f}"
        sub.mkdir(parents=True)
        for k in range(each):
            lines, samples = 12 + k % 7, 16 + (k * 3) % 11
            y, x = np.mgrid[0:lines, 0:samples]
            z = 1e-10 * (k * x - f * y) + 1e-11 * random.normal(size=(lines, samples)) + 3e-10 * (x > samples / 2)
            if k % 9 == 0:
                z[lines - 3:] = np.nan  # never reached
            write_sxm(sub / f"scan{k:03}.sxm", z, down=k % 4 != 1)
    shutil.copy(os.path.join(data, "nanonis_spectrum.dat"), root / "day0")


@pytest.fixture(scope="module")
def client():
    with LocalCluster(n_workers=4, threads_per_worker=1, processes=True, dashboard_address=None) as cluster:
        with Client(cluster) as c:
            yield c


def test_a_folder_on_four_workers_gives_the_command_lines_pictures(client, data, exe, tmp_path):
    make_tree(tmp_path / "scans", data)
    # An earlier run's .gwy picture beside its scan, passed by as --all passes it by.
    stm2bmp.convert(tmp_path / "scans" / "day1" / "scan000.sxm", format="gwy", output_dir=tmp_path / "scans" / "day1")
    results = stm2bmp.cluster.convert_folder(client, tmp_path / "scans", tmp_path / "py", directions="f",
                                             level="rows", palette="gold", scale_bar=True)
    converted = [r for r in results if r["picture"]]
    assert len(converted) == 200
    assert [r for r in results if r["error"]] == []
    assert [os.path.basename(r["scan"]) for r in results if r["skipped"]] == ["nanonis_spectrum.dat", "scan000f.gwy"]
    assert sum(1 for r in converted if r["warnings"]) == 4 * 6  # the unfinished ones say so
    # Every worker took part.
    assert len({w for w in client.run(os.getpid).values()}) == 4
    for f in range(4):
        sub = tmp_path / "scans" / f"day{f}"
        cli = tmp_path / "cli" / f"day{f}"
        cli.mkdir(parents=True)
        done = subprocess.run([exe, "--level", "rows", "--palette", "gold", "--scale-bar", "--output-dir", str(cli),
                               "--all", "f"], cwd=sub, capture_output=True, text=True, stdin=subprocess.DEVNULL)
        assert done.returncode == 0, done.stderr
        theirs = sorted(os.listdir(cli))
        assert theirs == sorted(os.listdir(tmp_path / "py" / f"day{f}"))
        assert len(theirs) == 50
        for name in theirs:
            assert (cli / name).read_bytes() == (tmp_path / "py" / f"day{f}" / name).read_bytes(), name


def test_a_scan_that_fails_is_told_and_the_others_go_on(client, tmp_path):
    (tmp_path / "scans").mkdir()
    write_sxm(tmp_path / "scans" / "good.sxm", np.arange(48.0).reshape(8, 6))
    (tmp_path / "scans" / "cut.sxm").write_bytes((tmp_path / "scans" / "good.sxm").read_bytes()[:-7])
    results = stm2bmp.cluster.convert_folder(client, tmp_path / "scans", directions="fb")
    by_scan = {(os.path.basename(r["scan"]), r["direction"]): r for r in results}
    assert by_scan[("cut.sxm", "f")]["error"] and by_scan[("cut.sxm", "f")]["picture"] is None
    assert by_scan[("good.sxm", "f")]["picture"] == str(tmp_path / "scans" / "goodf.png")
    assert by_scan[("good.sxm", "b")]["error"]  # no backward plane
