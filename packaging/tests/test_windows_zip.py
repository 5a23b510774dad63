"""The Windows zip from the cross build: its name, its contents, the export
and import tables of the DLL inside it, and (with Wine) the zip's record
player and DLL against the Linux build's records and the zip's ugv-run.exe
against the Linux ugv-run's logs."""

import csv
import io
import os
import pathlib
import re
import signal
import struct
import subprocess
import time
import zipfile
from xml.etree import ElementTree

import pytest

from conftest import ENTRY_POINTS, reference_host_output, run, setting

pytestmark = pytest.mark.skipif(not os.environ.get("UGV_WINDOWS_CROSS_DIR"),
                                reason="no Windows cross build (MinGW-w64 not found)")

ZIP_FILES = [
    "README.md",
    "LICENSE",
    "NOTICE",
    "CHANGELOG.md",
    "data/README.md",
    "docs/host-guide.md",
    "docs/windows.md",
    "include/ugv_plant.h",
    "bin/ugv_plant.dll",
    "bin/ugv_record_player.exe",
    "bin/ugv-run.exe",
    "lib/libugv_plant.dll.a",
    "lib/ugv_plant.def",
    "lib/cmake/ugv_plant/ugv_plantConfig.cmake",
    "fmu/ugv_plant.fmu",
    "fmu/ugv_plant-fmi3.fmu",
    "examples/c-host/minimal_host.c",
    "examples/c-host/CMakeLists.txt",
    "examples/record-player/record_player.cpp",
    "examples/record-player/scenarios.cpp",
    "examples/record-player/scenarios.h",
    "examples/record-player/record_file.h",
    "examples/scenarios/square.toml",
    "examples/scenarios/skid-turn.toml",
    "examples/scenarios/hill.toml",
    "examples/scenarios/terrain/hill.csv",
    "third-party/CLI11.copyright",
    "third-party/toml++.copyright",
    "third-party/nlohmann-json.copyright",
]


@pytest.fixture(scope="module")
def archive(tmp_path_factory, version):
    folder = tmp_path_factory.mktemp("zip")
    cross = setting("UGV_WINDOWS_CROSS_DIR")
    run([setting("UGV_CPACK"), "--config", f"{cross}/CPackConfig.cmake", "-B", folder])
    path = folder / f"ugv-plant-{version}-win64.zip"
    assert path.is_file(), sorted(p.name for p in folder.iterdir())
    return path


def test_contents_under_one_top_folder(archive, version):
    top = f"ugv-plant-{version}-win64/"
    with zipfile.ZipFile(archive) as zipped:
        names = [name for name in zipped.namelist() if not name.endswith("/")]
    assert all(name.startswith(top) for name in names)
    inside = {name[len(top):] for name in names}
    assert [name for name in ZIP_FILES if name not in inside] == []
    # Nothing of the Linux build, nothing of the tests or the libm audit;
    # scenarios only for ugv-run.exe.
    assert not [name for name in inside if name.endswith((".so", ".py"))
                or (name.endswith(".toml") and not name.startswith("examples/scenarios/"))
                or "libm_call" in name]


@pytest.mark.parametrize("table", ["exports", "imports"])
def test_dll_tables(archive, tmp_path, version, table):
    with zipfile.ZipFile(archive) as zipped:
        dll = zipped.extract(f"ugv-plant-{version}-win64/bin/ugv_plant.dll", tmp_path)
    run(["/usr/bin/python3", setting("UGV_CHECK_PE_TABLES"), setting("UGV_MINGW_OBJDUMP"), table, dll])


def test_ugv_run_needs_no_runtime_of_its_own(archive, tmp_path, version):
    # The GCC, C++ and thread runtimes are linked in: only DLLs every
    # Windows has.
    with zipfile.ZipFile(archive) as zipped:
        program = zipped.extract(f"ugv-plant-{version}-win64/bin/ugv-run.exe", tmp_path)
    dump = run([setting("UGV_MINGW_OBJDUMP"), "-p", program]).stdout
    assert sorted(re.findall(r"DLL Name: (\S+)", dump)) == ["KERNEL32.dll", "SHELL32.dll", "msvcrt.dll"]


@pytest.mark.skipif(not os.environ.get("UGV_WINE"), reason="Wine not installed")
def test_zipped_player_and_dll_give_the_linux_records(archive, tmp_path, version):
    top = f"ugv-plant-{version}-win64/bin/"
    with zipfile.ZipFile(archive) as zipped:
        dll = zipped.extract(top + "ugv_plant.dll", tmp_path)
        player = zipped.extract(top + "ugv_record_player.exe", tmp_path)
    run([setting("UGV_COMPARE_UNDER_WINE"), setting("UGV_WINE"), setting("UGV_RECORD_PLAYER"),
         setting("UGV_PLANT_LIBRARY_BUILT"), player, dll, setting("UGV_RECORD_COMPARE"), "skid-turn",
         tmp_path / "compare"])


def zipped_text(archive, version, name):
    with zipfile.ZipFile(archive) as zipped:
        return zipped.read(f"ugv-plant-{version}-win64/{name}").decode("utf-8")


def test_readme_is_for_windows_and_names_every_top_folder(archive, version, source_dir):
    readme = zipped_text(archive, version, "README.md")
    assert readme == (source_dir / "packaging/windows/README.md").read_text(encoding="utf-8")
    # Nothing of the Linux build: no scripts, no build tree, no .so.
    assert not re.search(r"scripts/|build/|build-|\.so\b|apt ", readme)
    top = f"ugv-plant-{version}-win64/"
    with zipfile.ZipFile(archive) as zipped:
        tops = {name[len(top):].split("/")[0] for name in zipped.namelist() if name != top}
    tops.discard("README.md")
    assert [name for name in sorted(tops) if f"`{name}" not in readme and f"`{name}\\" not in readme] == []
    assert "ugv-run" in readme and "Not in this folder" in readme


def test_fmus_carry_the_windows_binaries_the_description_and_the_licence(archive, version):
    with zipfile.ZipFile(archive) as zipped:
        for name, platform in (("ugv_plant.fmu", "win64"), ("ugv_plant-fmi3.fmu", "x86_64-windows")):
            with zipfile.ZipFile(io.BytesIO(zipped.read(f"ugv-plant-{version}-win64/fmu/{name}"))) as fmu:
                entries = set(fmu.namelist())
                assert entries == {"modelDescription.xml", f"binaries/{platform}/ugv_plant.dll",
                                   "documentation/licenses/LICENSE.txt", "documentation/licenses/NOTICE.txt"}
                description = ElementTree.fromstring(fmu.read("modelDescription.xml"))
                assert description.get("version") == version
                assert description.get("license").startswith("Apache-2.0")
                assert fmu.read("documentation/licenses/LICENSE.txt") == zipped.read(
                    f"ugv-plant-{version}-win64/LICENSE")


def mingw_tool(name):
    objdump = setting("UGV_MINGW_OBJDUMP")
    return objdump[: -len("objdump")] + name


# minimal_host's output, with the entry points linked through an import
# library made from the zip's .def file instead of resolved by name.
LINKED_HOST = r"""
#include <stdio.h>
#include "ugv_plant.h"
/* The decorated name, quoted for the assembler. */
void DllCreatModel(void) __asm__("\"?DllCreatModel@@YAXXZ\"");
void DllReInitModel(void); void DllInputPWMs(const double *); void DllInputTerrain(double);
void DllInCopterData(const double *); void Dllstep(void); void DlloutputSensors(SensorRecord *);
void DlloutputGPS(GpsRecord *); void DlloutModel3DInfo(DisplayRecord *);
int main(void) {
    const long steps = 1000;
    double commands[UGV_PWM_INPUT_COUNT] = {0.3, 0.3};
    double data[UGV_COPTER_DATA_COUNT] = {1.0};
    SensorRecord sensors; GpsRecord gps; DisplayRecord display;
    DllCreatModel();
    DllReInitModel();
    printf("%8s %10s %10s %10s %9s %9s %12s %12s\n", "time_s", "north_m", "east_m", "down_m",
           "accel_x", "accel_z", "lat_e7", "lon_e7");
    for (long k = 1; k <= steps; ++k) {
        DllInputPWMs(commands); DllInputTerrain(0.0); DllInCopterData(data); Dllstep();
        DlloutputSensors(&sensors); DlloutputGPS(&gps); DlloutModel3DInfo(&display);
        if (k % (steps / 10) == 0)
            printf("%8.3f %10.4f %10.4f %10.4f %9.4f %9.4f %12d %12d\n", display.time_s,
                   display.position_north_m, display.position_east_m, display.position_down_m,
                   sensors.accel_x, sensors.accel_z, gps.latitude_e7, gps.longitude_e7);
    }
    return 0;
}
"""


def test_def_file_names_the_dll_exports_and_makes_a_working_import_library(archive, tmp_path, version):
    top = f"ugv-plant-{version}-win64/"
    with zipfile.ZipFile(archive) as zipped:
        zipped.extractall(tmp_path)
    tree = tmp_path / top
    definition = (tree / "lib/ugv_plant.def").read_text()
    assert re.search(r"^LIBRARY ugv_plant\.dll$", definition, flags=re.M)
    names = definition.split("EXPORTS", 1)[1].split()
    assert sorted(names) == ENTRY_POINTS
    # The same file through MinGW's dlltool (what lib /def: does for MSVC):
    # a host linked against it imports the thirteen names from ugv_plant.dll.
    import_library = tmp_path / "ugv_plant.lib"
    run([mingw_tool("dlltool"), "--input-def", tree / "lib/ugv_plant.def", "--output-lib", import_library])
    source = tmp_path / "linked_host.c"
    source.write_text(LINKED_HOST)
    host = tree / "bin/linked_host.exe"
    run([mingw_tool("gcc"), "-O2", f"-I{tree / 'include'}", source, import_library, "-o", host])
    imports = run([setting("UGV_MINGW_OBJDUMP"), "-p", host]).stdout
    section = imports.split("DLL Name: ugv_plant.dll", 1)[1].split("DLL Name:", 1)[0]
    assert "?DllCreatModel@@YAXXZ" in section and "Dllstep" in section
    if os.environ.get("UGV_WINE"):
        env = {**os.environ, "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="}
        output = run([setting("UGV_WINE"), host], env=env, cwd=tree / "bin").stdout.replace("\r\n", "\n")
        assert output == reference_host_output(1000)


# ---- ugv-run.exe under Wine -----------------------------------------------------

# Columns ugv-run computes with the C runtime's mathematical functions, whose
# last bit differs between glibc and MinGW-w64 (docs/windows.md): the
# horizontal speed and the GPS error (hypot), and the waypoint driver's
# commands (sin, cos, atan2, hypot). Every other column, all of sensors.csv
# and the scenario copy must be the same bytes.
HYPOT_COLUMNS = {"display.csv": ["ground_speed_m_s"], "gps.csv": ["horizontal_error_m"]}
DRIVER_COLUMNS = {"inputs.csv": ["command_0", "command_1"]}


def ordered_bits(value):
    """The double as an integer whose difference counts units in the last place."""
    bits = struct.unpack("<q", struct.pack("<d", value))[0]
    return bits if bits >= 0 else -(bits & 0x7FFFFFFFFFFFFFFF)


def compare_logs(linux, windows, libm_columns):
    """Differences of two run folders' logs: (file, row, column, Linux, Windows)."""
    differences = []
    for name in ("display.csv", "sensors.csv", "gps.csv", "inputs.csv", "scenario.toml"):
        linux_text = (linux / name).read_bytes()
        windows_text = (windows / name).read_bytes()
        if linux_text == windows_text:
            continue
        if name not in libm_columns:
            differences.append((name, None, None, len(linux_text), len(windows_text)))
            continue
        linux_rows = list(csv.reader(io.StringIO(linux_text.decode())))
        windows_rows = list(csv.reader(io.StringIO(windows_text.decode())))
        assert linux_rows[0] == windows_rows[0] and len(linux_rows) == len(windows_rows), name
        header = linux_rows[0]
        for row, (a, b) in enumerate(zip(linux_rows[1:], windows_rows[1:]), start=1):
            for column, x, y in zip(header, a, b):
                if x == y:
                    continue
                if column in HYPOT_COLUMNS.get(name, []) and column in libm_columns[name]:
                    if abs(ordered_bits(float(x)) - ordered_bits(float(y))) <= 1:
                        continue
                elif column in libm_columns[name] and abs(float(x) - float(y)) <= 1e-14:
                    continue  # commands in [-1, 1]: measured at most 6e-17 apart
                differences.append((name, row, column, x, y))
    return differences


def to_windows(path):
    """Wine maps the Unix root to drive Z:."""
    return "Z:" + str(pathlib.Path(path).resolve()).replace("/", "\\")


def wine(*arguments, cwd):
    env = {**os.environ, "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="}
    result = subprocess.run([setting("UGV_WINE"), *map(str, arguments)], capture_output=True, text=True,
                            env=env, cwd=cwd, timeout=300)
    result.stdout = result.stdout.replace("\r\n", "\n")
    result.stderr = result.stderr.replace("\r\n", "\n")
    return result


@pytest.fixture(scope="module")
def unzipped(archive, version, tmp_path_factory):
    folder = tmp_path_factory.mktemp("unzipped")
    with zipfile.ZipFile(archive) as zipped:
        zipped.extractall(folder)
    return folder / f"ugv-plant-{version}-win64"


def linux_run(scenario, out, *options):
    run([setting("UGV_RUN"), scenario, "--out", out, "--library", setting("UGV_PLANT_LIBRARY_BUILT"),
         "--no-mcap", "-q", *options])


@pytest.mark.skipif(not os.environ.get("UGV_WINE"), reason="Wine not installed")
@pytest.mark.parametrize("scenario, libm_columns", [
    ("skid-turn", HYPOT_COLUMNS),                     # a timeline: the commands are the file's
    ("square", {**HYPOT_COLUMNS, **DRIVER_COLUMNS}),  # the waypoint driver
])
def test_zipped_ugv_run_writes_the_linux_logs(unzipped, source_dir, tmp_path, scenario, libm_columns):
    program = unzipped / "bin/ugv-run.exe"
    # The zip's scenario and its default library, ugv_plant.dll beside the program.
    result = wine(program, to_windows(unzipped / f"examples/scenarios/{scenario}.toml"),
                  "--out", to_windows(tmp_path / "windows"), cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(f"scenario     {scenario} (")
    linux_run(source_dir / f"examples/{scenario}.toml", tmp_path / "linux")
    assert sorted(p.name for p in (tmp_path / "windows").iterdir()) == sorted(
        p.name for p in (tmp_path / "linux").iterdir())
    assert compare_logs(tmp_path / "linux", tmp_path / "windows", libm_columns) == []


@pytest.mark.skipif(not os.environ.get("UGV_WINE"), reason="Wine not installed")
def test_zipped_ugv_run_runs_a_batch_in_two_processes(unzipped, source_dir, tmp_path):
    scenarios = unzipped / "examples/scenarios"
    result = wine(unzipped / "bin/ugv-run.exe", to_windows(scenarios / "skid-turn.toml"),
                  to_windows(scenarios / "drop.toml"), "--jobs", "2", "--out", to_windows(tmp_path / "batch"),
                  cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    # The combined summary of the Linux batch: a line per scenario, then the total.
    lines = result.stdout.splitlines()
    assert lines[0].split() == ["scenario", "status", "simulated", "s", "distance", "m", "steps/s", "logs"]
    assert [line.split()[:3] for line in lines[1:3]] == [["skid-turn", "ok", "7.000"], ["drop", "ok", "5.000"]]
    assert lines[3].startswith("batch        2 scenarios, 2 at a time: 12.000 s simulated")
    for name in ("skid-turn", "drop"):
        linux_run(source_dir / f"examples/{name}.toml", tmp_path / "linux" / name)
        assert compare_logs(tmp_path / "linux" / name, tmp_path / "batch" / name, HYPOT_COLUMNS) == []


@pytest.mark.skipif(not os.environ.get("UGV_WINE"), reason="Wine not installed")
def test_zipped_ugv_run_refuses_bad_input_and_what_it_lacks(unzipped, tmp_path):
    program = unzipped / "bin/ugv-run.exe"
    square = to_windows(unzipped / "examples/scenarios/square.toml")
    bad = tmp_path / "bad.toml"
    bad.write_text('name = "bad"\nduration = -1.0\n')
    result = wine(program, "--check", to_windows(bad), square, cwd=tmp_path)
    assert result.returncode == 2
    assert result.stdout == f"{square}: ok\n"
    assert result.stderr == f"ugv-run: {to_windows(bad)}:2: duration: must be a positive finite number of seconds\n"
    for option in (["--view"], ["--replay", "runs"], ["--mavlink-listen", "4560"], ["--ardupilot"],
                   ["--autopilot", "px4"], ["--foxglove", "8765"], ["--mcap"], ["--junit", "report.xml"]):
        result = wine(program, square, *option, "--out", "out", cwd=tmp_path)
        assert (result.returncode, result.stderr) == (2, f"ugv-run: {option[0]}: not in this build\n"), option
    assert not (tmp_path / "out").exists()


def wine_process(*arguments, cwd):
    env = {**os.environ, "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="}
    return subprocess.Popen([setting("UGV_WINE"), *map(str, arguments)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env, cwd=cwd)


def wait_for_staging(folder, names, timeout=60):
    """Until every run named has its staging folder: its steps have begun."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        entries = [p.name for p in folder.iterdir()] if folder.is_dir() else []
        if all(any(e.startswith(f".{name}.partial-") for e in entries) for name in names):
            time.sleep(0.5)
            return
        time.sleep(0.1)
    pytest.fail(f"no staging folders of {names} in {folder}")


def processes_with(text):
    """The processes whose command line holds `text` (Wine shows the Windows one)."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        try:
            if entry.name.isdigit() and text in (entry / "cmdline").read_bytes().decode(errors="replace"):
                found.append(int(entry.name))
        except OSError:
            pass
    return found


@pytest.mark.skipif(not os.environ.get("UGV_WINE"), reason="Wine not installed")
def test_zipped_ugv_run_stops_on_ctrl_c_and_keeps_the_logs(unzipped, tmp_path):
    # Wine turns SIGINT into the console's Ctrl-C event.
    square = unzipped / "examples/scenarios/square.toml"
    process = wine_process(unzipped / "bin/ugv-run.exe", to_windows(square), "--realtime",
                           "--out", to_windows(tmp_path / "run"), cwd=tmp_path)
    try:
        wait_for_staging(tmp_path, ["run"])
        process.send_signal(signal.SIGINT)
        stdout, stderr = process.communicate(timeout=60)
    finally:
        process.kill()
    assert process.returncode == 130, stderr
    assert re.search(r"ugv-run: interrupted by SIGINT at t = [0-9.]+ s; logs of the [0-9]+ steps run kept", stderr)
    assert "interrupted  at t = " in stdout
    rows = {len((tmp_path / f"run/{name}").read_text().splitlines()) for name in
            ("display.csv", "sensors.csv", "gps.csv", "inputs.csv")}
    assert len(rows) == 1 and rows.pop() > 1
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".")] == []


@pytest.mark.skipif(not os.environ.get("UGV_WINE"), reason="Wine not installed")
def test_zipped_ugv_run_batch_stops_on_ctrl_c(unzipped, tmp_path):
    # Ctrl-C in a console reaches every process of it: here SIGINT to the
    # batch and to each of its running scenarios (3000 s each, some seconds).
    scenarios = unzipped / "examples/scenarios"
    out = tmp_path / "batch"
    process = wine_process(unzipped / "bin/ugv-run.exe", *(to_windows(scenarios / f"{name}.toml")
                                                           for name in ("square", "hill", "skid-turn")),
                           "--jobs", "2", "--duration", "3000", "--every", "1000", "--out", to_windows(out),
                           cwd=tmp_path)
    try:
        wait_for_staging(out, ["square", "hill"])
        children = processes_with("--batch-child")
        children = [pid for pid in children if pid in processes_with(to_windows(out))]
        assert len(children) == 2
        for pid in [process.pid, *children]:
            os.kill(pid, signal.SIGINT)
        stdout, stderr = process.communicate(timeout=60)
    finally:
        process.kill()
    assert process.returncode == 130, stderr
    statuses = {line.split()[0]: line.split()[1] for line in stdout.splitlines()[1:4]}
    assert statuses == {"square": "interrupted", "hill": "interrupted", "skid-turn": "interrupted"}
    assert "skid-turn.toml: not started: interrupted by SIGINT" in stderr
    assert sorted(p.name for p in out.iterdir()) == ["hill", "square"]
    assert (out / "square/display.csv").is_file() and (out / "hill/inputs.csv").is_file()


@pytest.mark.skipif(not os.environ.get("UGV_WINE"), reason="Wine not installed")
def test_zipped_ugv_run_replaces_a_run_folder_and_keeps_the_users_files(unzipped, tmp_path):
    # Windows has no atomic swap of two folders: the old one is moved aside,
    # the new one moved in, the user's files copied over.
    program = unzipped / "bin/ugv-run.exe"
    scenario = to_windows(unzipped / "examples/scenarios/skid-turn.toml")
    out = tmp_path / "run"
    assert wine(program, scenario, "--out", to_windows(out), "-q", cwd=tmp_path).returncode == 0
    (out / "notes.txt").write_text("mine\n")
    (out / "plots").mkdir()
    (out / "plots/turn.svg").write_text("<svg/>\n")
    result = wine(program, scenario, "--duration", "2", "--out", to_windows(out), "-q", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert len((out / "display.csv").read_text().splitlines()) == 1 + 200
    assert (out / "notes.txt").read_text() == "mine\n" and (out / "plots/turn.svg").read_text() == "<svg/>\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["run"]
