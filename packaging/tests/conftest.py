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


@pytest.fixture(scope="module")
def pip_venv(tmp_path_factory, source_dir):
    """The Python package installed with pip into a fresh virtual environment,
    as docs/install.md says, from a copy of the checkout's python/ (with the
    top CMakeLists.txt that holds the version, LICENSE and NOTICE), so that
    pip's build folders never land in the source tree."""
    import shutil
    work = tmp_path_factory.mktemp("pip")
    checkout = work / "checkout"
    shutil.copytree(source_dir / "python", checkout / "python",
                    ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info", "tests"))
    for name in ("CMakeLists.txt", "LICENSE", "NOTICE"):
        shutil.copy(source_dir / name, checkout / name)
    env = work / "env"
    run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", env])
    # --no-index: any dependency not already on the machine is an error, not a download.
    run([env / "bin/pip", "install", "--no-build-isolation", "--no-index", "--disable-pip-version-check",
         "./python"], cwd=checkout)
    return env


VENV_MODEL = """
import ugv_plant
print(ugv_plant.__file__)
with ugv_plant.Model() as model:
    model.reset()
    sensors, gps, display = model.run(1000, commands=[0.3, 0.3], terrain=0.0, data=[1.0])
    print(model.library_path)
    print(model.run_helper_path)
    print(display["time_s"][-1], display["position_north_m"][-1] > 0.5)
"""

CAMPAIGN = """\
[campaign]
name = "venv"
scenario = "{scenario}"
seed = 1
runs = 2

[[sweep]]
key = "duration"
values = [2.0]

[[vary]]
key = "initial.yaw"
uniform = [0.0, 90.0]
"""


def check_venv_over_installation(venv, bin_dir, library, examples, tmp_path):
    """Model() and a campaign from the venv, with only the installation's
    bin/ on PATH to tell where it is: both use the installation's library
    and ugv-run."""
    import hashlib
    import json
    env = {key: value for key, value in os.environ.items() if key not in ("PYTHONPATH", "UGV_PLANT_LIBRARY")}
    env["PATH"] = f"{bin_dir}{os.pathsep}{env.get('PATH', '/usr/bin:/bin')}"
    lines = run([venv / "bin/python", "-c", VENV_MODEL], env=env, cwd=tmp_path).stdout.splitlines()
    assert pathlib.Path(lines[0]).is_relative_to(venv)
    assert pathlib.Path(lines[1]).resolve() == library.resolve()
    assert pathlib.Path(lines[2]).parent == library.parent
    assert lines[3] == "1.0 True"

    campaign = tmp_path / "venv.toml"
    campaign.write_text(CAMPAIGN.format(scenario=examples / "square.toml"))
    out = tmp_path / "campaign"
    run([venv / "bin/python", "-m", "ugv_plant.campaign", campaign, "--out", out, "--workers", "1"],
        env=env, cwd=tmp_path)
    digest = lambda path: hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest()
    for result in sorted(out.glob("runs/*/result.json")):
        record = json.loads(result.read_text())
        assert record["status"] == "ok", record
        assert record["build"] == {"ugv_run": digest(bin_dir / "ugv-run"), "library": digest(library)}
    assert len(list(out.glob("runs/*/result.json"))) == 2
