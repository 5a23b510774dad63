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
    """Breaks a 0..360 trace where it wraps, so that no vertical line joins the ends."""
    angle = np.asarray(angle_deg, dtype=np.float64)
    jumps = np.flatnonzero(np.abs(np.diff(angle)) > 180.0) + 1
    return (np.insert(np.asarray(time, dtype=np.float64), jumps, np.nan),
            np.insert(angle, jumps, np.nan))


def _triple(axes, time, log, names, labels, title, unit):
    for name, label in zip(names, labels):
        axes.plot(time, log[name], linewidth=0.8, label=label)
    axes.set_title(title)
    axes.set_ylabel(unit)
    axes.legend(loc="upper right", fontsize="small")


def plot_run(run_dir, output=None):
    """Draws the report of a run folder and returns the path of the PNG."""
    import matplotlib
    matplotlib.use("Agg")
    from matplotlib import pyplot as plt

    logs = read_run(run_dir, tuple(COLUMNS))
    for name, columns in COLUMNS.items():
        require_columns(logs[name], os.path.join(run_dir, name + ".csv"), columns)
    display, sensors, gps = logs["display"], logs["sensors"], logs["gps"]
    output = output or os.path.join(run_dir, "report.png")
    t_display, t_sensors, t_gps = display["time_s"], sensors["time_s"], gps["time_s"]

    figure = plt.figure(figsize=(14, 17), dpi=100, layout="constrained")
    grid = figure.add_gridspec(4, 2)
    name = os.path.basename(os.path.normpath(run_dir))
    figure.suptitle(f"ugv-plant run {name}: {t_display[-1]:.3f} s, {len(t_display)} logged steps",
                    fontsize="x-large")

    # Top view: east to the right, north up, equal scales.
    track = figure.add_subplot(grid[0:2, 0])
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
               label=gps_label)
    track.plot(east, north, linewidth=1.5, color="tab:blue", label="truth")
    track.plot(east[-1], north[-1], "s", color="tab:red", label="end")
    track.plot(east[0], north[0], "o", color="tab:green", markersize=11, fillstyle="none",
               markeredgewidth=2, label="start")
    track.set_xlim(*east_limits)
    track.set_ylim(*north_limits)
    track.set_aspect("equal", adjustable="datalim")
    track.set_xlabel("east (m)")
    track.set_ylabel("north (m)")
    track.set_title("top view of the track")
    track.grid(True, linewidth=0.3)
    track.legend(loc="best", fontsize="small")

    speed = figure.add_subplot(grid[0, 1])
    speed.plot(t_display, display["ground_speed_m_s"], linewidth=1.0, label="truth")
    speed.plot(t_gps, gps["ground_speed_cm_s"] / 100.0, linewidth=0.8, label="GPS")
    speed.set_title("ground speed")
    speed.set_ylabel("m/s")
    speed.legend(loc="upper right", fontsize="small")

    heading = figure.add_subplot(grid[1, 1])
    heading.plot(*_with_breaks(t_display, display["heading_deg"]), linewidth=1.0,
                 label="heading (truth)")
    # The receiver reports a course of 0 below 1 m/s of ground speed, so only
    # the courses from 1 m/s on are drawn. Each is drawn on the side of the
    # 0/360 seam where the true heading is, so that 359.9 against a heading of
    # 0.1 does not look like a full turn.
    true_heading = np.mod(np.interp(t_gps, t_display,
                                    np.unwrap(display["heading_deg"], period=360.0)), 360.0)
    course = gps["course_cdeg"] / 100.0
    course = true_heading + (np.mod(course - true_heading + 180.0, 360.0) - 180.0)
    moving = gps["ground_speed_cm_s"] >= 100.0
    heading.plot(t_gps[moving], course[moving], ".", markersize=2.0, color="tab:orange",
                 label="GPS course over ground (from 1 m/s)")
    heading.set_title("heading, clockwise from north")
    heading.set_ylabel("deg")
    heading.set_ylim(-15.0, 375.0)
    heading.set_yticks(np.arange(0.0, 361.0, 90.0))
    heading.legend(loc="lower right", fontsize="small")

    _triple(figure.add_subplot(grid[2, 0]), t_sensors, sensors,
            ("accel_x_m_s2", "accel_y_m_s2", "accel_z_m_s2"), ("x", "y", "z"),
            "accelerometer (specific force, body axes)", "m/s²")
    _triple(figure.add_subplot(grid[2, 1]), t_sensors, sensors,
            ("gyro_x_rad_s", "gyro_y_rad_s", "gyro_z_rad_s"), ("x", "y", "z"),
            "gyroscope (body rates)", "rad/s")
    _triple(figure.add_subplot(grid[3, 0]), t_sensors, sensors,
            ("mag_x_gauss", "mag_y_gauss", "mag_z_gauss"), ("x", "y", "z"),
            "magnetometer (body axes)", "gauss")

    altitude = figure.add_subplot(grid[3, 1])
    altitude.plot(t_sensors, sensors["pressure_altitude_m"], linewidth=0.8,
                  label="pressure altitude")
    altitude.plot(t_display, display["true_altitude_m"], linewidth=1.2, label="true altitude")
    altitude.set_title("altitude, positive up")
    altitude.set_ylabel("m")
    altitude.legend(loc="upper right", fontsize="small")

    for axes in figure.axes:
        if axes is not track:
            axes.set_xlabel("time (s)")
            axes.grid(True, linewidth=0.3)

    figure.savefig(output)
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
