"""read_run on the logs of a real ugv-run run: damaged logs are refused, the
ordinary variants (Windows line ends, a byte order mark) read the same."""

import os
import pathlib
import shutil
import subprocess

import numpy as np
import pytest

from ugv_plant import RunLogError, read_fault_events, read_run

REPOSITORY = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="module")
def run_folder(ugv_run, library_path, tmp_path_factory):
    examples = pathlib.Path(os.environ.get("UGV_EXAMPLES") or REPOSITORY / "examples")
    folder = tmp_path_factory.mktemp("square")
    subprocess.run([str(ugv_run), str(examples / "square.toml"), "--library", str(library_path),
                    "--out", str(folder), "--duration", "1", "--quiet", "--no-progress"],
                   check=True, timeout=300)
    return folder


@pytest.fixture
def copy(run_folder, tmp_path):
    for name in os.listdir(run_folder):
        shutil.copy(run_folder / name, tmp_path / name)
    return tmp_path


def replace_cell(text, row, column, value):
    """The text with one cell (row 0: the header) replaced."""
    lines = text.split("\n")
    cells = lines[row].split(",")
    cells[column] = value
    lines[row] = ",".join(cells)
    return "\n".join(lines)


def column_of(text, name):
    return text.split("\n", 1)[0].split(",").index(name)


# (what, log, edit of the text, message)
DAMAGE = [
    ("step beyond int64", "display",
     lambda t: replace_cell(t, 1, 0, "99999999999999999999999"), "line 2, column step: 99999999999999999999999 is not an integer"),
    ("fraction in an integer column", "gps",
     lambda t: replace_cell(t, 3, column_of(t, "fix_type"), "1.5"), "line 4, column fix_type: 1.5 is not an integer"),
    ("NaN in an integer column", "sensors",
     lambda t: replace_cell(t, 2, column_of(t, "timestamp_us"), "nan"), "column timestamp_us: nan is not an integer"),
    ("last line cut mid-number", "display", lambda t: t[:-4], "cut off"),
    ("last line cut at a comma", "inputs", lambda t: t[:t.rindex(",")], "cut off"),
    ("row with a cell missing", "display",
     lambda t: t.replace("\n", ",\n", 3).replace(",\n", "\n", 2), "columns"),
    ("non-number in a float column", "gps",
     lambda t: replace_cell(t, 2, column_of(t, "north_m"), "0.5x"), "0.5x"),
    ("blank line", "sensors", lambda t: t.replace("\n", "\n\n", 2).replace("\n\n", "\n", 1),
     "line 3 is empty"),
    ("steps out of order", "display",
     lambda t: "\n".join([t.split("\n")[0], t.split("\n")[2], t.split("\n")[1]] + t.split("\n")[3:]),
     "not after step"),
    ("gps.csv 50 rows short", "gps", lambda t: "\n".join(t.split("\n")[:-51]) + "\n",
     "gps.csv: 50 rows, but display.csv has 100"),
    ("sensors.csv from another stretch", "sensors",
     lambda t: replace_cell(replace_cell(t, 1, 0, "5"), 1, 1, "0.005"), "is step 5, but in display.csv step 10"),
    ("empty file", "inputs", lambda t: "", "empty file"),
    ("header only", "inputs", lambda t: t.split("\n")[0] + "\n", "no rows"),
]


@pytest.mark.parametrize("what, log, edit, message", DAMAGE, ids=[case[0] for case in DAMAGE])
def test_damaged_logs_are_refused(copy, what, log, edit, message):
    path = copy / f"{log}.csv"
    path.write_bytes(edit(path.read_text(encoding="utf-8")).encode("utf-8"))
    with pytest.raises(RunLogError) as raised:
        read_run(copy)
    assert f"{log}.csv" in str(raised.value) or "gps.csv" in message
    assert message in str(raised.value)


@pytest.mark.parametrize("variant", [
    lambda b: b.replace(b"\n", b"\r\n"),
    lambda b: b"\xef\xbb\xbf" + b,
    lambda b: b"\xef\xbb\xbf" + b.replace(b"\n", b"\r\n"),
], ids=["CRLF", "BOM", "BOM and CRLF"])
def test_line_ends_and_byte_order_marks_read_the_same(run_folder, copy, variant):
    for name in ("display", "sensors", "gps", "inputs"):
        path = copy / f"{name}.csv"
        path.write_bytes(variant(path.read_bytes()))
    original, read = read_run(run_folder), read_run(copy)
    for name, log in original.items():
        assert log.dtype == read[name].dtype
        assert log.tobytes() == read[name].tobytes(), name
    assert original["display"].shape == (100,)
    assert np.issubdtype(read["gps"]["fix_type"].dtype, np.integer)


def test_a_fifo_or_a_folder_is_no_log(copy):
    os.remove(copy / "gps.csv")
    os.mkfifo(copy / "gps.csv")  # nothing writes to it: reading would block
    with pytest.raises(RunLogError, match="gps.csv: not a regular file"):
        read_run(copy)
    with pytest.raises(RunLogError, match="inputs.csv"):
        read_run(copy / "inputs.csv", ("display",))


def test_a_run_with_faults_reads_its_mask_column_and_events(ugv_run, library_path, tmp_path):
    scenario = tmp_path / "faults.toml"
    scenario.write_text('duration = 1\n[[fault]]\nkind = "gps_jump"\nstart = 0.2\nduration = 0.3\nnorth_m = 5\n'
                        '[[fault]]\nkind = "gyro_stuck"\nstart = 0.4\naxis = "z"\n', encoding="utf-8")
    folder = tmp_path / "run"
    subprocess.run([str(ugv_run), str(scenario), "--library", str(library_path), "--out", str(folder),
                    "--quiet", "--no-progress"], check=True, timeout=300)
    run = read_run(folder)
    assert "faults" not in run["display"].dtype.names  # the truth carries no faults
    for name in ("sensors", "gps", "inputs"):
        mask = run[name]["faults"]
        assert mask.dtype == np.int64
        steps = run[name]["step"]
        expected = np.where((steps >= 200) & (steps < 500), 1, 0) | np.where(steps >= 400, 2, 0)
        assert (mask == expected).all(), name
    assert read_fault_events(folder) == [
        {"step": 200, "time_s": 0.2, "event": "start", "fault": 0, "kind": "gps_jump",
         "settings": "north_m=5 east_m=0 up_m=0"},
        {"step": 400, "time_s": 0.4, "event": "start", "fault": 1, "kind": "gyro_stuck", "settings": "axis=z"},
        {"step": 499, "time_s": 0.499, "event": "end", "fault": 0, "kind": "gps_jump",
         "settings": "north_m=5 east_m=0 up_m=0"},
        {"step": 1000, "time_s": 1.0, "event": "end", "fault": 1, "kind": "gyro_stuck", "settings": "axis=z"},
    ]
    (folder / "faults.csv").write_text("step,time_s,event\n1,0.001,start\n", encoding="utf-8")
    with pytest.raises(RunLogError, match="faults.csv: the header"):
        read_fault_events(folder)
    os.remove(folder / "faults.csv")
    with pytest.raises(RunLogError, match="faults.csv"):
        read_fault_events(folder)
