"""The Python package installed with pip into a fresh virtual environment,
from Debian's setuptools, without the network:

    /usr/bin/python3 -m venv --system-site-packages env
    env/bin/pip install --no-build-isolation ./python

The checkout is copied first (python/, the top CMakeLists.txt that holds
the version, LICENSE and NOTICE), so that pip's build folders never land in
the source tree. The venv over an installed tree (its bin/ on PATH) finds the
tree's library and ugv-run; over the Debian package, see
test_debian_package.py."""

import os
import pathlib

import pytest

from conftest import check_venv_over_installation, run, setting

SCRIPT = """
import sys, ugv_plant
print(ugv_plant.__version__)
print(ugv_plant.__file__)
with ugv_plant.Model(*sys.argv[1:]) as model:
    model.set_initial_state(position=(0.0, 0.0, 0.0), yaw=0.0)
    model.set_origin(40.1540302, 116.2593683, 50.0)
    model.reset()
    sensors, gps, display = model.run(3000, commands=[0.3, 0.3], terrain=0.0, data=[1.0])
    print(model.library_path)
    print(display["time_s"][-1], display["position_north_m"][-1] > 1.0, gps["fix_type"][-1])
"""


@pytest.fixture(scope="module")
def venv(pip_venv):
    return pip_venv


def run_in(venv, tmp_path, *args, library=None):
    env = {key: value for key, value in os.environ.items() if key not in ("PYTHONPATH", "UGV_PLANT_LIBRARY")}
    if library is not None:
        env["UGV_PLANT_LIBRARY"] = str(library)
    return run([venv / "bin/python", "-c", SCRIPT, *args], env=env, cwd=tmp_path).stdout.splitlines()


def test_installed_metadata(venv, version):
    shown = run([venv / "bin/pip", "show", "ugv-plant"]).stdout
    assert f"Version: {version}" in shown
    assert f"Location: {venv}" in shown
    assert "License: Apache-2.0" in shown
    files = run([venv / "bin/pip", "show", "--files", "ugv-plant"]).stdout.split()
    assert "ugv_plant/LICENSE" in files and "ugv_plant/NOTICE" in files


@pytest.mark.parametrize("given", ["path", "environment"])
def test_model_runs_from_the_venv(venv, tmp_path, version, given):
    library = pathlib.Path(setting("UGV_PLANT_LIBRARY_BUILT"))
    if given == "path":
        lines = run_in(venv, tmp_path, str(library))
    else:
        lines = run_in(venv, tmp_path, library=library)
    assert lines[0] == version
    assert pathlib.Path(lines[1]).is_relative_to(venv)
    assert pathlib.Path(lines[2]) == library
    assert lines[3] == "3.0 True 3"


def test_campaign_command_from_the_venv(venv, tmp_path):
    """The campaign subpackage is installed whole: its command line imports every module of it."""
    env = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    shown = run([venv / "bin/python", "-m", "ugv_plant.campaign", "--help"], env=env, cwd=tmp_path).stdout
    assert shown.startswith("usage: python3 -m ugv_plant.campaign") and "CAMPAIGN.toml" in shown
    located = run([venv / "bin/python", "-c", "import ugv_plant.campaign.worker as w; print(w.__file__)"],
                  env=env, cwd=tmp_path).stdout.strip()
    assert pathlib.Path(located).is_relative_to(venv)


def test_model_and_campaign_from_the_venv_use_the_installed_tree_on_path(venv, installed_tree, tmp_path):
    check_venv_over_installation(venv, installed_tree / "bin", installed_tree / "lib/libugv_plant_tools.so.1",
                                 installed_tree / "share/ugv-plant/examples", tmp_path)
