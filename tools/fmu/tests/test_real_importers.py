"""Both FMUs in two real FMI importers, fmusim and FMPy, taken from
FMI_IMPORTERS_DIR (bin/fmusim, fmpy-src/); skipped when it is not set.

fmusim validates the model description against the standard's schema before
it simulates; `fmpy validate` checks it the way FMPy does. Both then drive the
FMU with commands held from 0 s and changed at 10 s, and the outputs are
compared with the host library's records of the same run. The FMPy run is the
example of docs/fmu.md, taken from the page as it is."""

import csv
import os
import pathlib
import re
import subprocess

import numpy as np
import pytest

# CTest skips the file (exit status 77) when FMI_IMPORTERS_DIR is not set.
IMPORTERS = pathlib.Path(os.environ["FMI_IMPORTERS_DIR"])

ARCHIVES = {2: pathlib.Path(os.environ["UGV_FMU_ARCHIVE_FMI2"]),
            3: pathlib.Path(os.environ["UGV_FMU_ARCHIVE_FMI3"])}
DOCS = pathlib.Path(os.environ["UGV_FMU_DOCS"])
LIBRARY = os.environ["UGV_PLANT_LIBRARY"]

# The example's run: initial heading 0.5 rad, origin altitude 120 m, both
# pairs at 0.5 for 10 s, then 0.25 and -0.25 for 10 s.
START_VALUES = {"initial.yaw_rad": 0.5, "origin.altitude": 120.0}
PHASES = [(10000, [0.5, 0.5]), (10000, [0.25, -0.25])]
COMPARED = {"display.position_north": "position_north_m", "display.position_east": "position_east_m",
            "display.yaw": "yaw"}


def run(command, **kwargs):
    result = subprocess.run([str(c) for c in command], capture_output=True, text=True, timeout=300, **kwargs)
    assert result.returncode == 0, f"{command} exited {result.returncode}\n{result.stdout}\n{result.stderr}"
    return result


@pytest.fixture(scope="module")
def library_records():
    """The display record every 10 ms (after steps 10, 20, ...) from the host library."""
    import ugv_plant
    with ugv_plant.Model(LIBRARY) as model:
        model.set_initial_state(yaw=START_VALUES["initial.yaw_rad"])
        model.set_origin(40.1540302, 116.2593683, START_VALUES["origin.altitude"])
        model.reset()
        displays = [model.run(steps, commands=commands, terrain=0.0, data=[1.0])[2]
                    for steps, commands in PHASES]
    return np.concatenate(displays)[9::10]


def fmpy_environment():
    return {**os.environ, "PYTHONPATH": str(IMPORTERS / "fmpy-src")}


@pytest.mark.parametrize("version", [2, 3])
def test_fmpy_validates_the_model_description(version):
    result = run([IMPORTERS / "bin/fmpy", "validate", ARCHIVES[version]])
    assert "No problems found" in result.stdout


def documented_example():
    text = DOCS.read_text(encoding="utf-8")
    section = text[text.index("### FMPy (Python)"):]
    return re.search(r"```python\n(.*?)```", section, flags=re.S).group(1)


@pytest.mark.parametrize("version", [2, 3])
def test_documented_fmpy_example_holds_its_inputs_and_gives_the_library_records(
        version, tmp_path, library_records):
    example = documented_example()
    if version == 3:
        assert 'fmu = "build/fmu/ugv_plant.fmu"' in example
        example = example.replace('"build/fmu/ugv_plant.fmu"', '"build/fmu/ugv_plant-fmi3.fmu"')
    (tmp_path / "build").mkdir()
    (tmp_path / "build/fmu").symlink_to(ARCHIVES[version].parent)
    script = example + "\nnp.save('result.npy', result)\n"
    result = run(["/usr/bin/python3", "-c", script], cwd=tmp_path, env=fmpy_environment())
    output = result.stdout + result.stderr
    assert "Warning" not in output and "Error" not in output, output
    recorded = np.load(tmp_path / "result.npy")
    time, command = recorded["time"], recorded["command[1]"]
    # Held, not ramped: exactly 0.5 up to the change at 10 s, exactly 0.25 after it.
    assert np.array_equal(command, np.where(time <= 10.0 + 1e-9, 0.5, 0.25))
    # One row at 0 s (outputs 0 before the first step), then one every 10 ms.
    after_steps = recorded[1:]
    assert len(after_steps) == len(library_records) == 2000
    for output_name, field in COMPARED.items():
        assert np.array_equal(after_steps[output_name], library_records[field]), output_name
    assert set(after_steps["gps.fix_type"][100:]) == {3}


@pytest.mark.parametrize("version", [2, 3])
def test_fmusim_validates_and_runs_with_held_inputs(version, tmp_path, library_records):
    inputs = tmp_path / "inputs.csv"
    inputs.write_text("time,data[1],command[1],command[2]\n"
                      "0,1,0.5,0.5\n10,1,0.5,0.5\n10,1,0.25,-0.25\n20,1,0.25,-0.25\n")
    outputs = tmp_path / "outputs.csv"
    command = [IMPORTERS / "bin/fmusim", "--interface-type", "cs", "--stop-time", "20",
               "--output-interval", "0.01", "--input-file", inputs, "--output-file", outputs,
               "--log-level", "warning"]
    for name, value in START_VALUES.items():
        command += ["--start-value", name, str(value)]
    for name in COMPARED:
        command += ["--output-variable", name]
    result = run([*command, ARCHIVES[version]])
    assert result.stdout.strip() == "" and result.stderr.strip() == "", result.stdout + result.stderr
    with outputs.open() as stream:
        rows = list(csv.DictReader(stream))
    assert float(rows[0]["time"]) == 0.0 and float(rows[-1]["time"]) == 20.0
    after_steps = [row for row in rows if float(row["time"]) > 0.0]
    assert len(after_steps) == len(library_records)
    for output_name, field in COMPARED.items():
        written = np.array([float(row[output_name]) for row in after_steps])
        # fmusim writes 16 significant digits.
        np.testing.assert_allclose(written, library_records[field], rtol=2e-15, atol=1e-300,
                                   err_msg=output_name)
