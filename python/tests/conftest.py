"""Shared fixtures: where the built library and the helper programs are.

CTest passes the paths through the environment; run by hand from the
repository, the release build in build/ is used.
"""

import os
import pathlib

import pytest

REPOSITORY = pathlib.Path(__file__).resolve().parents[2]


def _path(variable, default):
    value = os.environ.get(variable)
    return pathlib.Path(value) if value else REPOSITORY / default


@pytest.fixture(scope="session")
def library_path():
    path = _path("UGV_PLANT_LIBRARY", "build/lib/libugv_plant.so")
    if not path.is_file():
        pytest.fail(f"the library is not built: {path} (set UGV_PLANT_LIBRARY)")
    return path


@pytest.fixture(scope="session")
def tools_library_path():
    path = _path("UGV_PLANT_TOOLS_LIBRARY", "build/lib/libugv_plant_tools.so")
    if not path.is_file():
        pytest.fail(f"the tools' library is not built: {path} (set UGV_PLANT_TOOLS_LIBRARY)")
    return path


@pytest.fixture(scope="session")
def header_path():
    return _path("UGV_PLANT_HEADER", "include/ugv_plant.h")


@pytest.fixture(scope="session")
def record_dump_host():
    path = _path("UGV_RECORD_DUMP_HOST", "build/bin/record_dump_host")
    if not path.is_file():
        pytest.fail(f"record_dump_host is not built: {path} (set UGV_RECORD_DUMP_HOST)")
    return path


@pytest.fixture(scope="session")
def ugv_run():
    """The reference host: the report and campaign tests need its runs."""
    path = _path("UGV_RUN", "build/bin/ugv-run")
    if not path.is_file():
        pytest.skip(f"ugv-run is not built: {path} (set UGV_RUN)")
    return path
