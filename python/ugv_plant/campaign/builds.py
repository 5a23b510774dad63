"""Which build ran each run: the SHA-256 of the ugv-run program, of the
library file and of the autopilot program a mission flew with, taken on the
worker, and the check that a campaign's runs all came from one build.

The digests are taken on the workers, so this module goes to them by value
with the worker module: it needs only Python's standard library.
"""

import hashlib
import os
import stat

_DIGESTS = {}  # (path, device, inode, size, mtime) -> SHA-256 of the file, for the life of the worker


def file_digest(path):
    """SHA-256 of a regular file in hex, or None when it cannot be read.

    Opened without blocking and checked after opening, so that a FIFO or a
    device in its place cannot hang or flood the worker; read in blocks."""
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        status = os.fstat(descriptor)
        if not stat.S_ISREG(status.st_mode):
            return None
        key = (os.path.realpath(path), status.st_dev, status.st_ino, status.st_size, status.st_mtime_ns)
        if key not in _DIGESTS:
            digest = hashlib.sha256()
            for block in iter(lambda: os.read(descriptor, 1 << 20), b""):
                digest.update(block)
            _DIGESTS[key] = digest.hexdigest()
        return _DIGESTS[key]
    except OSError:
        return None
    finally:
        os.close(descriptor)


def run_build(ugv_run, library, autopilot=None):
    """The build a run came from: the digests of the program, of the library
    it loaded and of the autopilot program it started (None: none)."""
    build = {"ugv_run": file_digest(ugv_run), "library": file_digest(library)}
    if autopilot is not None:
        build["autopilot"] = file_digest(autopilot)
    return build


def mixed_builds(runs, records):
    """A message when the finished runs came from more than one build, else None.

    A table is reproducible only from one build; workers with other copies of
    ugv-run or of the library (or a resumed campaign on a rebuilt tree) would
    mix their outcomes in it silently."""
    builds = {}
    for run in runs:
        record = records[run.name]
        build = record.get("build")
        if record["status"] != "failed" and isinstance(build, dict):
            key = (build.get("ugv_run"), build.get("library"), build.get("autopilot"))
            builds.setdefault(key, []).append((run.name, record.get("host")))
    if len(builds) < 2:
        return None
    parts = []
    for (program, library, autopilot), members in builds.items():
        names = ", ".join(name for name, _ in members[:3]) + (", ..." if len(members) > 3 else "")
        hosts = ", ".join(sorted({str(host) for _, host in members}))
        parts.append(f"{len(members)} runs ({names}) on {hosts} with ugv-run {str(program)[:12]} and library "
                     f"{str(library)[:12]}" + (f" and autopilot {str(autopilot)[:12]}" if autopilot else ""))
    return (f"the runs come from {len(builds)} different builds (SHA-256 of ugv-run, of the library and of "
            "the autopilot): "
            + "; ".join(parts) + ". Install the same build on every worker and run the campaign again")
