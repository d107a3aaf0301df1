"""A folder tree of scans converted on many machines with Dask's distributed
scheduler: one task a scan and direction, each stm2bmp.convert() on a
worker, which writes the picture itself.

    from distributed import Client
    import stm2bmp.cluster
    client = Client("scheduler-host:8786")          # or Client(LocalCluster(...))
    results = stm2bmp.cluster.convert_folder(client, "/archive/2024", "/pictures/2024", level="terraces")
    failed = [r for r in results if r["error"]]

Every worker must see the folders at the same paths (a shared file
system). Each picture is the one that `stm2bmp --all f` writes in the
scan's own folder, byte for byte: a task converts the scan from its folder,
by its name, as that batch does. The pictures of a subfolder go to the same
subfolder of the output folder.
"""

import os
import threading

import stm2bmp

__all__ = ["find_scans", "convert_folder", "convert_one"]


def find_scans(folder):
    """The files under `folder` whose names end as scan files do, sorted."""
    endings = tuple(stm2bmp.scan_endings())
    found = []
    for top, folders, files in os.walk(folder):
        folders.sort()
        found += [os.path.join(top, f) for f in sorted(files) if f.lower().endswith(endings)]
    return found


# A task works in its scan's folder: one at a time in a process.
_in_folder = threading.Lock()


def convert_one(path, direction, output_dir, options):
    """One task: the scan `path` converted in `direction` into `output_dir`
    with stm2bmp.convert()'s `options`. Returns a dict: scan, direction,
    picture (None if none was written), warnings, skipped (why a file that
    holds no scan was passed by, as --all passes it by) and error (why the
    conversion failed); it never raises for a scan that cannot be converted."""
    result = {"scan": path, "direction": direction, "picture": None, "warnings": [], "skipped": None, "error": None}
    folder, name = os.path.split(os.path.abspath(path))
    output_dir = os.path.abspath(output_dir)
    with _in_folder:
        here = os.getcwd()
        os.chdir(folder)
        try:
            skipped = stm2bmp._core.passed_by(name)
            if skipped is not None:
                result["skipped"] = skipped
                return result
            done = stm2bmp.convert(name, direction=direction, output_dir=output_dir, **options)
            result["picture"] = done["picture"]
            result["warnings"] = done["warnings"]
        except (ValueError, OSError) as e:
            result["error"] = str(e)
        finally:
            os.chdir(here)
    return result


def convert_folder(client, folder, output_dir=None, directions="f", **options):
    """Converts every scan under `folder` on the workers of the Dask
    `client`, a task for each scan and direction ("f", "b" or "fb"), and
    returns their results (convert_one's dicts) in the order of
    find_scans(). The pictures go beside each scan, or into the same
    subfolder of `output_dir`, made where missing. `options`: those of
    stm2bmp.convert() (level, greys, palette, format, channel, scale_bar,
    colour_bar)."""
    folder = os.path.abspath(folder)
    futures = []
    for path in find_scans(folder):
        sub = os.path.dirname(path)
        out = sub if output_dir is None else os.path.join(os.path.abspath(output_dir), os.path.relpath(sub, folder))
        os.makedirs(out, exist_ok=True)
        for direction in directions:
            futures.append(client.submit(convert_one, path, direction, out, options, pure=False,
                                         key=f"stm2bmp-{direction}-{path}"))
    return client.gather(futures)
