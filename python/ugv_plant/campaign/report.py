"""The pictures of a campaign: report.png, the overview (which runs passed
and which failed, and why, over the varied keys or on a world map of their
origins; where the runs ended; the distributions of the checks' figures and
of the GPS errors; and in words what did not vary and what failed), and for
each varied key report-<key>.png, every figure of the table that varies
against that key.

Only what varies is drawn: a key with one value, or a figure the same in
every run, gets no panel but a line of the overview. A run that failed a
check ran through, so its figures are drawn (marked as failed); a run that
failed otherwise has none. Every picture fits a screen (1600 x 900 pixels); a
campaign whose runs all failed to run gets one picture that says so, with the
errors.
"""

import math
import os
import re
import textwrap
import tomllib

from .campaign_file import format_value
from .verdicts import CHECK_UNITS, judged_checks, summary_checks

# The figures of results.csv the pictures draw: (column, title, unit).
FIGURES = (
    ("simulated_s", "simulated time", "s"),
    ("distance_m", "distance driven", "m"),
    ("final_north_m", "final north", "m"),
    ("final_east_m", "final east", "m"),
    ("final_down_m", "final down", "m"),
    ("final_heading_deg", "final heading", "deg"),
    ("final_speed_m_s", "final speed", "m/s"),
    ("mean_gps_horizontal_error_m", "mean GPS horizontal error", "m"),
    ("max_gps_horizontal_error_m", "max GPS horizontal error", "m"),
    ("mean_gps_vertical_error_m", "mean GPS vertical error", "m"),
    ("wall_s", "wall clock of the run", "s"),
)

# The checks' figures, drawn as figures of the table: (check, title).
CHECK_TITLES = {
    "waypoints": "waypoints: farthest closest approach",
    "mission_complete": "mission complete after its start",
    "path_deviation": "largest distance from the planned path",
    "max_estimate_error": "largest error of the autopilot's estimate",
    "mean_estimate_error": "mean error of the autopilot's estimate",
    "failsafe": "unexpected failsafes",
}

# A figure whose runs all lie within a millionth of its unit (a micrometre,
# a microsecond, a microdegree) is the same in every run: what is left is
# rounding, not a result.
FIGURE_RESOLUTION = 1e-6

# The units of the scenario keys a campaign may vary (see the scenario files
# of ugv-run); a key not listed here is drawn without a unit.
KEY_UNITS = {
    "duration": "s",
    "origin.latitude": "deg", "origin.longitude": "deg", "origin.altitude": "m",
    "initial.north": "m", "initial.east": "m", "initial.down": "m", "initial.yaw": "deg",
    "terrain.elevation": "m", "terrain.slope_north": "m/m", "terrain.slope_east": "m/m", "terrain.at": "m",
    "terrain.rise": "m", "terrain.origin_north": "m", "terrain.origin_east": "m", "terrain.spacing": "m",
    "driver.waypoints": "m", "driver.speed": "m/s", "driver.acceptance_radius": "m",
    "driver.heading_gain": "1/rad", "driver.max_steering": "1", "driver.turn_in_place_angle": "deg",
    "driver.speed_gain": "1/(m/s)", "driver.approach_gain": "1/s", "driver.speed_per_command": "m/s",
    "driver.min_command": "1", "driver.hold_tolerance": "m",
    "checks.waypoint_radius_m": "m", "checks.mission_timeout_s": "s", "checks.max_path_deviation_m": "m",
    "checks.max_estimate_error_m": "m", "checks.mean_estimate_error_m": "m",
}

# ugv-run's origin when a scenario gives none (deg).
DEFAULT_ORIGIN = {"latitude": 40.1540302, "longitude": 116.2593683}

# Every picture: 1600 x 900 pixels.
PAGE_INCHES = (16.0, 9.0)
PAGE_DPI = 100

# With --keep-logs the top view also draws the tracks, of this many runs at most.
MAX_TRACKS = 200

OK_COLOUR, FAILED_COLOUR = "tab:green", "tab:red"
# Runs that failed a check, by the first check they failed; runs that failed
# to run at all (no figures) in black.
CHECK_COLOURS = ("tab:red", "tab:orange", "tab:purple", "tab:brown", "tab:pink", "tab:olive")
NOT_RUN_COLOUR = "black"


def key_label(key):
    unit = KEY_UNITS.get(key)
    return f"{key} ({unit})" if unit else key


def figure_title(title, unit):
    return f"{title} ({unit})"


def page_name(key):
    """The file of a key's picture: keys are names and indices joined by dots, fit for a file name."""
    return f"report-{key}.png"


def _is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def check_figure_name(check):
    """The column of a check's figure in results.csv: waypoints_m, failsafe_count, ..."""
    return f"{check}_{CHECK_UNITS[check]}"


def failed_a_check(record):
    """Whether a run failed its checks (it ran through: its figures stand)."""
    return record["status"] == "failed" and (record.get("error") or "").startswith("check failed:")


def _drawn(record):
    """Whether a run has figures to draw: it ran through, or failed only a check."""
    return record["status"] != "failed" or failed_a_check(record)


def _figure(record, name):
    if not _drawn(record):
        return math.nan
    summary = record.get("summary") or {}
    if name in summary:
        value = summary.get(name)
    else:
        check = summary_checks(record).get(name.rsplit("_", 1)[0], {})
        value = check.get("figure") if check.get("applicable") else None
    return math.nan if value is None or not _is_number(value) else float(value)


def outcome(record):
    """A run's outcome for the map: ok (or passed), the first check it failed, or failed (to run)."""
    if record["status"] != "failed":
        return "ok"
    if failed_a_check(record):
        failed = [name for name, check in summary_checks(record).items() if check.get("passed") is False]
        return failed[0] if failed else "failed"
    return "failed"


def _number(value):
    """A value for a line of text: six significant digits, no exponent for everyday sizes."""
    text = f"{value:.6g}"
    return "0" if text == "-0" else text


def _varies(values):
    """Whether the finite values of a figure spread wider than its resolution."""
    finite = [v for v in values if math.isfinite(v)]
    return len(finite) > 1 and max(finite) - min(finite) > FIGURE_RESOLUTION


def _distinct(values):
    texts = []
    for value in values:
        text = format_value(value)
        if text not in texts:
            texts.append(text)
    return texts


def _axis_values(values):
    """Numbers stay numbers; anything else becomes categories: (positions, labels or None)."""
    if all(_is_number(v) for v in values):
        return [float(v) for v in values], None
    labels = _distinct(values)
    return [float(labels.index(format_value(v))) for v in values], labels


# Category labels up to this long stand at their ticks; longer ones (lists of
# waypoints, say) are numbered, and the numbers explained under the axis.
SHORT_LABEL = 10
MAX_CATEGORY_TICKS = 12


def _short_categories(labels):
    return max(map(len, labels)) <= SHORT_LABEL


def category_note(labels, width=48, count=8):
    """What the numbers of long category labels stand for: "1 = ..., 2 = ..."."""
    if _short_categories(labels):
        return ""
    items = [f"{number} = {label if len(label) <= width else label[:width - 3] + '...'}"
             for number, label in enumerate(labels[:count], start=1)]
    return ", ".join(items) + (f", ... ({len(labels)} values)" if len(labels) > count else "")


def axis_title(key, labels):
    note = category_note(labels) if labels else ""
    return key_label(key) + (f": {note}" if note else "")


def _plain_ticks():
    """A tick formatter that writes each label out in full (0.11315, never an
    offset such as 1e-5+1.131e-1 or a factor at the end of the axis), with as
    many decimals as tell the ticks apart."""
    from matplotlib import ticker

    class PlainTicks(ticker.Formatter):
        def __init__(self):
            self.text = str

        def set_locs(self, locs):
            super().set_locs(locs)
            finite = sorted(v for v in locs if math.isfinite(v))
            steps = [b - a for a, b in zip(finite, finite[1:]) if b > a]
            step = min(steps) if steps else (abs(finite[0]) if finite and finite[0] else 1.0)
            largest = max((abs(v) for v in finite), default=0.0)

            def zeroed(v):  # a tick at zero computed as 3e-17 is zero
                return 0.0 if abs(v) < step * 1e-9 else v

            if largest >= 1e6 or 0.0 < largest < 1e-4:
                forms = [lambda v, d=d: f"{zeroed(v):.{d}e}" for d in range(0, 12)]
            else:
                first = max(0, -math.floor(math.log10(step)))
                forms = [lambda v, d=d: f"{zeroed(v):.{d}f}" for d in range(first, first + 8)]
            for form in forms:
                if all(abs(float(form(v)) - v) <= step * 1e-3 for v in finite):
                    break
            self.text = lambda v: "0" if re.fullmatch(r"-?0(\.0*)?(e[+-]?0+)?", form(v)) else form(v)

        def __call__(self, value, position=None):
            return self.text(value)

    return PlainTicks()


def _plain_axes(axes, x=True, y=True):
    if x:
        axes.xaxis.set_major_formatter(_plain_ticks())
    if y:
        axes.yaxis.set_major_formatter(_plain_ticks())


def _categories(axes, labels, axis="x"):
    """Category ticks: short labels as they are, long ones by number (see
    category_note); thinned so that they do not run into each other."""
    every = max(1, math.ceil(len(labels) / MAX_CATEGORY_TICKS))
    ticks = list(range(0, len(labels), every))
    texts = [labels[i] if _short_categories(labels) else str(i + 1) for i in ticks]
    if axis == "x":
        axes.set_xticks(ticks, texts)
        axes.set_xlim(-0.5, len(labels) - 0.5)
    else:
        axes.set_yticks(ticks, texts)
        axes.set_ylim(-0.5, len(labels) - 0.5)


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


class Analysis:
    """What the pictures draw: the keys and figures that vary, and those that do not."""

    def __init__(self, campaign, runs, records):
        self.campaign = campaign
        self.runs = runs
        self.records = records
        # Drawn: the runs with figures (ok, ended early, or failed only a check).
        self.ok = [run for run in runs if _drawn(records[run.name])]
        self.failed = [run for run in runs if records[run.name]["status"] == "failed"]
        self.failed_checks = [run for run in self.failed if failed_a_check(records[run.name])]
        self.not_drawn = [run for run in self.failed if not failed_a_check(records[run.name])]
        self.checks = judged_checks(records[run.name] for run in runs)
        # Keys: varied when the campaign gives them more than one value.
        self.varied_keys = [key for key in campaign.keys if len(_distinct(run.values[key] for run in runs)) > 1]
        self.fixed_keys = [key for key in campaign.keys if key not in self.varied_keys]
        # Figures, over the drawn runs: the table's, then the checks'.
        self.figures = FIGURES + tuple((check_figure_name(check), CHECK_TITLES[check], CHECK_UNITS[check])
                                       for check in self.checks)
        self.values = {name: [_figure(records[run.name], name) for run in self.ok] for name, _, _ in self.figures}
        self.varying_figures = [figure for figure in self.figures if _varies(self.values[figure[0]])]
        self.constant_figures = [figure for figure in self.figures if figure not in self.varying_figures
                                 and any(math.isfinite(v) for v in self.values[figure[0]])]
        # Whether each drawn run failed a check (marked in every picture).
        self.check_failed = [failed_a_check(records[run.name]) for run in self.ok]
        # A page per key that varies over the drawn runs, when a figure varies.
        self.page_keys = [key for key in self.varied_keys
                          if len(_distinct(run.values[key] for run in self.ok)) > 1 and self.varying_figures]

    def limit(self, check):
        """The limit of a check when it is the same in every drawn run, else None."""
        limits = {summary_checks(self.records[run.name]).get(check, {}).get("limit") for run in self.ok}
        limits.discard(None)
        return limits.pop() if len(limits) == 1 else None

    def constant_value(self, name):
        """A figure that does not vary, to its resolution."""
        finite = [v for v in self.values[name] if math.isfinite(v)]
        return round(sum(finite) / len(finite), 6) + 0.0  # + 0.0: no -0

    def origin(self, run, part):
        """A run's origin latitude or longitude: its value, else its scenario's, else ugv-run's default."""
        key = f"origin.{part}"
        if key in run.values and _is_number(run.values[key]):
            return float(run.values[key])
        if not hasattr(self, "_base_origin"):
            try:
                self._base_origin = tomllib.loads(run.scenario).get("origin", {}) if run.scenario else {}
            except tomllib.TOMLDecodeError:
                self._base_origin = {}
        value = self._base_origin.get(part, DEFAULT_ORIGIN[part])
        return float(value) if _is_number(value) else DEFAULT_ORIGIN[part]


def _by_origin(analysis):
    return "origin.latitude" in analysis.varied_keys or "origin.longitude" in analysis.varied_keys


def _cartopy():
    """cartopy's coordinate systems and features, when Debian's python3-cartopy
    is installed (its coastlines come with it); else None."""
    try:
        import logging

        import cartopy.crs
        import cartopy.feature
    except ImportError:
        return None
    # pyshp notes each ring of the coastline file it reads as a hole: not the
    # reader's concern.
    logging.getLogger("shapefile").setLevel(logging.ERROR)
    return cartopy


def _coastlines(cartopy):
    """The coarse coastlines that python3-cartopy ships (GSHHS level 1), read
    from its own data folder: nothing is ever downloaded."""
    from cartopy.io import shapereader
    folder = os.path.join(cartopy.config["repo_data_dir"], "shapefiles", "gshhs", "c")
    path = os.path.join(folder, "GSHHS_c_L1.shp")
    if not os.path.isfile(path):
        return None
    return cartopy.feature.ShapelyFeature(shapereader.Reader(path).geometries(), cartopy.crs.PlateCarree(),
                                          facecolor="0.93", edgecolor="0.6", linewidth=0.4)


def map_axes(figure, spec, analysis):
    """The axes of the outcome panel: a world map (Robinson's projection, with
    coastlines) when the origins vary and cartopy is installed; else plain
    axes (latitude against longitude when the origins vary)."""
    cartopy = _cartopy() if _by_origin(analysis) else None
    if cartopy is None:
        return figure.add_subplot(spec)
    axes = figure.add_subplot(spec, projection=cartopy.crs.Robinson())
    axes.set_global()
    coastlines = _coastlines(cartopy)
    if coastlines is not None:
        axes.add_feature(coastlines, zorder=0)
    lines = axes.gridlines(xlocs=range(-180, 180, 60), ylocs=range(-60, 61, 30), linewidth=0.3, color="0.6",
                           draw_labels={"bottom": "x", "left": "y"}, x_inline=False, y_inline=False)
    lines.xlabel_style = lines.ylabel_style = {"size": "small"}
    return axes


def outcome_labels(analysis, outcomes, passed_label="ok"):
    """The map's categories in order: (outcome, legend text, colour, marker)."""
    judged = bool(analysis.checks)
    categories = []
    if "ok" in outcomes:
        categories.append(("ok", "passed" if judged and passed_label == "ok" else passed_label, OK_COLOUR, "o"))
    failed_checks = [check for check in analysis.checks if check in outcomes]
    for number, check in enumerate(failed_checks):
        categories.append((check, f"failed {check}", CHECK_COLOURS[number % len(CHECK_COLOURS)], "x"))
    if "failed" in outcomes:
        categories.append(("failed", "failed to run" if judged else "failed",
                           NOT_RUN_COLOUR if judged else FAILED_COLOUR, "x"))
    return categories


def outcome_panel(axes, analysis, outcomes, title, passed_label="ok"):
    """Which runs passed, and which failed and why, over the varied keys:
    `outcomes` is one per run (see outcome).

    With the origin varied, a world map (see map_axes); otherwise the first
    varied key against the second (or against the run number)."""
    runs = analysis.runs
    keys = analysis.varied_keys
    transform = {}
    if _by_origin(analysis):
        x = [analysis.origin(run, "longitude") for run in runs]
        y = [analysis.origin(run, "latitude") for run in runs]
        if hasattr(axes, "projection"):  # cartopy's map
            import cartopy.crs
            transform = {"transform": cartopy.crs.PlateCarree()}
        else:
            axes.set_xlim(-180.0, 180.0)
            axes.set_ylim(-90.0, 90.0)
            axes.set_xticks(range(-180, 181, 60))
            axes.set_yticks(range(-90, 91, 30))
            axes.set_aspect("equal")
            axes.axhline(0.0, color="0.6", linewidth=0.8)
            axes.set_xlabel("origin longitude (deg)")
            axes.set_ylabel("origin latitude (deg)")
        x_labels = y_labels = None
    else:
        x, x_labels = _axis_values([run.values[keys[0]] for run in runs])
        axes.set_xlabel(axis_title(keys[0], x_labels))
        if len(keys) > 1:
            y, y_labels = _axis_values([run.values[keys[1]] for run in runs])
            axes.set_ylabel(axis_title(keys[1], y_labels))
        else:
            y, y_labels = [float(run.index) for run in runs], None
            axes.set_ylabel("run")
    for category, label, colour, marker in outcome_labels(analysis, outcomes, passed_label):
        chosen = [i for i, value in enumerate(outcomes) if value == category]
        axes.plot([x[i] for i in chosen], [y[i] for i in chosen], marker, linestyle="none",
                  markersize=4 if marker == "o" else 6, color=colour, label=f"{label} ({len(chosen)})",
                  **transform)
    axes.legend(loc="lower left", fontsize="small", framealpha=0.8)
    if transform:
        axes.set_title(title)
        return
    if x_labels is not None:
        _categories(axes, x_labels, "x")
    if y_labels is not None:
        _categories(axes, y_labels, "y")
    _plain_axes(axes, x=x_labels is None, y=y_labels is None)
    axes.set_title(title)
    axes.grid(True, linewidth=0.3)


def _positions_panel(axes, analysis, folder):
    ok = analysis.ok
    north = [_figure(analysis.records[run.name], "final_north_m") for run in ok]
    east = [_figure(analysis.records[run.name], "final_east_m") for run in ok]
    shown = ok[::max(1, math.ceil(len(ok) / MAX_TRACKS))]
    tracks = _tracks([folder / "runs" / run.name for run in shown]) if folder is not None else []
    for track_east, track_north in tracks:
        axes.plot(track_east, track_north, linewidth=0.5, alpha=0.5, color="tab:gray")
    failed = analysis.check_failed
    axes.plot([e for e, bad in zip(east, failed) if not bad], [n for n, bad in zip(north, failed) if not bad], ".",
              markersize=5, color="tab:blue", label="final position")
    if any(failed):
        axes.plot([e for e, bad in zip(east, failed) if bad], [n for n, bad in zip(north, failed) if bad], "x",
                  markersize=6, color=FAILED_COLOUR, label="final position, failed a check")
    if tracks:
        axes.plot([], [], linewidth=0.8, color="tab:gray",
                  label=f"tracks of {len(tracks)} runs" if len(tracks) < len(ok) else "tracks")
    if tracks or any(failed):
        axes.legend(loc="best", fontsize="small")
    axes.set_aspect("equal", adjustable="datalim")
    axes.set_xlabel("east (m)")
    axes.set_ylabel("north (m)")
    axes.set_title("final positions" + (" and tracks" if tracks else "") + " (m)")
    _plain_axes(axes)
    axes.grid(True, linewidth=0.3)


def check_panels(analysis):
    """The checks whose figures get a distribution on the overview: measured
    in some run, and either spread or failed somewhere."""
    panels = []
    for check in analysis.checks:
        name = check_figure_name(check)
        measured = any(math.isfinite(v) for v in analysis.values[name])
        failed = any(summary_checks(analysis.records[run.name]).get(check, {}).get("passed") is False
                     for run in analysis.ok)
        if measured and (_varies(analysis.values[name]) or failed):
            panels.append(check)
    return panels


def _check_panel(axes, analysis, check):
    """The distribution of a check's figure over the drawn runs: the runs
    that passed and those that failed the check stacked, the limit a line."""
    import numpy as np
    from matplotlib import ticker

    name = check_figure_name(check)
    states = [summary_checks(analysis.records[run.name]).get(check, {}).get("passed") for run in analysis.ok]
    values = analysis.values[name]
    passed = np.array([v for v, state in zip(values, states) if math.isfinite(v) and state is not False])
    failed = np.array([v for v, state in zip(values, states) if math.isfinite(v) and state is False])
    every = np.concatenate([passed, failed])
    limit = analysis.limit(check)
    low, high = float(every.min()), float(every.max())
    if limit is not None:
        low, high = min(low, limit), max(high, limit)
    span = high - low if high > low else max(abs(high), 1e-3)
    edges = np.linspace(low - 0.05 * span, high + 0.05 * span, 31)
    axes.hist([passed, failed], bins=edges, histtype="barstacked", color=[OK_COLOUR, FAILED_COLOUR],
              label=["passed", "failed"])
    if limit is not None:
        axes.axvline(limit, color="0.3", linestyle="--", linewidth=1.0)
    unmeasured = sum(not math.isfinite(v) for v in values)
    axes.set_title(figure_title(CHECK_TITLES[check], CHECK_UNITS[check])
                   + (f", limit {_number(limit)}" if limit is not None else "")
                   + (f", {unmeasured} not measured" if unmeasured else ""), fontsize="small")
    axes.yaxis.set_major_locator(ticker.MaxNLocator(integer=True, nbins=4))
    axes.xaxis.set_major_locator(ticker.MaxNLocator(nbins=5))
    axes.tick_params(labelsize="small")
    _plain_axes(axes)
    axes.grid(True, linewidth=0.3)


def _errors_panel(axes, analysis, compact=False):
    import numpy as np
    from matplotlib import ticker

    series = []
    for name, label, colour in (("mean_gps_horizontal_error_m", "mean horizontal", "tab:blue"),
                                ("max_gps_horizontal_error_m", "max horizontal", "tab:orange"),
                                ("mean_gps_vertical_error_m", "mean vertical", "tab:green")):
        values = np.array([v for v in analysis.values[name] if math.isfinite(v)])
        if values.size:
            series.append((values, label, colour))
    if series:
        every_value = np.concatenate([values for values, _, _ in series])
        # Common bins, so that the three distributions compare at a glance.
        low, high = every_value.min(), every_value.max()
        span = high - low if high > low else max(abs(high), 1e-3)
        edges = np.linspace(low - 0.02 * span, high + 0.02 * span, 61)
        for values, label, colour in series:
            axes.hist(values, bins=edges, histtype="stepfilled", alpha=0.55, color=colour, label=label)
        axes.legend(loc="upper right", fontsize="x-small" if compact else "small")
    if compact:  # a small panel beside the checks' distributions
        axes.set_title("GPS error against the truth (m)", fontsize="small")
        axes.yaxis.set_major_locator(ticker.MaxNLocator(integer=True, nbins=4))
        axes.xaxis.set_major_locator(ticker.MaxNLocator(nbins=5))
        axes.tick_params(labelsize="small")
    else:
        axes.set_xlabel("GPS error per run (m)")
        axes.set_ylabel("runs")
        axes.set_title("GPS error against the truth (m)")
        axes.yaxis.set_major_locator(ticker.MaxNLocator(integer=True))
    _plain_axes(axes)
    axes.grid(True, linewidth=0.3)


def _error_lines(analysis, limit=6):
    """The failures in words: each message once, with its runs."""
    groups = {}
    for run in analysis.failed:
        record = analysis.records[run.name]
        message = record.get("error") or "no message"
        if failed_a_check(record):  # one line per set of failed checks, whatever their figures
            failed = [name for name, check in summary_checks(record).items() if check.get("passed") is False]
            message = "check failed: " + ", ".join(failed)
        groups.setdefault(message, []).append(run.name)
    lines = []
    for message, names in list(groups.items())[:limit]:
        shown = ", ".join(names[:5]) + (", ..." if len(names) > 5 else "")
        text = message if len(message) <= 300 else message[:297] + "..."
        lines.append(f"{len(names)} run{'s' if len(names) > 1 else ''} ({shown}): {text}")
    if len(groups) > limit:
        lines.append(f"... and {len(groups) - limit} more messages")
    return lines


def _text_panel(axes, paragraphs, width, fontsize="medium"):
    axes.axis("off")
    lines = []
    for paragraph in paragraphs:
        indent = paragraph[:len(paragraph) - len(paragraph.lstrip())]
        lines += textwrap.wrap(paragraph, width, subsequent_indent=indent + "    ") or [""]
    axes.text(0.0, 1.0, "\n".join(lines), transform=axes.transAxes, va="top", ha="left", fontsize=fontsize,
              linespacing=1.5)


def _overview_words(analysis):
    """The overview in words: what was varied and where it is drawn, what
    was the same in every run, and what failed."""
    campaign = analysis.campaign
    paragraphs = []
    if analysis.varied_keys:
        paragraphs.append("Varied:")
        for key in analysis.varied_keys:
            parameter = next(p for p in campaign.parameters if p.key == key)
            unit = f" {KEY_UNITS[key]}" if key in KEY_UNITS else ""
            if parameter.kind == "uniform":
                how = f"uniform from {_number(parameter.values[0])} to {_number(parameter.values[1])}{unit}"
            elif parameter.kind == "normal":
                how = f"normal, mean {_number(parameter.values[0])}{unit}, sd {_number(parameter.values[1])}{unit}"
            elif parameter.kind == "integer":
                how = f"whole numbers from {parameter.values[0]} to {parameter.values[1]}{unit}"
            else:
                how = f"{'swept' if parameter.kind == 'sweep' else 'chosen'} over {len(_distinct(parameter.values))} values"
            where = f", drawn in {page_name(key)}" if key in analysis.page_keys else ""
            paragraphs.append(f"    {key}: {how}{where}")
    same = [f"{key} = {format_value(analysis.runs[0].values[key])}" for key in analysis.fixed_keys]
    same += [f"{title} {_number(analysis.constant_value(name))}" + ("" if unit == "count" else f" {unit}")
             for name, title, unit in analysis.constant_figures]
    if same:
        paragraphs.append("The same in every run" + (" that ran through" if analysis.not_drawn else "") + ": "
                          + "; ".join(same) + ".")
    if analysis.failed:
        paragraphs.append(f"Failed, {len(analysis.failed)} of {len(analysis.runs)} runs:")
        paragraphs += ["    " + line for line in _error_lines(analysis)]
    return paragraphs


def _title(analysis):
    count = len(analysis.runs)
    ended = sum(analysis.records[run.name]["status"] == "ended_early" for run in analysis.runs)
    ended_note = f", {ended} ended early" if ended else ""
    if not analysis.ok:
        return f"campaign {analysis.campaign.name}: all {count} runs failed"
    passed = "passed" if analysis.checks else "ok"
    if not analysis.failed:
        return f"campaign {analysis.campaign.name}: {count} runs, " + (f"{count - ended} ok{ended_note}" if ended
                                                                      else f"all {passed}")
    parts = []
    if analysis.failed_checks:
        parts.append(f"{len(analysis.failed_checks)} a check")
    if analysis.not_drawn:
        parts.append(f"{len(analysis.not_drawn)} "
                     + ("to run, not drawn" if analysis.failed_checks else "not drawn"))
    return (f"campaign {analysis.campaign.name}: {count} runs, {len(analysis.failed)} failed ({'; '.join(parts)})"
            f"{ended_note}")


def _page(title, left=False):
    """A picture of one screen, its title at the top (in the middle, or at
    the left to leave room for a legend). The panels are placed by fixed
    margins in pixels (a layout engine costs more than the drawing)."""
    from matplotlib.figure import Figure

    figure = Figure(figsize=PAGE_INCHES, dpi=PAGE_DPI)
    figure.suptitle(title, fontsize="x-large", y=1.0 - 14.0 / (PAGE_INCHES[1] * PAGE_DPI), va="top",
                    x=20.0 / (PAGE_INCHES[0] * PAGE_DPI) if left else 0.5, ha="left" if left else "center")
    return figure


def _grid(figure, rows, columns, left=80, right=25, top=70, bottom=60, across=80, down=60, **ratios):
    """A grid of panels with margins and gaps between panels in pixels."""
    width, height = PAGE_INCHES[0] * PAGE_DPI, PAGE_INCHES[1] * PAGE_DPI
    panel_width = (width - left - right - (columns - 1) * across) / columns
    panel_height = (height - top - bottom - (rows - 1) * down) / rows
    return figure.add_gridspec(rows, columns, left=left / width, right=1.0 - right / width,
                               top=1.0 - top / height, bottom=bottom / height,
                               wspace=across / panel_width, hspace=down / panel_height, **ratios)


def _overview(analysis, folder):
    from matplotlib.figure import Figure

    figure = _page(_title(analysis))
    outcomes = [outcome(analysis.records[run.name]) for run in analysis.runs]
    ended = any(analysis.records[run.name]["status"] == "ended_early" for run in analysis.runs)
    passed_label = "ok or ended early" if ended else "ok"
    where = " by origin" if _by_origin(analysis) else " over the varied keys"
    if not analysis.ok:
        # No figure to draw: what went wrong, and where the runs were.
        paragraphs = [f"All {len(analysis.runs)} runs failed: no figure to draw."] + _error_lines(analysis, 10)
        if not analysis.varied_keys:
            _text_panel(figure.add_subplot(_grid(figure, 1, 1)[0, 0]), paragraphs, 150, fontsize="large")
            return figure
        grid = _grid(figure, 2, 1, down=40, height_ratios=[1.0, 2.6])
        _text_panel(figure.add_subplot(grid[0, 0]), paragraphs, 150, fontsize="large")
        outcome_panel(map_axes(figure, grid[1, 0], analysis), analysis, outcomes, "failed runs" + where)
        return figure
    # The map (or the outcomes over the keys) and the words on the left, the
    # positions and the distributions (the checks' figures, the GPS errors)
    # on the right.
    grid = _grid(figure, 2, 2, across=110, down=90, width_ratios=[1.25, 1.0], height_ratios=[1.3, 1.0])
    if analysis.varied_keys:
        title = ("passed and failed runs" if analysis.checks else "ok and failed runs") + where
        outcome_panel(map_axes(figure, grid[0, 0], analysis), analysis, outcomes, title, passed_label)
        _text_panel(figure.add_subplot(grid[1, 0]), _overview_words(analysis), 105)
    else:
        _text_panel(figure.add_subplot(grid[:, 0]), _overview_words(analysis), 105)
    _positions_panel(figure.add_subplot(grid[0, 1]), analysis, folder)
    checks = check_panels(analysis)
    if checks:
        count = len(checks) + 1
        columns = 1 if count == 1 else 2
        cells = grid[1, 1].subgridspec(math.ceil(count / columns), columns, wspace=0.25, hspace=0.75)
        for number, check in enumerate(checks):
            _check_panel(figure.add_subplot(cells[number // columns, number % columns]), analysis, check)
        _errors_panel(figure.add_subplot(cells[len(checks) // columns, len(checks) % columns]), analysis,
                      compact=True)
    else:
        _errors_panel(figure.add_subplot(grid[1, 1]), analysis)
    return figure


def _colour_key(analysis, key):
    """Another varied key of a few short values (a sweep, a choice), whose
    values colour the points of a key's picture: it tells the bands apart."""
    for other in analysis.varied_keys:
        values = _distinct(run.values[other] for run in analysis.ok)
        if other != key and 1 < len(values) <= MAX_COLOURS and _short_categories(values):
            return other
    return None


MAX_COLOURS = 6  # points are coloured by a key of at most this many values


def _key_page(analysis, key):
    count = len(analysis.not_drawn)
    failed = f" ({count} failed run{'s' if count > 1 else ''} not drawn)" if count else ""
    figure = _page(f"campaign {analysis.campaign.name}: figures against {key_label(key)}{failed}", left=True)
    figures = analysis.varying_figures
    columns = {1: 1, 2: 2, 3: 3, 4: 2}.get(len(figures), 3 if len(figures) <= 6 else 4)
    rows = math.ceil(len(figures) / columns)
    x, labels = _axis_values([run.values[key] for run in analysis.ok])
    grid = _grid(figure, rows, columns, bottom=75, down=65)
    colour_key = _colour_key(analysis, key)
    if colour_key is None:
        colours = [("tab:blue", None, list(range(len(x))))]
    else:
        shades = _distinct(run.values[colour_key] for run in analysis.ok)
        texts = [format_value(run.values[colour_key]) for run in analysis.ok]
        colours = [(f"C{number}", f"{shade}", [i for i, text in enumerate(texts) if text == shade])
                   for number, shade in enumerate(shades)]
    for number, (name, title, unit) in enumerate(figures):
        axes = figure.add_subplot(grid[number // columns, number % columns])
        y = analysis.values[name]
        for colour, label, chosen in colours:
            axes.plot([x[i] for i in chosen], [y[i] for i in chosen], ".", markersize=4, color=colour,
                      label=label)
        bad = [i for i, failed_check in enumerate(analysis.check_failed) if failed_check]
        if bad:  # the runs that failed a check, in every panel
            axes.plot([x[i] for i in bad], [y[i] for i in bad], "x", markersize=6, color=FAILED_COLOUR,
                      label="failed a check")
        check = next((check for check in analysis.checks if check_figure_name(check) == name), None)
        limit = analysis.limit(check) if check else None
        if limit is not None:
            axes.axhline(limit, color="0.3", linestyle="--", linewidth=1.0)
        axes.set_title(figure_title(title, unit) + (f", limit {_number(limit)}" if limit is not None else ""),
                       fontsize="medium")
        if labels is not None:
            _categories(axes, labels)
        elif len(set(x)) <= 8:
            axes.set_xticks(sorted(set(x)))  # a sweep's own values
        _plain_axes(axes, x=labels is None)
        if labels is None and x and max(abs(v) for v in x) >= 1e6:
            # Labels in exponent form (a noise seed's) are long: fewer of them.
            from matplotlib import ticker
            axes.xaxis.set_major_locator(ticker.MaxNLocator(nbins=4))
        axes.tick_params(labelsize="small")
        axes.grid(True, linewidth=0.3)
    figure.supxlabel(axis_title(key, labels), y=12.0 / (PAGE_INCHES[1] * PAGE_DPI), va="bottom")
    if colour_key is not None or any(analysis.check_failed):
        # In the title band, beside the title: the colours are the same in every panel.
        handles, texts = figure.axes[0].get_legend_handles_labels()
        figure.legend(handles, texts, title=f"colour: {key_label(colour_key)}" if colour_key else None,
                      loc="upper right",
                      ncols=len(texts), fontsize="small", title_fontsize="small", frameon=False,
                      bbox_to_anchor=(1.0 - 20.0 / (PAGE_INCHES[0] * PAGE_DPI), 1.0), borderaxespad=0.2,
                      handletextpad=0.2, columnspacing=1.0, markerscale=2.0)
    return figure


def report_pages(campaign, runs, records, folder=None):
    """The pictures of a campaign as matplotlib figures: [(file name, figure)],
    report.png first. `folder` is the output folder, whose run folders may
    hold the tracks (--keep-logs)."""
    analysis = Analysis(campaign, runs, records)
    pages = [("report.png", _overview(analysis, folder))]
    pages += [(page_name(key), _key_page(analysis, key)) for key in analysis.page_keys]
    return pages


def write_report(path, campaign, runs, records):
    """Writes report.png at `path` and the pictures of the keys beside it;
    returns their paths. Pictures of keys from an earlier report that this
    one does not draw are removed."""
    import matplotlib
    matplotlib.use("Agg")

    folder = path.parent
    written = []
    for name, figure in report_pages(campaign, runs, records, folder):
        target = path if name == "report.png" else folder / name
        # Written beside its final name and renamed, like every file of a campaign.
        temporary = target.with_name(f".{target.name}.partial-{os.getpid()}.png")
        figure.savefig(temporary)
        os.replace(temporary, target)
        written.append(target)
    for old in folder.glob("report-*.png"):
        if old not in written and re.fullmatch(r"report-[A-Za-z0-9_.-]+\.png", old.name):
            old.unlink()
    return written
