"""The Debian package: its name, control fields and contents, and the package
installed with dpkg into a scratch root, run from the installed paths.

The package is installed into a scratch dpkg root, not into this machine, even
when the tests run as root: other builds and test runs on the machine must not
see a system-wide ugv-plant (ugv-run and the Python package would fall back to
it), and the real dpkg database may be locked by apt. dpkg unpacks, records and
configures the package in the scratch root exactly as on a machine; only the
dependencies are checked against this machine's database instead."""

import os
import pathlib
import re
import subprocess

import pytest

from conftest import (ENTRY_POINTS, TOOLS_ENTRY_POINTS, check_venv_over_installation, exported_symbols,
                      loaded_library, run, setting)

PACKAGE_FILES = [
    "usr/bin/ugv-run",
    "usr/include/ugv_plant.h",
    "usr/include/ugv_plant_tools.h",
    "usr/lib/cmake/ugv_plant/ugv_plantConfig.cmake",
    "usr/lib/pkgconfig/ugv-plant.pc",
    "usr/lib/pkgconfig/ugv-plant-tools.pc",
    "usr/lib/libugv_plant_run.so",
    "usr/lib/python3/dist-packages/ugv_plant/__init__.py",
    "usr/lib/python3/dist-packages/ugv_plant/_installation.py",
    "usr/lib/python3/dist-packages/ugv_plant/campaign/__main__.py",
    "usr/lib/python3/dist-packages/ugv_plant/campaign/worker.py",
    "usr/share/ugv-plant/examples/square.toml",
    "usr/share/ugv-plant/examples/c-host/minimal_host.c",
    "usr/share/doc/ugv-plant/README.md",
    "usr/share/doc/ugv-plant/CHANGELOG.md",
    "usr/share/doc/ugv-plant/copyright",
    "usr/share/doc/ugv-plant/LICENSE",
    "usr/share/doc/ugv-plant/NOTICE",
    "usr/share/doc/ugv-plant/data/README.md",
    "usr/share/doc/ugv-plant/third-party/three.js.LICENSE",
    "usr/share/doc/ugv-plant/third-party/uPlot.LICENSE",
    "usr/share/doc/ugv-plant/third-party/CLI11.copyright",
    "usr/share/doc/ugv-plant/third-party/nlohmann-json.copyright",
]


@pytest.fixture(scope="module")
def package(build_dir, tmp_path_factory, version):
    folder = tmp_path_factory.mktemp("deb")
    run([setting("UGV_CPACK"), "-G", "DEB", "--config", build_dir / "CPackConfig.cmake", "-B", folder])
    architecture = run(["dpkg", "--print-architecture"]).stdout.strip()
    deb = folder / f"ugv-plant_{version}_{architecture}.deb"
    assert deb.is_file(), sorted(p.name for p in folder.iterdir())
    return deb


def control_field(deb, name):
    return run(["dpkg-deb", "--field", deb, name]).stdout.strip()


def test_control_fields(package, version):
    assert control_field(package, "Package") == "ugv-plant"
    assert control_field(package, "Version") == version
    assert control_field(package, "Architecture") == run(["dpkg", "--print-architecture"]).stdout.strip()
    assert control_field(package, "Maintainer")
    assert control_field(package, "Description").startswith("Skid-steer ground vehicle")
    assert control_field(package, "Recommends") == "python3-matplotlib"
    assert control_field(package, "Suggests") == "python3-distributed, python3-tomli-w"


def test_dependencies_come_from_the_binaries_and_hold_on_this_machine(package):
    depends = [entry.strip() for entry in control_field(package, "Depends").split(",")]
    names = [entry.split()[0] for entry in depends]
    # dpkg-shlibdeps: the C and C++ runtimes of the library and of ugv-run.
    assert {"libc6", "libstdc++6", "python3", "python3-numpy"} <= set(names)
    assert all("(>=" in entry for entry in depends if entry.startswith(("libc6", "libstdc++6")))
    for entry in depends:
        match = re.fullmatch(r"(\S+)(?: \((\S+) (\S+)\))?", entry)
        assert match, entry
        name, relation, required = match.groups()
        installed = subprocess.run(["dpkg-query", "-W", "-f=${Version}", name],
                                   capture_output=True, text=True).stdout
        assert installed, f"{name} is not installed here"
        if relation:
            assert subprocess.run(["dpkg", "--compare-versions", installed, relation.replace(">=", "ge"),
                                   required]).returncode == 0, f"{name} {installed} is not {relation} {required}"


def test_contents_and_shared_library_control_files(package, version, tmp_path):
    listing = run(["dpkg-deb", "--contents", package]).stdout
    paths = {line.split()[5].removeprefix("./") for line in listing.splitlines()}
    missing = [name for name in PACKAGE_FILES if name not in paths]
    assert missing == []
    assert not [p for p in paths if "__pycache__" in p or p.endswith(".pyc")]
    # Symlinks as a host and the linker expect them.
    major = version.split(".")[0]
    for name in ("libugv_plant", "libugv_plant_tools"):
        assert f"usr/lib/{name}.so.{version}" in paths
        assert f"usr/lib/{name}.so.{major} -> {name}.so.{version}" in listing
        assert f"usr/lib/{name}.so -> {name}.so.{major}" in listing
    control = tmp_path / "control"
    run(["dpkg-deb", "--control", package, control])
    assert (control / "shlibs").read_text().splitlines() == [
        f"libugv_plant {major} ugv-plant (>= {version})", f"libugv_plant_tools {major} ugv-plant (>= {version})"]
    assert (control / "triggers").read_text().strip() == "activate-noawait ldconfig"


@pytest.fixture(scope="module")
def scratch_root(package, tmp_path_factory):
    root = tmp_path_factory.mktemp("root")
    admin = root / "var/lib/dpkg"
    for folder in ("info", "updates", "triggers"):
        (admin / folder).mkdir(parents=True)
    for name in ("status", "available"):
        (admin / name).touch()
    run(["dpkg", f"--root={root}", "--force-not-root", "--force-depends", "--force-script-chrootless",
         "--log=/dev/null", "-i", package])
    return root


def test_dpkg_records_the_installed_package(scratch_root, version):
    status = run(["dpkg", f"--root={scratch_root}", "--status", "ugv-plant"]).stdout
    assert "Status: install ok installed" in status
    assert f"Version: {version}" in status
    library = scratch_root / f"usr/lib/libugv_plant.so.{version}"
    assert exported_symbols(library) == ENTRY_POINTS
    assert exported_symbols(scratch_root / f"usr/lib/libugv_plant_tools.so.{version}") == TOOLS_ENTRY_POINTS


def test_installed_ugv_run_runs_the_square_example(scratch_root, tmp_path, version):
    ugv_run = scratch_root / "usr/bin/ugv-run"
    out = tmp_path / "square"
    result = run([ugv_run, scratch_root / "usr/share/ugv-plant/examples/square.toml", "--out", out],
                 env={**os.environ, "LD_DEBUG": "files"}, cwd=tmp_path)
    assert loaded_library(result.stderr) == scratch_root / "usr/lib/libugv_plant_tools.so.1"
    assert "square" in result.stdout
    rows = (out / "display.csv").read_text().splitlines()
    assert len(rows) == 6001  # 60 s, one row every 10 steps
    columns = rows[0].split(",")
    last = dict(zip(columns, rows[-1].split(",")))
    # The square ends back at its start.
    assert abs(float(last["position_north_m"])) < 0.1 and abs(float(last["position_east_m"])) < 0.1


def test_installed_python_package_finds_the_installed_library(scratch_root, tmp_path, version):
    env = {key: value for key, value in os.environ.items() if key != "UGV_PLANT_LIBRARY"}
    env["PYTHONPATH"] = str(scratch_root / "usr/lib/python3/dist-packages")
    script = ("import ugv_plant\n"
              "print(ugv_plant.__version__, ugv_plant.find_library())\n"
              "with ugv_plant.Model() as model:\n"
              "    model.reset()\n"
              "    sensors, gps, display = model.run(1000, commands=[0.3, 0.3], terrain=0.0, data=[1.0])\n"
              "    print(display['time_s'][-1], display['position_north_m'][-1] > 0.5)\n"
              "    print(model.run_helper_path)\n")
    lines = run(["/usr/bin/python3", "-c", script], env=env, cwd=tmp_path).stdout.splitlines()
    assert lines[0] == f"{version} {scratch_root / f'usr/lib/libugv_plant_tools.so.{version}'}"
    assert lines[1] == "1.0 True"
    assert lines[2] == str(scratch_root / "usr/lib/libugv_plant_run.so")


def test_model_and_campaign_from_a_venv_use_the_installed_package_on_path(scratch_root, pip_venv, tmp_path):
    # The package's /usr/bin stands for the system's: only PATH tells where it is.
    check_venv_over_installation(pip_venv, scratch_root / "usr/bin", scratch_root / "usr/lib/libugv_plant_tools.so.1",
                                 scratch_root / "usr/share/ugv-plant/examples", tmp_path)


def test_install_page_names_the_dependencies_and_where_the_package_is_made(package, source_dir, version):
    page = (source_dir / "docs/install.md").read_text(encoding="utf-8")
    names = [entry.split()[0] for entry in control_field(package, "Depends").split(",")]
    assert [name for name in names if f"`{name}`" not in page] == []
    # The package preset writes into dist/, where the install lines look for it.
    import json
    presets = json.loads((source_dir / "CMakePresets.json").read_text())
    deb = next(p for p in presets["packagePresets"] if p["name"] == "deb")
    assert deb["packageDirectory"] == "${sourceDir}/dist"
    for text in (page, (source_dir / "README.md").read_text(encoding="utf-8")):
        assert f"sudo apt install ./dist/ugv-plant_{version}_amd64.deb" in text
