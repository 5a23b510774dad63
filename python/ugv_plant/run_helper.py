"""The compiled loop of `Model.run`: the project's small library
`libugv_plant_run` (`ugv_plant_run.dll` on Windows) that runs n steps through
the entry points of an already loaded model library and writes the records
straight into the numpy arrays.

It is looked for beside the model library the `Model` loads (where the build
and the installation put it, `build/lib/` and the library directory), then,
for the package run from the repository, in the repository's build tree
(`build/lib/`). Without it `Model.run` steps through ctypes, with
byte-identical records.
"""

import ctypes
import os
import pathlib
import sys
import threading

__all__ = ["HELPER_FILE_NAME", "RunHelper", "find_helper", "load_helper"]

if sys.platform == "win32":
    HELPER_FILE_NAME = "ugv_plant_run.dll"
elif sys.platform == "darwin":
    HELPER_FILE_NAME = "libugv_plant_run.dylib"
else:
    HELPER_FILE_NAME = "libugv_plant_run.so"

# Layout of the entry-point table and the arguments, as the library reports it.
_HELPER_VERSION = 2

# The Model attributes of the entry points, in the order of ugv_plant.h's
# UgvPlantEntryPoints (the loop calls seven of them).
TABLE_ENTRY_POINTS = ("_create", "_init_pos_ang_state", "_init_gps_pos", "_get_init_inputs",
                      "_reinit", "_input_pwms", "_input_terrain", "_in_copter_data", "_step",
                      "_output_sensors", "_output_gps", "_out_model_3d_info", "_destroy")

try:
    from . import _installation  # written by an installation
    _BUILD_TREE = None
except ImportError:  # run from the repository
    _BUILD_TREE = pathlib.Path(__file__).resolve().parents[2] / "build" / "lib"


class _EntryPoints(ctypes.Structure):
    _fields_ = [(name.lstrip("_"), ctypes.c_void_p) for name in TABLE_ENTRY_POINTS]


def find_helper(library_path):
    """The helper's path beside `library_path`, else in the build tree, else None."""
    candidates = [pathlib.Path(os.path.abspath(library_path)).parent / HELPER_FILE_NAME]
    if _BUILD_TREE is not None:
        candidates.append(_BUILD_TREE / HELPER_FILE_NAME)
    for candidate in candidates:
        if candidate.is_file():
            return candidate
    return None


class RunHelper:
    """One loaded helper library; stateless, shared by every model."""

    def __init__(self, path):
        self.path = pathlib.Path(path)
        library = ctypes.CDLL(os.fspath(self.path))
        try:
            version = library.ugv_plant_run_version
            run = library.ugv_plant_run_steps
        except AttributeError:
            raise OSError(f"{self.path} is not the ugv-plant run helper") from None
        version.argtypes = ()
        version.restype = ctypes.c_int
        if version() != _HELPER_VERSION:
            raise OSError(f"{self.path}: run helper version {version()}, "
                          f"{_HELPER_VERSION} expected")
        run.argtypes = (ctypes.POINTER(_EntryPoints), ctypes.c_int64, ctypes.c_void_p,
                        ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,
                        ctypes.c_void_p)
        run.restype = None
        self._library = library
        self._run = run

    @staticmethod
    def entry_points(model):
        """The table of a model's resolved entry points (ctypes function objects)."""
        return _EntryPoints(*(ctypes.cast(getattr(model, name), ctypes.c_void_p).value
                              for name in TABLE_ENTRY_POINTS))

    def run(self, entry_points, steps, commands, terrain, data, sensors, gps, display):
        """Runs `steps` steps. `commands`, `terrain`, `data`: addresses of the
        per-step rows or None; the three record arrays are written in place."""
        self._run(ctypes.byref(entry_points), steps, commands, terrain, data,
                  sensors.ctypes.data, gps.ctypes.data, display.ctypes.data)


_loaded = {}
_lock = threading.Lock()


def load_helper(path):
    """The helper at `path`, loaded once per process."""
    key = os.path.realpath(path)
    with _lock:
        helper = _loaded.get(key)
        if helper is None:
            helper = _loaded[key] = RunHelper(key)
        return helper
