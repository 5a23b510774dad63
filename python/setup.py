"""Build hook of the ugv_plant package (the metadata is in pyproject.toml).

The release version has one source, project(VERSION) in the repository's top
CMakeLists.txt; the built package carries it in ugv_plant/_installation.py,
and the repository's LICENSE and NOTICE beside it.
"""

import pathlib
import re
import shutil

from setuptools import setup
from setuptools.command.build_py import build_py

HERE = pathlib.Path(__file__).resolve().parent


def release_version():
    cmake_lists = HERE.parent / "CMakeLists.txt"
    text = cmake_lists.read_text(encoding="utf-8")
    match = re.search(r"project\(\s*ugv-plant\s+VERSION\s+([0-9][0-9.]*)", text)
    if match is None:
        raise RuntimeError(f"no project(ugv-plant VERSION ...) in {cmake_lists}")
    return match.group(1)


VERSION = release_version()


class BuildWithInstallation(build_py):
    """Writes _installation.py into the built package (never into the sources)."""

    def run(self):
        super().run()
        target = pathlib.Path(self.build_lib) / "ugv_plant" / "_installation.py"
        target.write_text(
            '"""Written when the package was built by pip."""\n'
            f'VERSION = "{VERSION}"\n'
            "# The library is not part of this package: Model() searches for it.\n"
            "LIBRARY_DIR = None\n",
            encoding="utf-8")
        for name in ("LICENSE", "NOTICE"):
            shutil.copyfile(HERE.parent / name, target.parent / name)


setup(version=VERSION, cmdclass={"build_py": BuildWithInstallation})
