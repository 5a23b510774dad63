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

import csv
import io
import os
import re
import stat

import numpy as np

LOG_NAMES = ("display", "sensors", "gps", "inputs")

# Columns that carry an integer record field (or the step number).
INTEGER_COLUMNS = frozenset({
    "step", "timestamp_us", "fields_updated", "vehicle_id", "vehicle_type", "reserved",
    "latitude_deg_e7", "longitude_deg_e7", "altitude_mm", "eph_cm", "epv_cm", "ground_speed_cm_s",
    "velocity_north_cm_s", "velocity_east_cm_s", "velocity_down_cm_s", "course_cdeg", "fix_type",
    "satellites_visible", "faults",
})

# Integer cells are read as doubles (fast) and must be whole numbers that a
# double holds exactly; ugv-run's integers (steps, timestamps, record fields)
# stay far below that.
_LARGEST_EXACT_INTEGER = 2.0**53
# A line of nothing but blanks (the text searched starts with a line end).
_BLANK_LINE = re.compile(r"\n[ \t]*\n")


class RunLogError(Exception):
    """A log is missing, empty or malformed."""


def _read_bytes(path):
    """The bytes of a regular file (a FIFO or a device is refused, not read)."""
    descriptor = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_BINARY", 0))
    with open(descriptor, "rb") as stream:
        if not stat.S_ISREG(os.fstat(descriptor).st_mode):
            raise RunLogError(f"{path}: not a regular file")
        return stream.read()


def read_log(path):
    """One CSV log as a structured array (one element per row).

    The log must be whole: ugv-run ends every line with a line end, so a last
    line without one was cut off. Windows line ends and a UTF-8 byte order
    mark (a log saved by an editor) are read as usual."""
    try:
        data = _read_bytes(path)
    except OSError as error:
        raise RunLogError(f"{path}: {error.strerror}") from None
    if data.startswith(b"\xef\xbb\xbf"):
        data = data[3:]
    if not data:
        raise RunLogError(f"{path}: empty file")
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as error:
        raise RunLogError(f"{path}: not UTF-8 text (byte {error.start})") from None
    if not text.endswith("\n"):
        raise RunLogError(f"{path}: the last line has no line end: the log was cut off")
    text = text.replace("\r\n", "\n")
    blank = _BLANK_LINE.search("\n" + text)
    if blank or "\r" in text:
        at = blank.start() if blank else text.index("\r")
        what = "is empty" if blank else "holds a stray carriage return"
        raise RunLogError(f"{path}: line {text.count(chr(10), 0, at) + 1} {what}")
    header, body = text.split("\n", 1)
    rows = body.count("\n")
    names = [name.strip() for name in header.split(",")]
    if len(set(names)) != len(names) or not all(names):
        raise RunLogError(f"{path}: the header has empty or repeated column names")
    if rows == 0:
        raise RunLogError(f"{path}: no rows")
    as_read_dtype = np.dtype([(name, np.float64) for name in names])
    try:
        as_read = np.loadtxt(io.StringIO(body), delimiter=",", dtype=as_read_dtype, ndmin=1, comments=None,
                             encoding=None)
    except ValueError as error:
        raise RunLogError(f"{path}: {error}") from None
    if as_read.shape != (rows,):
        raise RunLogError(f"{path}: {as_read.shape[0]} rows read of {rows} lines")
    table = as_read.view(np.float64).reshape(rows, len(names))
    integers = [column for column, name in enumerate(names) if name in INTEGER_COLUMNS]
    if integers:
        # numpy alone would read 1.5 as 1 and wrap a huge value around.
        cells = table[:, integers]
        bad = np.argwhere(~((cells == np.floor(cells)) & (np.abs(cells) <= _LARGEST_EXACT_INTEGER)))
        if bad.size:
            row, column = int(bad[0][0]), integers[int(bad[0][1])]
            cell = body.split("\n", row + 1)[row].split(",")[column].strip()
            raise RunLogError(f"{path}: line {row + 2}, column {names[column]}: {cell} is not an integer")
    values = as_read.astype([(name, np.int64 if name in INTEGER_COLUMNS else np.float64) for name in names])
    if "step" in names:
        steps = values["step"]
        backwards = np.flatnonzero(np.diff(steps) <= 0)
        if backwards.size:
            row = int(backwards[0]) + 1
            raise RunLogError(f"{path}: row {row + 1} is step {steps[row]}, "
                              f"not after step {steps[row - 1]}")
    return values


def read_run(run_dir, logs=LOG_NAMES):
    """The logs of a run folder: a dict of log name -> structured array.

    `logs` selects which of display, sensors, gps and inputs to read (all by
    default). ugv-run writes one row per logged step to every log, so the
    logs read must have the same steps. Raises RunLogError naming the file
    when one is missing, malformed, cut off or out of step with the others.
    """
    result = {name: read_log(os.path.join(run_dir, name + ".csv")) for name in logs}
    first = None
    for name, log in result.items():
        if "step" not in (log.dtype.names or ()):
            continue
        if first is None:
            first = name
            continue
        path = os.path.join(run_dir, name + ".csv")
        steps, expected = log["step"], result[first]["step"]
        if steps.shape != expected.shape:
            raise RunLogError(f"{path}: {steps.shape[0]} rows, but {first}.csv has "
                              f"{expected.shape[0]}: the logs are not of one whole run")
        differ = np.flatnonzero(steps != expected)
        if differ.size:
            row = int(differ[0])
            raise RunLogError(f"{path}: row {row + 1} is step {steps[row]}, but in {first}.csv "
                              f"step {expected[row]}: the logs are not of one whole run")
    return result


FAULT_EVENT_COLUMNS = ("step", "time_s", "event", "fault", "kind", "settings")


def read_fault_events(run_dir):
    """The fault events of a run folder (faults.csv, written for a scenario
    with faults): a list of dicts with step (int), time_s (float), event
    ("start" or "end"), fault (int, the entry's index, which is also its bit
    in the logs' `faults` column), kind and settings (str). Raises
    RunLogError when the file is missing or malformed."""
    path = os.path.join(run_dir, "faults.csv")
    try:
        text = _read_bytes(path).decode("utf-8")
    except OSError as error:
        raise RunLogError(f"{path}: {error.strerror}") from None
    except UnicodeDecodeError as error:
        raise RunLogError(f"{path}: not UTF-8 text (byte {error.start})") from None
    rows = list(csv.reader(io.StringIO(text, newline="")))
    if not rows or tuple(rows[0]) != FAULT_EVENT_COLUMNS:
        raise RunLogError(f"{path}: the header is not {','.join(FAULT_EVENT_COLUMNS)}")
    events = []
    for line, row in enumerate(rows[1:], start=2):
        try:
            step, time_s, event, fault, kind, settings = row
            if event not in ("start", "end"):
                raise ValueError(event)
            events.append({"step": int(step), "time_s": float(time_s), "event": event, "fault": int(fault),
                           "kind": kind, "settings": settings})
        except ValueError:
            raise RunLogError(f"{path}: line {line} is not a fault event") from None
    return events


def require_columns(log, path, names):
    """Raises RunLogError unless the structured array has every named column."""
    missing = [name for name in names if name not in (log.dtype.names or ())]
    if missing:
        raise RunLogError(f"{path}: no column {', '.join(map(repr, missing))}")
