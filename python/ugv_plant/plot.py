"""PNG report of a run logged by the reference host ugv-run.

    python3 -m ugv_plant.plot RUN_DIR [-o FILE]

RUN_DIR is the folder ugv-run wrote with --out: display.csv (the truth),
sensors.csv and gps.csv, one row per logged step, with a header row of column
names that carry their units. The report shows the top view of the track
(truth and GPS fixes in the local north-east frame), speed and heading over
time, the accelerometer, gyroscope and magnetometer traces and the pressure
altitude against the true altitude. It is written to RUN_DIR/report.png unless
-o names another file. Drawing uses matplotlib's Agg backend: no display needed.
"""

import argparse
import os
import sys

import numpy as np

from .logs import RunLogError, read_run, require_columns

# The columns the report draws, by log.
COLUMNS = {
    "display": ("time_s", "position_north_m", "position_east_m", "ground_speed_m_s", "heading_deg",
                "true_altitude_m"),
    "sensors": ("time_s", "accel_x_m_s2", "accel_y_m_s2", "accel_z_m_s2", "gyro_x_rad_s",
                "gyro_y_rad_s", "gyro_z_rad_s", "mag_x_gauss", "mag_y_gauss", "mag_z_gauss",
                "pressure_altitude_m"),
    "gps": ("time_s", "fix_type", "north_m", "east_m", "ground_speed_cm_s", "course_cdeg"),
}


def _with_breaks(time, angle_deg):
    """A 0..360 trace in [0, 360), broken where it wraps, so that no line
    crosses the plot from one edge to the other."""
    angle = np.mod(np.asarray(angle_deg, dtype=np.float64), 360.0)
    jumps = np.flatnonzero(np.abs(np.diff(angle)) > 180.0) + 1
    return (np.insert(np.asarray(time, dtype=np.float64), jumps, np.nan),
            np.insert(angle, jumps, np.nan))


def _moving_mean(values, width):
    """Centred mean over `width` samples (fewer at the ends)."""
    values = np.asarray(values, dtype=np.float64)
    width = max(1, min(int(width), values.size))
    kernel = np.ones(width)
    return np.convolve(values, kernel, mode="same") / np.convolve(np.ones(values.size), kernel, mode="same")


def robust_limits(traces, low=0.5, high=99.5, pad=0.15):
    """y limits that hold all but the rarest samples: the given percentiles of
    every trace together, widened by `pad` of their span. A few start and
    stop spikes then no longer set the scale."""
    values = np.concatenate([np.asarray(trace, dtype=np.float64).ravel() for trace in traces])
    values = values[np.isfinite(values)]
    if values.size == 0:
        return -1.0, 1.0
    bottom, top = np.percentile(values, [low, high])
    span = max(top - bottom, 1e-9 * max(1.0, abs(top)), 1e-12)
    return bottom - pad * span, top + pad * span


def _legend_above(axes, title, extra=(), **options):
    """The title, and under it the legend in one row, both above the plotting
    area: a legend never covers a trace. `extra` adds (handle, label) pairs
    that are not drawn in the axes."""
    axes.set_title(title, loc="left", pad=16)
    handles, labels = axes.get_legend_handles_labels()
    for handle, label in extra:
        handles.append(handle)
        labels.append(label)
    return axes.legend(handles, labels, loc="lower right", bbox_to_anchor=(1.0, 1.0), ncol=len(labels),
                       fontsize="small", frameon=False, borderaxespad=0.1, borderpad=0.2, handlelength=1.5,
                       columnspacing=1.0, **options)


def _triple(axes, time, log, names, labels, title, unit, robust=False):
    from matplotlib.lines import Line2D
    extra = []
    for name, label in zip(names, labels):
        axes.plot(time, log[name], linewidth=0.8, label=label, gid=name)
    if robust:
        # The scale of the ordinary motion; samples beyond it (the spikes of
        # starting and stopping) stay visible as markers on the edge, in the
        # colour of their trace, and are counted in the legend.
        bottom, top = robust_limits([log[name] for name in names])
        axes.set_ylim(bottom, top)
        beyond = 0
        for line, name in zip(list(axes.get_lines()), names):
            values = np.asarray(log[name], dtype=np.float64)
            over, under = values > top, values < bottom
            beyond += int(np.count_nonzero(over | under))
            colour = line.get_color()
            for side, edge, marker in ((over, top, "^"), (under, bottom, "v")):
                if np.any(side):
                    markers, = axes.plot(time[side], np.full(np.count_nonzero(side), edge), marker,
                                         color=colour, markersize=5, clip_on=False, gid=name + ":beyond")
                    markers.set_in_layout(False)
        if beyond:
            peak = max(float(np.nanmax(np.abs(log[name]))) for name in names)
            extra.append((Line2D([], [], linestyle="none", marker="^", color="0.3", markersize=5),
                          f"{beyond} samples beyond the scale (peak {peak:.0f})"))
    axes.set_ylabel(unit)
    _legend_above(axes, title, extra)


def report_figure(run_dir):
    """The report of a run folder as a matplotlib figure (Agg)."""
    import matplotlib
    matplotlib.use("Agg")
    from matplotlib import pyplot as plt

    logs = read_run(run_dir, tuple(COLUMNS))
    for name, columns in COLUMNS.items():
        require_columns(logs[name], os.path.join(run_dir, name + ".csv"), columns)
    display, sensors, gps = logs["display"], logs["sensors"], logs["gps"]
    t_display, t_sensors, t_gps = display["time_s"], sensors["time_s"], gps["time_s"]

    figure = plt.figure(figsize=(14, 17), dpi=100, layout="constrained")
    grid = figure.add_gridspec(4, 2)
    name = os.path.basename(os.path.normpath(run_dir))
    figure.suptitle(f"ugv-plant run {name}: {t_display[-1]:.3f} s, {len(t_display)} logged steps",
                    fontsize="x-large")

    # Top view: east to the right, north up, equal scales.
    track = figure.add_subplot(grid[0:2, 0], label="track")
    north, east = display["position_north_m"], display["position_east_m"]
    # The view is framed on the true track; fixes far off it (no fix yet, a
    # wild fix) would shrink the route to a dot and are only counted.
    fixed = gps["fix_type"] >= 2
    gps_north, gps_east = gps["north_m"][fixed], gps["east_m"][fixed]
    margin = max(5.0, 0.15 * max(np.ptp(north), np.ptp(east)))
    north_limits = (north.min() - margin, north.max() + margin)
    east_limits = (east.min() - margin, east.max() + margin)
    inside = ((gps_north >= north_limits[0]) & (gps_north <= north_limits[1])
              & (gps_east >= east_limits[0]) & (gps_east <= east_limits[1]))
    outside = gps_north.size - np.count_nonzero(inside)
    gps_label = "GPS fix" + (f" ({outside} of {gps_north.size} off the view)" if outside else "")
    track.plot(gps_east[inside], gps_north[inside], ".", markersize=2.5, color="tab:orange",
               label=gps_label, gid="gps-fixes")
    track.plot(east, north, linewidth=1.5, color="tab:blue", label="truth", gid="truth")
    track.plot(east[-1], north[-1], "s", color="tab:red", label="end")
    track.plot(east[0], north[0], "o", color="tab:green", markersize=11, fillstyle="none",
               markeredgewidth=2, label="start")
    track.set_xlim(*east_limits)
    track.set_ylim(*north_limits)
    track.set_aspect("equal", adjustable="datalim")
    track.set_xlabel("east (m)")
    track.set_ylabel("north (m)")
    track.grid(True, linewidth=0.3)
    _legend_above(track, "top view of the track")

    speed = figure.add_subplot(grid[0, 1], label="speed")
    speed.plot(t_display, display["ground_speed_m_s"], linewidth=1.0, label="truth")
    speed.plot(t_gps, gps["ground_speed_cm_s"] / 100.0, linewidth=0.8, label="GPS")
    speed.set_ylabel("m/s")
    _legend_above(speed, "ground speed")

    heading = figure.add_subplot(grid[1, 1], label="heading")
    # Angles are drawn in [0, 360) and, in the margins below 0 and above 360,
    # once more one turn lower and higher: a heading or a course near north
    # shows on both edges, next to its neighbours on either side of the seam.
    heading_time, heading_deg = _with_breaks(t_display, display["heading_deg"])
    # Below 1 m/s the receiver reports a course of 0, and a speed that rounds
    # to 100 cm/s can be just below it: courses are drawn from above 100 cm/s.
    moving = gps["ground_speed_cm_s"] > 100
    course = np.mod(gps["course_cdeg"][moving] / 100.0, 360.0)
    for turn in (0.0, -360.0, 360.0):
        copy = ":copy" if turn else ""
        heading.plot(heading_time, heading_deg + turn, linewidth=1.0, color="tab:blue",
                     label=None if turn else "heading (truth)", gid="heading" + copy)
        heading.plot(t_gps[moving], course + turn, ".", markersize=2.0, color="tab:orange",
                     label=None if turn else "GPS course over ground (above 1 m/s)", gid="gps-course" + copy)
    heading.set_ylabel("deg")
    heading.set_ylim(-30.0, 390.0)
    heading.set_yticks(np.arange(0.0, 361.0, 90.0))
    heading.axhspan(-30.0, 0.0, color="0.92", zorder=0)
    heading.axhspan(360.0, 390.0, color="0.92", zorder=0)
    _legend_above(heading, "heading, clockwise from north (grey: the same angles one turn on)")

    _triple(figure.add_subplot(grid[2, 0], label="accelerometer"), t_sensors, sensors,
            ("accel_x_m_s2", "accel_y_m_s2", "accel_z_m_s2"), ("x", "y", "z"),
            "accelerometer (specific force, body axes)", "m/s²", robust=True)
    _triple(figure.add_subplot(grid[2, 1], label="gyroscope"), t_sensors, sensors,
            ("gyro_x_rad_s", "gyro_y_rad_s", "gyro_z_rad_s"), ("x", "y", "z"),
            "gyroscope (body rates)", "rad/s")
    _triple(figure.add_subplot(grid[3, 0], label="magnetometer"), t_sensors, sensors,
            ("mag_x_gauss", "mag_y_gauss", "mag_z_gauss"), ("x", "y", "z"),
            "magnetometer (body axes)", "gauss")

    # The barometer's noise as points, its 1 s mean as a line, over the truth.
    altitude = figure.add_subplot(grid[3, 1], label="altitude")
    pressure_altitude = sensors["pressure_altitude_m"]
    period = float(np.median(np.diff(t_sensors))) if t_sensors.size > 1 else 1.0
    altitude.plot(t_sensors, pressure_altitude, ".", markersize=1.0, color="tab:blue", alpha=0.35,
                  label="pressure altitude", gid="pressure-altitude")
    altitude.plot(t_sensors, _moving_mean(pressure_altitude, round(1.0 / period)), linewidth=1.4,
                  color="navy", label="pressure altitude, 1 s mean", gid="pressure-altitude-mean")
    altitude.plot(t_display, display["true_altitude_m"], linewidth=1.2, color="tab:orange",
                  label="true altitude", gid="true-altitude")
    altitude.set_ylabel("m")
    _legend_above(altitude, "altitude, positive up", markerscale=6)

    for axes in figure.axes:
        if axes is not track:
            axes.set_xlabel("time (s)")
            axes.grid(True, linewidth=0.3)
    return figure


def plot_run(run_dir, output=None):
    """Draws the report of a run folder and returns the path of the PNG."""
    figure = report_figure(run_dir)
    from matplotlib import pyplot as plt
    output = output or os.path.join(run_dir, "report.png")
    try:
        figure.savefig(output)
    finally:
        plt.close(figure)
    return output


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python3 -m ugv_plant.plot",
        description="Writes a PNG report of a run logged by ugv-run.")
    parser.add_argument("run_dir", metavar="RUN_DIR",
                        help="folder with display.csv, sensors.csv and gps.csv (ugv-run --out)")
    parser.add_argument("-o", "--output", metavar="FILE",
                        help="PNG file to write (default: RUN_DIR/report.png)")
    arguments = parser.parse_args(argv)
    try:
        output = plot_run(arguments.run_dir, arguments.output)
    except RunLogError as error:
        print(f"ugv_plant.plot: {error}", file=sys.stderr)
        return 2
    except OSError as error:
        print(f"ugv_plant.plot: cannot write the report: {error}", file=sys.stderr)
        return 1
    print(output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
