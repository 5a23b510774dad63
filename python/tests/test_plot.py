"""The report command on a short run of the reference host."""

import os
import pathlib
import struct
import subprocess
import sys

import pytest

from conftest import REPOSITORY

PYTHON_DIR = pathlib.Path(__file__).resolve().parents[1]


def plot_command(*arguments):
    environment = dict(os.environ, PYTHONPATH=str(PYTHON_DIR), MPLBACKEND="Agg")
    return subprocess.run([sys.executable, "-m", "ugv_plant.plot", *map(str, arguments)],
                          env=environment, capture_output=True, text=True, timeout=300)


@pytest.fixture(scope="module")
def short_run(ugv_run, library_path, tmp_path_factory):
    examples = pathlib.Path(os.environ.get("UGV_EXAMPLES") or REPOSITORY / "examples")
    run_dir = tmp_path_factory.mktemp("square")
    subprocess.run([str(ugv_run), str(examples / "square.toml"), "--library", str(library_path),
                    "--out", str(run_dir), "--duration", "3", "--quiet", "--no-progress"],
                   check=True, timeout=300)
    return run_dir


def test_report_is_a_png_of_the_run(short_run, tmp_path):
    output = tmp_path / "report.png"
    result = plot_command(short_run, "-o", output)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == str(output)
    data = output.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    width, height = struct.unpack(">II", data[16:24])
    assert (width, height) == (1400, 1700)
    # Drawn traces, not empty axes: plenty of pixels in the first two line colours.
    import matplotlib
    matplotlib.use("Agg")
    from matplotlib import image
    pixels = (image.imread(output)[:, :, :3] * 255).round()
    for colour in ((31, 119, 180), (255, 127, 14)):  # tab:blue, tab:orange
        assert (pixels == colour).all(axis=2).sum() > 2000, colour


def test_report_defaults_to_the_run_folder(short_run):
    result = plot_command(short_run)
    assert result.returncode == 0, result.stderr
    assert (short_run / "report.png").stat().st_size > 0


def test_missing_log_is_reported(short_run, tmp_path):
    for name in ("display.csv", "sensors.csv"):
        (tmp_path / name).write_bytes((short_run / name).read_bytes())
    result = plot_command(tmp_path)
    assert result.returncode == 2
    assert "gps.csv" in result.stderr and "Traceback" not in result.stderr


def test_read_run_gives_each_log_as_a_typed_structured_array(short_run, tmp_path):
    import numpy as np
    from ugv_plant import RunLogError, read_run
    logs = read_run(short_run)
    assert sorted(logs) == ["display", "gps", "inputs", "sensors"]
    for name, log in logs.items():
        lines = (short_run / f"{name}.csv").read_text().splitlines()
        assert list(log.dtype.names) == lines[0].split(",")
        assert log.shape == (len(lines) - 1,)
        # Every value as the text reads: integers stay integers, floats round-trip.
        last = lines[-1].split(",")
        for field, text in zip(log.dtype.names, last):
            value = log[field][-1]
            expected = int(text) if log.dtype[field] == np.int64 else float(text)
            assert value == expected or (np.isnan(value) and np.isnan(expected)), (name, field)
    assert logs["gps"].dtype["fix_type"] == np.int64 and logs["gps"].dtype["north_m"] == np.float64

    (tmp_path / "display.csv").write_text("step,time_s\n1,0.001\n2,x\n")
    with pytest.raises(RunLogError, match="display.csv"):
        read_run(tmp_path, ("display",))
