"""Reading the CSV logs of a ugv-run run folder.

    run = ugv_plant.read_run("runs/square")
    run["display"]["position_north_m"], run["gps"]["horizontal_error_m"]

ugv-run writes four logs per run (display.csv, sensors.csv, gps.csv,
inputs.csv), one row per logged step, with a header row of column names that
end in their unit. `read_run` returns each as a numpy structured array whose
field names are the column names. Columns that hold an integer field of a
record (step, timestamps, the GPS record's integer fields, codes and masks)
are int64; every other column is float64. Float fields of the records are
logged in the shortest form that reads back as the same float, so
`.astype(numpy.float32)` recovers their exact record value.
"""

import os

import numpy as np

LOG_NAMES = ("display", "sensors", "gps", "inputs")

# Columns that carry an integer record field (or the step number).
INTEGER_COLUMNS = frozenset({
    "step", "timestamp_us", "fields_updated", "vehicle_id", "vehicle_type", "reserved",
    "latitude_deg_e7", "longitude_deg_e7", "altitude_mm", "eph_cm", "epv_cm", "ground_speed_cm_s",
    "velocity_north_cm_s", "velocity_east_cm_s", "velocity_down_cm_s", "course_cdeg", "fix_type",
    "satellites_visible",
})


class RunLogError(Exception):
    """A log is missing, empty or malformed."""


def read_log(path):
    """One CSV log as a structured array (one element per row)."""
    try:
        with open(path, encoding="utf-8") as stream:
            header = stream.readline().strip()
            if not header:
                raise RunLogError(f"{path}: empty file")
            names = [name.strip() for name in header.split(",")]
            if len(set(names)) != len(names) or not all(names):
                raise RunLogError(f"{path}: the header has empty or repeated column names")
            dtype = np.dtype([(name, np.int64 if name in INTEGER_COLUMNS else np.float64)
                              for name in names])
            values = np.loadtxt(stream, delimiter=",", dtype=dtype, ndmin=1)
    except OSError as error:
        raise RunLogError(f"{path}: {error.strerror}") from None
    except ValueError as error:
        raise RunLogError(f"{path}: {error}") from None
    if values.shape[0] == 0:
        raise RunLogError(f"{path}: no rows")
    return values


def read_run(run_dir, logs=LOG_NAMES):
    """The logs of a run folder: a dict of log name -> structured array.

    `logs` selects which of display, sensors, gps and inputs to read (all by
    default). Raises RunLogError naming the file when one is missing or
    malformed.
    """
    return {name: read_log(os.path.join(run_dir, name + ".csv")) for name in logs}


def require_columns(log, path, names):
    """Raises RunLogError unless the structured array has every named column."""
    missing = [name for name in names if name not in (log.dtype.names or ())]
    if missing:
        raise RunLogError(f"{path}: no column {', '.join(map(repr, missing))}")
