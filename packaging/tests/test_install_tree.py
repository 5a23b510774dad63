"""`cmake --install build --prefix DIR`: a self-contained tree that works where
it is moved to, built against through find_package and pkg-config."""

import hashlib
import json
import os
import pathlib
import shutil
import sysconfig

import pytest

from conftest import (ENTRY_POINTS, TOOLS_ENTRY_POINTS, exported_symbols, loaded_library,
                      reference_host_output, run, setting, soname)

INSTALLED_FILES = [
    "include/ugv_plant.h",
    "include/ugv_plant_tools.h",
    "bin/ugv-run",
    "lib/cmake/ugv_plant/ugv_plantConfig.cmake",
    "lib/cmake/ugv_plant/ugv_plantConfigVersion.cmake",
    "lib/cmake/ugv_plant/ugv_plantTargets.cmake",
    "lib/pkgconfig/ugv-plant.pc",
    "lib/pkgconfig/ugv-plant-tools.pc",
    "lib/libugv_plant_run.so",
    "lib/python3/dist-packages/ugv_plant/__init__.py",
    "lib/python3/dist-packages/ugv_plant/model.py",
    "lib/python3/dist-packages/ugv_plant/run_helper.py",
    "lib/python3/dist-packages/ugv_plant/_installation.py",
    "lib/python3/dist-packages/ugv_plant/campaign/__main__.py",
    "lib/python3/dist-packages/ugv_plant/campaign/worker.py",
    "share/ugv-plant/examples/square.toml",
    "share/ugv-plant/examples/terrain/hill.csv",
    "share/ugv-plant/examples/c-host/minimal_host.c",
    "share/ugv-plant/examples/c-host/noise_host.c",
    "share/ugv-plant/examples/c-host/CMakeLists.txt",
    "share/ugv-plant/fmu/ugv_plant.fmu",
    "share/ugv-plant/fmu/ugv_plant-fmi3.fmu",
    "share/doc/ugv-plant/README.md",
    "share/doc/ugv-plant/CHANGELOG.md",
    "share/doc/ugv-plant/LICENSE",
    "share/doc/ugv-plant/NOTICE",
    "share/doc/ugv-plant/copyright",
    "share/doc/ugv-plant/docs/host-guide.md",
    "share/doc/ugv-plant/data/README.md",
    "share/doc/ugv-plant/third-party/three.js.LICENSE",
    "share/doc/ugv-plant/third-party/uPlot.LICENSE",
    "share/doc/ugv-plant/third-party/CLI11.copyright",
    "share/doc/ugv-plant/third-party/nlohmann-json.copyright",
]


@pytest.mark.parametrize("name, entry_points, built", [
    ("libugv_plant", ENTRY_POINTS, "UGV_PLANT_LIBRARY_BUILT"),
    ("libugv_plant_tools", TOOLS_ENTRY_POINTS, "UGV_PLANT_TOOLS_LIBRARY_BUILT"),
])
def test_library_file_names_soname_and_exports(installed_tree, version, name, entry_points, built):
    lib = installed_tree / "lib"
    major = version.split(".")[0]
    real = lib / f"{name}.so.{version}"
    assert real.is_file() and not real.is_symlink()
    assert os.readlink(lib / f"{name}.so.{major}") == real.name
    assert os.readlink(lib / f"{name}.so") == f"{name}.so.{major}"
    assert soname(real) == f"{name}.so.{major}"
    # The decorated name is renamed after linking: the installed file must be
    # the renamed one, byte for byte the build's.
    assert exported_symbols(real) == entry_points
    assert real.read_bytes() == pathlib.Path(setting(built)).read_bytes()


def test_tree_is_complete_and_names_no_build_or_source_path(installed_tree, build_dir, source_dir):
    missing = [name for name in INSTALLED_FILES if not (installed_tree / name).is_file()]
    assert missing == []
    assert not list(installed_tree.rglob("__pycache__"))
    for path in installed_tree.rglob("*"):
        if path.is_file() and not path.is_symlink() and path.read_bytes()[:4] != b"\x7fELF":
            text = path.read_bytes()
            for forbidden in (build_dir, source_dir):
                assert str(forbidden).encode() not in text, f"{path} names {forbidden}"


def relocated(tree, destination, library_folder):
    """A copy of the tree elsewhere, its libraries moved to library_folder."""
    shutil.copytree(tree, destination, symlinks=True)
    if library_folder != "lib":
        (destination / library_folder).mkdir(parents=True)
        for pattern in ("libugv_plant.so*", "libugv_plant_tools.so*"):
            for library in (destination / "lib").glob(pattern):
                library.rename(destination / library_folder / library.name)
    return destination


@pytest.mark.parametrize("library_folder", ["lib", f"lib/{sysconfig.get_config_var('MULTIARCH')}"])
def test_ugv_run_finds_the_library_of_its_tree(installed_tree, tmp_path, version, library_folder):
    tree = relocated(installed_tree, tmp_path / "moved", library_folder)
    ugv_run = tree / "bin" / "ugv-run"
    assert run([ugv_run, "--version"]).stdout.strip() == f"ugv-run {version}"
    out = tmp_path / "square"
    result = run([ugv_run, tree / "share/ugv-plant/examples/square.toml", "--duration", "2",
                  "--out", out], env={**os.environ, "LD_DEBUG": "files"}, cwd=tmp_path)
    library = loaded_library(result.stderr)
    assert library is not None and library.parent == tree / library_folder
    assert library.name == f"libugv_plant_tools.so.{version.split('.')[0]}"  # the tools' library first
    assert (out / "display.csv").read_text().count("\n") == 201  # header + 200 rows


def test_host_built_through_find_package(installed_tree, tmp_path, version):
    config = (installed_tree / "lib/cmake/ugv_plant/ugv_plantConfig.cmake").read_text()
    assert 'set(ugv_plant_LICENSE "Apache-2.0")' in config
    source = installed_tree / "share/ugv-plant/examples/c-host"
    build = tmp_path / "host"
    configured = run([setting("UGV_CMAKE"), "-S", source, "-B", build,
                      f"-DCMAKE_PREFIX_PATH={installed_tree}",
                      f"-DCMAKE_C_COMPILER={setting('UGV_C_COMPILER')}"])
    library = installed_tree / "lib" / f"libugv_plant.so.{version}"
    assert f"ugv_plant {version}: {library}" in configured.stdout
    run([setting("UGV_CMAKE"), "--build", build])
    output = run([build / "minimal_host", installed_tree / "lib/libugv_plant.so.1", "1000"]).stdout
    assert output == reference_host_output(1000)
    # Without a path it loads the SONAME, which a run-time installation has
    # without the development symlink libugv_plant.so.
    runtime = tmp_path / "runtime-lib"
    runtime.mkdir()
    shutil.copy(installed_tree / "lib/libugv_plant.so.1", runtime / "libugv_plant.so.1")
    output = run([build / "minimal_host"], env={**os.environ, "LD_LIBRARY_PATH": str(runtime)}).stdout
    assert output == reference_host_output(1000)
    # The tools' library through its own target: run seed 0 is the compiled-in noise.
    output = run([build / "noise_host", installed_tree / "lib/libugv_plant_tools.so.1", "0.4", "0", "7"]).stdout
    lines = output.splitlines()
    assert lines[0].startswith("run seed 0: channel seeds 564565, 6846798, ...;")
    assert lines[1].startswith("run seed 7: ") and lines[1].split("error")[1] != lines[0].split("error")[1]


def test_host_built_through_pkg_config(installed_tree, tmp_path, version, source_dir):
    env = {**os.environ, "PKG_CONFIG_PATH": str(installed_tree / "lib/pkgconfig")}
    assert run(["pkg-config", "--modversion", "ugv-plant"], env=env).stdout.strip() == version
    libdir = run(["pkg-config", "--variable=libdir", "ugv-plant"], env=env).stdout.strip()
    assert pathlib.Path(libdir).resolve() == installed_tree / "lib"
    flags = run(["pkg-config", "--cflags", "--libs", "ugv-plant"], env=env).stdout.split()
    host = tmp_path / "minimal_host"
    run([setting("UGV_C_COMPILER"), source_dir / "examples/c-host/minimal_host.c", *flags, "-ldl",
         f"-Wl,-rpath,{libdir}", "-o", host])
    output = run([host, pathlib.Path(libdir) / "libugv_plant.so.1", "1000"]).stdout
    assert output == reference_host_output(1000)
    assert run(["pkg-config", "--modversion", "ugv-plant-tools"], env=env).stdout.strip() == version
    flags = run(["pkg-config", "--cflags", "--libs", "ugv-plant-tools"], env=env).stdout.split()
    assert "-lugv_plant_tools" in flags
    host = tmp_path / "noise_host"
    run([setting("UGV_C_COMPILER"), source_dir / "examples/c-host/noise_host.c", *flags, "-ldl", "-lm",
         f"-Wl,-rpath,{libdir}", "-o", host])
    assert run([host, pathlib.Path(libdir) / "libugv_plant_tools.so.1", "0.4", "3"]).stdout.startswith("run seed 3:")


PYTHON_RUN = """
import hashlib, sys, ugv_plant
def digest(model):
    with model:
        model.set_origin(47.397742, 8.545594, 488.0)
        model.reset()
        records = model.run(2000, commands=[0.4, 0.2], terrain=0.0, data=[1.0])
        return hashlib.sha256(b"".join(r.tobytes() for r in records)).hexdigest()
print(ugv_plant.__version__)
print(ugv_plant.__file__)
print(ugv_plant.find_library())
with ugv_plant.Model() as model:
    print(model.run_helper_path)
print(digest(ugv_plant.Model()) == digest(ugv_plant.Model(sys.argv[1])))
"""


def test_python_package_of_the_tree_loads_its_library(installed_tree, tmp_path, version):
    env = {key: value for key, value in os.environ.items() if key != "UGV_PLANT_LIBRARY"}
    env["PYTHONPATH"] = str(installed_tree / "lib/python3/dist-packages")
    lines = run(["/usr/bin/python3", "-c", PYTHON_RUN, setting("UGV_PLANT_LIBRARY_BUILT")],
                env=env, cwd=tmp_path).stdout.splitlines()
    assert lines[0] == version
    assert pathlib.Path(lines[1]).is_relative_to(installed_tree)
    assert pathlib.Path(lines[2]) == installed_tree / "lib" / f"libugv_plant_tools.so.{version}"
    # Model.run's compiled loop, installed beside the library.
    assert pathlib.Path(lines[3]) == installed_tree / "lib" / "libugv_plant_run.so"
    assert lines[4] == "True"


CAMPAIGN = """\
[campaign]
name = "installed"
scenario = "{scenario}"
runs = 2

[[sweep]]
key = "duration"
values = [1.0]
"""


def test_campaign_of_the_tree_runs_the_ugv_run_of_the_tree(installed_tree, tmp_path):
    """python3 -m ugv_plant.campaign from the tree, without --ugv-run: the
    subpackage is there whole, and it runs the tree's ugv-run and library."""
    scenario = installed_tree / "share/ugv-plant/examples/square.toml"
    (tmp_path / "campaign.toml").write_text(CAMPAIGN.format(scenario=scenario))
    env = {key: value for key, value in os.environ.items() if key != "UGV_PLANT_LIBRARY"}
    env["PYTHONPATH"] = str(installed_tree / "lib/python3/dist-packages")
    result = run(["/usr/bin/python3", "-m", "ugv_plant.campaign", "campaign.toml", "--workers", "1",
                  "--out", "out"], env=env, cwd=tmp_path)
    assert "campaign installed: 2 runs, 0 failed" in result.stdout
    record = json.loads((tmp_path / "out/runs/0001/result.json").read_text())
    assert record["status"] == "ok"
    assert record["build"]["ugv_run"] == hashlib.sha256((installed_tree / "bin/ugv-run").read_bytes()).hexdigest()
    assert pathlib.Path(record["summary"]["library"]) == installed_tree / "lib/libugv_plant_tools.so.1"


def test_install_page_names_only_folders_of_the_tree(installed_tree, source_dir):
    import re
    page = (source_dir / "docs/install.md").read_text(encoding="utf-8")
    folders = set(re.findall(r"share/ugv-plant/([\w.-]+)/", page))
    assert folders and [name for name in folders if not (installed_tree / "share/ugv-plant" / name).is_dir()] == []
