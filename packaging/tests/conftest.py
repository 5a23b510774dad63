"""Shared fixtures of the packaging tests: the build tree CTest passes in the
environment, and a tree installed from it with `cmake --install`."""

import os
import pathlib
import subprocess

import pytest

# The thirteen names the library exports, and nothing else.
ENTRY_POINTS = sorted([
    "?DllCreatModel@@YAXXZ", "DllInitPosAngState", "DllInitGpsPos", "DllGetInitInputs",
    "DllReInitModel", "DllInputPWMs", "DllInputTerrain", "DllInCopterData", "Dllstep",
    "DlloutputSensors", "DlloutputGPS", "DlloutModel3DInfo", "DllDestroyModel",
])
# The tools' library: the thirteen and the noise settings.
TOOLS_ENTRY_POINTS = sorted(ENTRY_POINTS + [
    "UgvToolsDeriveNoiseSeeds", "UgvToolsSetNoiseSeeds", "UgvToolsGetNoiseSeeds",
    "UgvToolsSetNoiseLevel", "UgvToolsGetNoiseLevel", "UgvToolsDefaultNoiseLevel",
])


def setting(name):
    value = os.environ.get(name)
    if not value:
        pytest.fail(f"{name} is not set (run through ctest)")
    return value


@pytest.fixture(scope="session")
def version():
    return setting("UGV_VERSION")


@pytest.fixture(scope="session")
def source_dir():
    return pathlib.Path(setting("UGV_SOURCE_DIR"))


@pytest.fixture(scope="session")
def build_dir():
    return pathlib.Path(setting("UGV_BUILD_DIR"))


def run(command, **kwargs):
    """Runs a command; on failure the assertion shows its output."""
    kwargs.setdefault("timeout", 300)
    result = subprocess.run([str(c) for c in command], capture_output=True, text=True, **kwargs)
    assert result.returncode == 0, (f"{' '.join(map(str, command))} exited {result.returncode}\n"
                                    f"{result.stdout}\n{result.stderr}")
    return result


def exported_symbols(library):
    """The defined dynamic symbols of an ELF shared library."""
    output = run(["nm", "-D", "--defined-only", library]).stdout
    return sorted(line.split()[-1] for line in output.splitlines() if line.strip())


def soname(library):
    output = run(["readelf", "-d", "-W", library]).stdout
    for line in output.splitlines():
        if "(SONAME)" in line:
            return line.split("[", 1)[1].rstrip("]")
    return None


def reference_host_output(steps=1000):
    """minimal_host's output with the library of the build tree."""
    return run([setting("UGV_MINIMAL_HOST"), setting("UGV_PLANT_LIBRARY_BUILT"), str(steps)]).stdout


def loaded_library(stderr):
    """The vehicle library the dynamic loader mapped, from LD_DEBUG=files output."""
    for line in stderr.splitlines():
        if "file=" in line and "libugv_plant" in line and "dynamically loaded by" in line:
            return pathlib.Path(line.split("file=", 1)[1].split()[0])
    return None


@pytest.fixture(scope="module")
def installed_tree(build_dir, tmp_path_factory):
    prefix = tmp_path_factory.mktemp("install") / "ugv-plant"
    run([setting("UGV_CMAKE"), "--install", build_dir, "--prefix", prefix])
    return prefix
