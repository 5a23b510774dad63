"""Where the package finds the vehicle library and its own version.

An installation writes `_installation.py` beside this file: the release
version and, for the tree installed with the library (`cmake --install`, the
Debian package), the library folder relative to the package folder. A
package run from the repository (`python/` on the path) has no such file and
uses the release build in `build/` and the version in the top CMakeLists.txt.
"""

import os
import pathlib
import re
import shutil
import sys
import sysconfig

__all__ = ["find_library", "LIBRARY_NAMES", "package_version"]

_PACKAGE = pathlib.Path(__file__).resolve().parent
_REPOSITORY = _PACKAGE.parents[1]

try:
    from . import _installation
except ImportError:  # run from the repository
    _installation = None

# The file names to look for in each folder, preferred first: the tools'
# library (the model with the noise settings), then the host library; each
# as the SONAME file a host loads at run time, then the development symlink
# (Linux); the DLL (Windows).
if sys.platform == "win32":
    LIBRARY_NAMES = ("ugv_plant.dll",)
else:
    LIBRARY_NAMES = ("libugv_plant_tools.so.1", "libugv_plant_tools.so", "libugv_plant.so.1", "libugv_plant.so")


def package_version():
    """The release version: written at installation, else the repository's."""
    if _installation is not None:
        return _installation.VERSION
    try:
        text = (_REPOSITORY / "CMakeLists.txt").read_text(encoding="utf-8")
    except OSError:
        return "unknown"
    match = re.search(r"project\(\s*ugv-plant\s+VERSION\s+([0-9][0-9.]*)", text)
    return match.group(1) if match else "unknown"


def _tree_library_folders(prefix, multiarch):
    """The library folders of an installed tree: PREFIX/lib and its multiarch folder."""
    folders = []
    if multiarch:
        folders.append(prefix / "lib" / multiarch)
    folders.append(prefix / "lib")
    return folders


def _search_folders():
    folders = []
    if _installation is None:
        folders.append(_REPOSITORY / "build" / "lib")
    elif _installation.LIBRARY_DIR is not None:
        folders.append(_PACKAGE / _installation.LIBRARY_DIR)
    multiarch = sysconfig.get_config_var("MULTIARCH")
    # The tree of the ugv-run on PATH (PREFIX/bin/ugv-run, the library in
    # PREFIX/lib): a pip-installed package over an installed tree or the
    # Debian package uses the library that ugv-run uses.
    ugv_run = shutil.which("ugv-run")
    if ugv_run:
        folders += _tree_library_folders(pathlib.Path(ugv_run).resolve().parent.parent, multiarch)
    # The dynamic loader's own search path.
    for folder in os.environ.get("LD_LIBRARY_PATH", "").split(os.pathsep):
        if folder:
            folders.append(pathlib.Path(folder))
    # The usual installation folders (the Debian package, a default `cmake --install`).
    for prefix in (pathlib.Path(sys.prefix), pathlib.Path("/usr/local"), pathlib.Path("/usr")):
        folders += _tree_library_folders(prefix, multiarch)
    unique = []
    for folder in folders:
        if folder not in unique:
            unique.append(folder)
    return unique


def find_library():
    """The path of the vehicle library `Model()` loads when given none.

    In order: the environment variable UGV_PLANT_LIBRARY; the library installed
    with this package; the repository's release build; the library of the
    tree whose `ugv-run` is on PATH (PREFIX/lib beside PREFIX/bin); the folders
    of LD_LIBRARY_PATH; the usual installation folders (this Python's prefix,
    /usr/local, /usr, each with lib/ and its multiarch folder). Raises
    FileNotFoundError naming every place searched.
    """
    given = os.environ.get("UGV_PLANT_LIBRARY")
    if given:
        if not os.path.isfile(given):
            raise FileNotFoundError(f"UGV_PLANT_LIBRARY={given}: no such file")
        return pathlib.Path(given)
    searched = []
    for folder in _search_folders():
        for name in LIBRARY_NAMES:
            candidate = folder / name
            if candidate.is_file():
                return candidate.resolve()
            searched.append(str(candidate))
    raise FileNotFoundError("the ugv-plant library was not found; give its path to Model() or set "
                            "UGV_PLANT_LIBRARY. Searched: " + ", ".join(searched))
