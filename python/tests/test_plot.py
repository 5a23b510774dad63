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


@pytest.fixture(scope="module")
def square_report(ugv_run, library_path, tmp_path_factory):
    """The report figure of the whole square example: starts, stops and turns,
    a heading across north, 6000 barometer samples."""
    examples = pathlib.Path(os.environ.get("UGV_EXAMPLES") or REPOSITORY / "examples")
    run_dir = tmp_path_factory.mktemp("square-full")
    subprocess.run([str(ugv_run), str(examples / "square.toml"), "--library", str(library_path),
                    "--out", str(run_dir), "--quiet", "--no-progress"], check=True, timeout=300)
    import matplotlib
    matplotlib.use("Agg")
    from matplotlib import pyplot as plt
    from ugv_plant import read_run
    from ugv_plant.plot import report_figure
    figure = report_figure(run_dir)
    figure.canvas.draw()
    yield figure, {axes.get_label(): axes for axes in figure.axes}, read_run(run_dir)
    plt.close(figure)


def lines_by_gid(axes):
    return {line.get_gid(): line for line in axes.get_lines() if line.get_gid()}


def test_no_legend_covers_a_trace(square_report):
    import numpy as np
    figure, axes_by_name, _ = square_report
    renderer = figure.canvas.get_renderer()
    assert len(axes_by_name) == 7
    for name, axes in axes_by_name.items():
        legend = axes.get_legend()
        assert legend is not None, name
        box = legend.get_window_extent(renderer)
        # Above the plotting area, and no drawn point inside it (points of a
        # clipped line outside the plotting area are not drawn).
        area = axes.get_window_extent(renderer)
        assert not box.overlaps(area), name
        for line in axes.get_lines():
            points = axes.transData.transform(line.get_xydata())
            points = points[np.isfinite(points).all(axis=1)]
            if line.get_clip_on():
                points = points[(points[:, 0] >= area.x0) & (points[:, 0] <= area.x1)
                                & (points[:, 1] >= area.y0) & (points[:, 1] <= area.y1)]
            inside = ((points[:, 0] > box.x0) & (points[:, 0] < box.x1)
                      & (points[:, 1] > box.y0) & (points[:, 1] < box.y1))
            assert not inside.any(), (name, line.get_gid() or line.get_label())


def test_courses_are_drawn_within_a_turn_and_beside_the_heading(square_report):
    import numpy as np
    _, axes_by_name, logs = square_report
    lines = lines_by_gid(axes_by_name["heading"])
    course = lines["gps-course"]
    time, angle = course.get_xdata(), course.get_ydata()
    assert angle.size > 1000 and ((angle >= 0.0) & (angle < 360.0)).all()
    # The copies in the margins are the same angles one turn lower and higher.
    copies = sorted((line.get_ydata() - angle for line in axes_by_name["heading"].get_lines()
                     if line.get_gid() == "gps-course:copy"), key=lambda shift: shift[0])
    assert len(copies) == 2 and np.allclose(copies[0], -360.0) and np.allclose(copies[1], 360.0)
    heading = lines["heading"].get_ydata()
    assert np.nanmin(heading) >= 0.0 and np.nanmax(heading) < 360.0
    # No course of "below 1 m/s" (0) among them: each is within 15 degrees of
    # the true heading, across the seam too (the run starts heading north).
    display = logs["display"]
    truth = np.interp(time, display["time_s"], np.unwrap(display["heading_deg"], period=360.0))
    assert (np.abs(np.mod(angle - truth + 180.0, 360.0) - 180.0) < 15.0).all()
    assert (angle > 350.0).any() and (angle < 10.0).any()
    assert axes_by_name["heading"].get_ylim()[0] <= 0.0 and axes_by_name["heading"].get_ylim()[1] >= 360.0


def test_accelerometer_scale_is_set_by_the_motion_with_the_spikes_still_shown(square_report):
    import numpy as np
    _, axes_by_name, logs = square_report
    axes = axes_by_name["accelerometer"]
    bottom, top = axes.get_ylim()
    sensors = logs["sensors"]
    names = ("accel_x_m_s2", "accel_y_m_s2", "accel_z_m_s2")
    values = np.concatenate([sensors[name] for name in names])
    # The start and stop spikes (about +-25 m/s2) lie beyond the scale; the
    # gravity on z and the steady motion inside it.
    assert values.max() > top + 10.0 and values.min() < bottom - 10.0
    assert bottom < -9.9 < top and top - bottom < 0.5 * (values.max() - values.min())
    lines = axes.get_lines()
    beyond = [line for line in lines if (line.get_gid() or "").endswith(":beyond")]
    marked = sum(line.get_xdata().size for line in beyond)
    assert marked == np.count_nonzero((values > top) | (values < bottom)) > 0
    for line in beyond:
        assert set(line.get_ydata()) <= {bottom, top} and not line.get_clip_on()


def test_barometer_noise_is_points_under_its_mean(square_report):
    import numpy as np
    _, axes_by_name, logs = square_report
    lines = lines_by_gid(axes_by_name["altitude"])
    raw, mean, truth = lines["pressure-altitude"], lines["pressure-altitude-mean"], lines["true-altitude"]
    assert raw.get_linestyle() == "None" and raw.get_marker() == "."
    assert mean.get_linestyle() == "-" and truth.get_linestyle() == "-"
    true_altitude = np.interp(mean.get_xdata(), truth.get_xdata(), truth.get_ydata())
    raw_error = np.std(raw.get_ydata() - true_altitude)
    mean_error = np.std(mean.get_ydata() - true_altitude)
    assert mean_error < 0.3 * raw_error
