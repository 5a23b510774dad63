"""The campaign's pictures, checked as properties of the matplotlib figures
they are drawn from: which pictures and panels there are, that they fit a
screen, that no label runs into another and that no axis writes its numbers
as an offset.

The results are made up here (no run is needed): a campaign of two sweeps,
one with long labels, a draw, and two keys of one value; some figures vary,
some are the same in every run, one varies by micrometres about 0.1131 m.
"""

import itertools
import math
import warnings

import pytest
from matplotlib.backends.backend_agg import FigureCanvasAgg

from ugv_plant.campaign import report
from ugv_plant.campaign.campaign_file import load_campaign

CAMPAIGN = """\
[campaign]
name = "pictures"
scenario = "base.toml"
runs = 6

[[sweep]]
key = "driver.speed"
values = [1.5, 2.5]

[[sweep]]
key = "driver.max_steering"
values = [0.6]

[[sweep]]
key = "driver.waypoints"
values = [[[20.0, 0.0]], [[10.0, 30.0], [30.0, 10.0], [0.0, 0.0]]]

[[vary]]
key = "origin.latitude"
uniform = [-60.0, 60.0]

[[vary]]
key = "duration"
choice = [30.0]
"""

VARYING = ["distance driven (m)", "final north (m)", "final east (m)", "final heading (deg)",
           "mean GPS horizontal error (m)", "max GPS horizontal error (m)", "mean GPS vertical error (m)",
           "wall clock of the run (s)"]


def summary(index):
    return {"simulated_s": 30.0, "final_down_m": 0.0, "final_speed_m_s": 1e-27 * index,  # the same in every run
            "distance_m": 10.0 + index, "final_north_m": 0.5 * index, "final_east_m": -1.0 * index,
            "final_heading_deg": 270.0 + index, "mean_gps_horizontal_error_m": 0.0877 + 1e-4 * index,
            "max_gps_horizontal_error_m": 0.16 + 1e-3 * index,
            "mean_gps_vertical_error_m": 0.1131 + 1e-5 * (index % 3),  # an axis that invites an offset
            "wall_s": 0.1 + 0.01 * index}


def record(run, failed):
    if failed:
        return {"run": run.name, "status": "failed", "error": f"ugv-run was killed by signal {9 + run.index % 2}",
                "summary": None}
    return {"run": run.name, "status": "ok", "error": "", "summary": summary(run.index)}


@pytest.fixture
def results(tmp_path):
    """The campaign and its runs; records(failed) gives results where the runs for which failed(index) fail."""
    file = tmp_path / "pictures.toml"
    file.write_text(CAMPAIGN)
    campaign = load_campaign(file)
    runs = list(campaign.runs())
    return campaign, runs, lambda failed: {run.name: record(run, failed(run.index)) for run in runs}


def pages_of(campaign, runs, records):
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # e.g. a legend without entries
        pages = report.report_pages(campaign, runs, records)
        for _, figure in pages:
            FigureCanvasAgg(figure).draw()
    return dict(pages)


def boxes_overlap(a, b, slack=1.0):
    return a.x0 + slack < b.x1 and b.x0 + slack < a.x1 and a.y0 + slack < b.y1 and b.y0 + slack < a.y1


def check_readable(name, figure):
    """Fits a screen; no offset on any axis; no label over another; every label inside the picture."""
    width, height = figure.get_size_inches() * figure.dpi
    assert width <= 1920 and height <= 1080, name
    renderer = figure.canvas.get_renderer()
    whole = figure.bbox
    panels = [axes.get_tightbbox(renderer) for axes in figure.axes]
    texts = [text for text in (figure._suptitle, figure._supxlabel) if text is not None and text.get_text()]
    texts += [legend for legend in figure.legends]
    for box in panels + [text.get_window_extent(renderer) for text in texts]:
        assert whole.x0 <= box.x0 and box.x1 <= whole.x1 and whole.y0 <= box.y0 and box.y1 <= whole.y1, name
    for (i, a), (j, b) in itertools.combinations(enumerate(panels), 2):
        assert not boxes_overlap(a, b), f"{name}: panels {i} and {j} overlap"
    for text in texts:
        for i, box in enumerate(panels):
            assert not boxes_overlap(text.get_window_extent(renderer), box), f"{name}: {text} over panel {i}"
    for axes in figure.axes:
        for axis in (axes.xaxis, axes.yaxis):
            assert axis.get_offset_text().get_text() == "", (name, axes.get_title())
            labels = [label for label in axis.get_ticklabels() if label.get_visible() and label.get_text()]
            assert len({label.get_text() for label in labels}) == len(labels), (name, axes.get_title())
            for a, b in itertools.combinations(labels, 2):
                assert not boxes_overlap(a.get_window_extent(renderer), b.get_window_extent(renderer)), \
                    (name, axes.get_title(), a.get_text(), b.get_text())


def test_a_picture_per_varied_key_with_a_panel_per_varying_figure(results):
    campaign, runs, records = results
    pages = pages_of(campaign, runs, records(lambda index: False))
    # No picture for the keys of one value, none for the figures that do not vary.
    assert list(pages) == ["report.png", "report-driver.speed.png", "report-driver.waypoints.png",
                           "report-origin.latitude.png"]
    for name, figure in pages.items():
        check_readable(name, figure)
        if name != "report.png":
            assert sorted(axes.get_title() for axes in figure.axes) == sorted(VARYING), name
    # The vertical error, spread over 20 micrometres, reads in full at every tick.
    vertical = next(axes for axes in pages["report-driver.speed.png"].axes
                    if axes.get_title() == "mean GPS vertical error (m)")
    ticks = [label.get_text() for label in vertical.yaxis.get_ticklabels() if label.get_text()]
    assert len(ticks) >= 3 and all(abs(float(text) - 0.1131) < 1e-4 for text in ticks), ticks
    # Long category labels are numbered under the axis.
    waypoints = pages["report-driver.waypoints.png"]
    assert waypoints._supxlabel.get_text() == ("driver.waypoints (m): 1 = [[20.0,0.0]], "
                                               "2 = [[10.0,30.0],[30.0,10.0],[0.0,0.0]]")
    assert [label.get_text() for label in waypoints.axes[0].get_xticklabels()] == ["1", "2"]
    # What is not drawn is said in words on the overview.
    words = " ".join(text.get_text() for axes in pages["report.png"].axes for text in axes.texts)
    words = " ".join(words.split())
    for fragment in ("driver.max_steering = 0.6", "duration = 30.0", "simulated time 30 s", "final down 0 m",
                     "final speed 0 m/s", "drawn in report-driver.waypoints.png"):
        assert fragment in words


def world_map(overview):
    """The overview's map of the origins: cartopy's projection where
    python3-cartopy is installed, else plain longitude and latitude axes."""
    maps = [axes for axes in overview.axes if hasattr(axes, "projection")]
    if report._cartopy() is not None:
        assert len(maps) == 1 and maps[0].projection.__class__.__name__ == "Robinson"
        assert maps[0].get_title().endswith("by origin")
        return maps[0]
    world = next(axes for axes in overview.axes if axes.get_xlim() == (-180.0, 180.0))
    assert world.get_ylim() == (-90.0, 90.0)
    return world


def test_failed_runs_on_the_world_map_of_origins(results):
    campaign, runs, records = results
    pages = pages_of(campaign, runs, records(lambda index: index % 4 == 1))
    overview = pages["report.png"]
    check_readable("report.png", overview)
    assert "24 runs, 6 failed" in overview._suptitle.get_text()
    world = world_map(overview)
    drawn = {line.get_label(): len(line.get_xdata()) for line in world.get_lines() if line.get_label()[0] != "_"}
    assert drawn == {"ok (18)": 18, "failed (6)": 6}
    latitudes = sorted(run.values["origin.latitude"] for run in runs if run.index % 4 == 1)
    failed_line = next(line for line in world.get_lines() if line.get_label() == "failed (6)")
    assert sorted(failed_line.get_ydata()) == latitudes
    # The base scenario gives no longitude: ugv-run's default.
    assert set(failed_line.get_xdata()) == {report.DEFAULT_ORIGIN["longitude"]}
    for name, figure in pages.items():
        if name != "report.png":
            check_readable(name, figure)
            assert "(6 failed runs not drawn)" in figure._suptitle.get_text()


def test_all_runs_failed_is_one_picture_that_says_so(results, tmp_path):
    campaign, runs, records = results
    folder = tmp_path / "out"
    folder.mkdir()
    first = report.write_report(folder / "report.png", campaign, runs, records(lambda index: False))
    assert len(first) == 4
    pages = pages_of(campaign, runs, records(lambda index: True))
    assert list(pages) == ["report.png"]
    overview = pages["report.png"]
    check_readable("report.png", overview)
    assert overview._suptitle.get_text() == "campaign pictures: all 24 runs failed"
    # The words and the map of where the runs were: no empty panel.
    assert len(overview.axes) == 2
    words = " ".join(text.get_text() for axes in overview.axes for text in axes.texts)
    assert "12 runs (0000, 0002, 0004, 0006, 0008, ...): ugv-run was killed by signal 9" in words
    assert all(axes.get_lines() or axes.texts for axes in overview.axes)
    # Written over the earlier report: the pictures of the keys are gone.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        written = report.write_report(folder / "report.png", campaign, runs, records(lambda index: True))
    assert written == [folder / "report.png"]
    assert sorted(path.name for path in folder.iterdir()) == ["report.png"]
    assert (folder / "report.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def judged_record(run):
    """A run judged by its checks: the path deviation grows with the run
    index and fails above 0.6 m; run 0003 failed to run at all."""
    if run.index == 3:
        return {"run": run.name, "status": "failed", "error": "no result within the wall-clock bound of 60 s",
                "summary": None}
    deviation = 0.3 + 0.02 * run.index
    checks = [
        {"name": "waypoints", "applicable": True, "passed": True, "figure": 0.5 + 0.01 * run.index, "limit": 2.0,
         "unit": "m", "message": "all passed"},
        {"name": "mission_complete", "applicable": True, "passed": True, "figure": 30.0 + run.index, "limit": 60.0,
         "unit": "s", "message": "complete"},
        {"name": "path_deviation", "applicable": True, "passed": deviation <= 0.6, "figure": deviation,
         "limit": 0.6, "unit": "m", "message": f"largest distance {deviation} m"},
        {"name": "max_estimate_error", "applicable": False, "passed": None, "figure": None, "limit": None,
         "unit": "m", "message": "n/a"},
        {"name": "failsafe", "applicable": True, "passed": True, "figure": 0, "limit": 0, "unit": "count",
         "message": "no failsafe"},
    ]
    failed = deviation > 0.6
    return {"run": run.name, "status": "failed" if failed else "ok",
            "error": f"check failed: path_deviation ({deviation:.4g} m, limit 0.6 m)" if failed else "",
            "summary": {**summary(run.index), "checks": checks, "verdict": "fail" if failed else "pass"}}


def test_checks_on_the_map_and_their_distributions(results):
    campaign, runs, _ = results
    records = {run.name: judged_record(run) for run in runs}
    failing = [run for run in runs if run.index != 3 and 0.3 + 0.02 * run.index > 0.6]
    pages = pages_of(campaign, runs, records)
    for name, figure in pages.items():
        check_readable(name, figure)
    overview = pages["report.png"]
    assert overview._suptitle.get_text() == (f"campaign pictures: 24 runs, {len(failing) + 1} failed "
                                             f"({len(failing)} a check; 1 to run, not drawn)")
    drawn = {line.get_label() for line in world_map(overview).get_lines() if line.get_label()[0] != "_"}
    assert drawn == {f"passed ({23 - len(failing)})", f"failed path_deviation ({len(failing)})",
                     "failed to run (1)"}
    # The distributions of the checks' figures that spread or failed, with their limits.
    titles = {axes.get_title() for axes in overview.axes}
    assert {"waypoints: farthest closest approach (m), limit 2", "mission complete after its start (s), limit 60",
            "largest distance from the planned path (m), limit 0.6", "GPS error against the truth (m)"} <= titles
    assert not any("failsafes" in title or "estimate" in title for title in titles)
    words = " ".join(" ".join(text.get_text() for axes in overview.axes for text in axes.texts).split())
    assert "unexpected failsafes 0." in words
    # A run that failed a check ran through: its figures are drawn, marked, against every key.
    for name, figure in pages.items():
        if name == "report.png":
            continue
        assert "(1 failed run not drawn)" in figure._suptitle.get_text()
        panel = next(axes for axes in figure.axes if axes.get_title().startswith("largest distance"))
        marked = [line for line in panel.get_lines() if line.get_label() == "failed a check"]
        assert len(marked) == 1 and sorted(marked[0].get_ydata()) == sorted(0.3 + 0.02 * run.index
                                                                          for run in failing)
