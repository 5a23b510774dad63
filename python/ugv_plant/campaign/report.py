"""report.png of a campaign: where the runs ended, their GPS errors, and each
figure of the results table against each swept or varied key."""

import math
import os

from .campaign_file import format_value

# The figures drawn against the keys, with their axis labels.
FIGURES = (
    ("simulated_s", "simulated (s)"),
    ("distance_m", "distance (m)"),
    ("final_north_m", "final north (m)"),
    ("final_east_m", "final east (m)"),
    ("final_down_m", "final down (m)"),
    ("final_heading_deg", "final heading (deg)"),
    ("final_speed_m_s", "final speed (m/s)"),
    ("mean_gps_horizontal_error_m", "mean GPS horiz. error (m)"),
    ("max_gps_horizontal_error_m", "max GPS horiz. error (m)"),
    ("mean_gps_vertical_error_m", "mean GPS vert. error (m)"),
    ("wall_s", "wall clock (s)"),
)


def _figure(record, name):
    summary = record.get("summary") or {}
    value = summary.get(name) if record["status"] != "failed" else None
    return math.nan if value is None else float(value)


def _axis_values(values):
    """Numbers stay numbers; anything else becomes categories (positions, labels)."""
    if all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in values):
        return [float(v) for v in values], None
    labels = []
    for value in values:
        text = format_value(value)
        if text not in labels:
            labels.append(text)
    positions = [float(labels.index(format_value(v))) for v in values]
    return positions, [label if len(label) <= 24 else label[:21] + "..." for label in labels]


# With --keep-logs the top view also draws the tracks, of this many runs at most.
MAX_TRACKS = 200


def _tracks(run_folders):
    """(east, north) of the true track of every run folder that holds its display log."""
    from ..logs import RunLogError, read_run
    tracks = []
    for folder in run_folders:
        if not (folder / "display.csv").is_file():
            continue
        try:
            display = read_run(folder, ("display",))["display"]
            tracks.append((display["position_east_m"], display["position_north_m"]))
        except (RunLogError, ValueError):
            continue  # a log that does not read is left out of the picture, not of the table
    return tracks


def write_report(path, campaign, runs, records):
    import matplotlib
    matplotlib.use("Agg")
    import numpy as np
    from matplotlib import pyplot as plt

    keys = campaign.keys
    columns = max(2, len(keys))
    figure = plt.figure(figsize=(max(12.0, 3.4 * columns), 5.0 + 2.3 * (len(FIGURES) if keys else 0)),
                        dpi=100)
    # Fixed margins (a constrained layout of some fifty axes costs more than
    # the drawing); an empty row keeps the key titles clear of the top row.
    height = figure.get_figheight()
    ratios = [2.2] + ([0.15] + [1.0] * len(FIGURES) if keys else [])
    width = figure.get_figwidth()
    grid = figure.add_gridspec(len(ratios), columns, height_ratios=ratios, left=1.1 / width,
                               right=1.0 - 0.3 / width, top=1.0 - 0.9 / height, bottom=0.55 / height,
                               hspace=0.35, wspace=0.35)
    failed = sum(records[run.name]["status"] == "failed" for run in runs)
    figure.suptitle(f"campaign {campaign.name}: {len(runs)} runs"
                    + (f", {failed} failed (not drawn)" if failed else ""), fontsize="x-large",
                    y=1.0 - 0.3 / height)

    north = np.array([_figure(records[run.name], "final_north_m") for run in runs])
    east = np.array([_figure(records[run.name], "final_east_m") for run in runs])
    half = max(1, columns // 2)
    positions = figure.add_subplot(grid[0, :half])
    ok_runs = [run for run in runs if records[run.name]["status"] != "failed"]
    shown = ok_runs[::max(1, math.ceil(len(ok_runs) / MAX_TRACKS))]
    tracks = _tracks([path.parent / "runs" / run.name for run in shown])
    for track_east, track_north in tracks:
        positions.plot(track_east, track_north, linewidth=0.5, alpha=0.5, color="tab:gray")
    positions.plot(east, north, ".", markersize=5, color="tab:blue", label="final position")
    if tracks:
        positions.plot([], [], linewidth=0.8, color="tab:gray",
                       label=f"tracks of {len(tracks)} runs" if len(tracks) < len(ok_runs) else "tracks")
        positions.legend(loc="best", fontsize="small")
    positions.set_aspect("equal", adjustable="datalim")
    positions.set_xlabel("east (m)")
    positions.set_ylabel("north (m)")
    positions.set_title("final positions" + (" and tracks" if tracks else ""))
    positions.grid(True, linewidth=0.3)

    errors = figure.add_subplot(grid[0, half:])
    series = []
    for name, label, colour in (("mean_gps_horizontal_error_m", "mean horizontal", "tab:blue"),
                                ("max_gps_horizontal_error_m", "max horizontal", "tab:orange"),
                                ("mean_gps_vertical_error_m", "mean vertical", "tab:green")):
        values = np.array([_figure(records[run.name], name) for run in runs])
        series.append((values[np.isfinite(values)], label, colour))
    every_value = np.concatenate([values for values, _, _ in series])
    if every_value.size:
        # Common bins, so that the three distributions compare at a glance.
        low, high = every_value.min(), every_value.max()
        span = high - low if high > low else max(abs(high), 1e-3)
        edges = np.linspace(low - 0.02 * span, high + 0.02 * span, 61)
        for values, label, colour in series:
            errors.hist(values, bins=edges, histtype="stepfilled", alpha=0.55, color=colour, label=label)
    errors.set_xlabel("GPS error per run (m)")
    errors.set_ylabel("runs")
    errors.set_title("GPS error against the truth")
    errors.legend(loc="upper right", fontsize="small")
    errors.grid(True, linewidth=0.3)

    for column, key in enumerate(keys):
        x, labels = _axis_values([run.values[key] for run in runs])
        for row, (name, label) in enumerate(FIGURES, start=1):
            axes = figure.add_subplot(grid[row + 1, column])
            y = [_figure(records[run.name], name) for run in runs]
            axes.plot(x, y, ".", markersize=4, color="tab:blue")
            if labels is not None:
                axes.set_xticks(range(len(labels)), labels, rotation=20, fontsize="x-small")
            if row == len(FIGURES):
                axes.set_xlabel(key)
            else:
                axes.tick_params(labelbottom=labels is not None)
            if column == 0:
                axes.set_ylabel(label, fontsize="small")
            axes.grid(True, linewidth=0.3)
            if row == 1:
                axes.set_title(key)
    # Written beside its final name and renamed, like every file of a campaign.
    temporary = path.with_name(f".{path.name}.partial-{os.getpid()}.png")
    figure.savefig(temporary)
    plt.close(figure)
    os.replace(temporary, path)
