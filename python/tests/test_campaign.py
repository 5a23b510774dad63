"""Campaigns on real Dask clusters: a scheduler and workers started here on
127.0.0.1, and local clusters of one and of four workers.

One campaign of 20 short runs over a terrain grid (two sweeps, three draws)
is the reference: every way of running it must give the same table.
"""

import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys

import pytest

from campaign_support import Cluster, environment, finished, table, wait_for, without_wall_times
from conftest import REPOSITORY

EXAMPLES = pathlib.Path(os.environ.get("UGV_EXAMPLES") or REPOSITORY / "examples")

CAMPAIGN = """\
[campaign]
name = "test"
scenario = "base/hill.toml"
seed = 7
runs = 5

[[sweep]]
key = "driver.speed"
values = [1.5, 2.5]

[[sweep]]
key = "driver.waypoints"
values = [[[20.0, 20.0]], [[10.0, 30.0], [30.0, 10.0]]]

[[vary]]
key = "origin.latitude"
uniform = [-60.0, 60.0]

[[vary]]
key = "initial.yaw"
normal = [0.0, 20.0]

[[vary]]
key = "duration"
choice = [4, 6.5]
"""
KEYS = ["driver.speed", "driver.waypoints", "origin.latitude", "initial.yaw", "duration"]
FIGURES = ["simulated_s", "distance_m", "final_north_m", "final_east_m", "final_down_m",
           "final_heading_deg", "final_speed_m_s", "mean_gps_horizontal_error_m",
           "max_gps_horizontal_error_m", "mean_gps_vertical_error_m", "wall_s"]


@pytest.fixture(scope="module")
def work(tmp_path_factory, ugv_run):
    """The campaign file, its base scenario (the hill over a grid, given
    relatively) and a ugv-run that takes a quarter of a second longer per run
    and notes the process that started it."""
    folder = tmp_path_factory.mktemp("campaign")
    (folder / "base" / "terrain").mkdir(parents=True)
    shutil.copy(EXAMPLES / "hill.toml", folder / "base" / "hill.toml")
    shutil.copy(EXAMPLES / "terrain" / "hill.csv", folder / "base" / "terrain" / "hill.csv")
    (folder / "campaign.toml").write_text(CAMPAIGN)
    slow = folder / "slow-ugv-run"
    slow.write_text(f"#!/bin/sh\necho $PPID >> {folder}/started\nsleep 0.25\nexec {ugv_run} \"$@\"\n")
    slow.chmod(0o755)
    return folder


def campaign(work, *arguments, ugv_run, library, file="campaign.toml", wait=True, timeout=300):
    command = [sys.executable, "-m", "ugv_plant.campaign", str(work / file), "--ugv-run", str(ugv_run),
               "--library", str(library), *map(str, arguments)]
    if not wait:
        return subprocess.Popen(command, cwd=work, env=environment(), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
    return subprocess.run(command, cwd=work, env=environment(), capture_output=True, text=True, timeout=timeout)


@pytest.fixture
def cluster(tmp_path):
    started = Cluster(tmp_path, workers=2)
    yield started
    started.stop()


@pytest.fixture(scope="module")
def reference(work, ugv_run, library_path):
    """The campaign on a local cluster of one worker."""
    result = campaign(work, "--workers", "1", "--out", "reference", ugv_run=ugv_run, library=library_path)
    assert result.returncode == 0, result.stderr
    return without_wall_times(table(work / "reference"))


def test_reference_table_has_every_run_with_its_draws(work, reference):
    rows = table(work / "reference")
    assert list(rows[0]) == ["run", "status", *KEYS, *FIGURES, "error"]
    assert [row["run"] for row in rows] == [f"{i:04d}" for i in range(20)]
    assert {row["status"] for row in rows} == {"ok"} and {row["error"] for row in rows} == {""}
    # Sweeps in file order, the last fastest, five samples per point.
    assert [row["driver.speed"] for row in rows[::5]] == ["1.5", "1.5", "2.5", "2.5"]
    assert [json.loads(row["driver.waypoints"]) for row in rows[:10:5]] == [[[20.0, 20.0]],
                                                                        [[10.0, 30.0], [30.0, 10.0]]]
    latitudes = [float(row["origin.latitude"]) for row in rows]
    assert all(-60.0 <= lat <= 60.0 for lat in latitudes) and len(set(latitudes)) == 20
    assert {row["duration"] for row in rows} == {"4", "6.5"}
    # The keys reached the runs: each ran for its drawn duration.
    assert all(float(row["simulated_s"]) == float(row["duration"]) for row in rows)
    assert (work / "reference" / "report.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert (work / "reference" / "campaign.toml").read_text() == CAMPAIGN


def test_a_real_cluster_and_local_clusters_give_the_same_table(work, cluster, reference, ugv_run,
                                                              library_path, tmp_path):
    result = campaign(work, "--scheduler", cluster.address, "--keep-logs", "--out", "on-cluster",
                      ugv_run=ugv_run, library=library_path)
    assert result.returncode == 0, result.stderr
    assert "campaign test: 20 runs, 0 failed" in result.stdout
    assert without_wall_times(table(work / "on-cluster")) == reference
    hosts = {json.loads(path.read_text())["host"] for path in finished(work / "on-cluster")}
    assert hosts  # the workers said where they ran

    four = campaign(work, "--workers", "4", "--out", "four-workers", ugv_run=ugv_run, library=library_path)
    assert four.returncode == 0, four.stderr
    assert without_wall_times(table(work / "four-workers")) == reference

    # A saved run scenario alone, from elsewhere, reproduces the run: its end
    # pose and, byte for byte, the logs the worker brought back.
    rows = {row["run"]: row for row in reference}
    for run in ("0003", "0017"):
        run_folder = work / "on-cluster" / "runs" / run
        replay = subprocess.run([str(ugv_run), str(run_folder / "scenario.toml"), "--library", str(library_path),
                                 "--out", "replay", "--summary-json", "summary.json", "--quiet"],
                                cwd=tmp_path, capture_output=True, text=True, timeout=120)
        assert replay.returncode == 0, replay.stderr
        summary = json.loads((tmp_path / "summary.json").read_text())
        for figure in ("final_north_m", "final_east_m", "final_down_m", "final_heading_deg"):
            assert repr(float(summary[figure])) == rows[run][figure], (run, figure)
        for log in ("display.csv", "sensors.csv", "gps.csv", "inputs.csv", "run.mcap"):
            assert (tmp_path / "replay" / log).read_bytes() == (run_folder / log).read_bytes(), (run, log)
        shutil.rmtree(tmp_path / "replay")


def test_a_worker_killed_mid_campaign_changes_nothing(work, cluster, reference, library_path):
    process = campaign(work, "--scheduler", cluster.address, "--out", "killed", ugv_run=work / "slow-ugv-run",
                       library=library_path, wait=False)
    victim = cluster.workers[0]

    def runs_started_by_victim():
        started = work / "started"
        return started.read_text().split().count(str(victim.pid)) if started.is_file() else 0
    try:
        # Killed while it runs its second run (each takes 0.3 s, the gap between two is milliseconds).
        wait_for(lambda: runs_started_by_victim() >= 2 and len(finished(work / "killed")) >= 1, 120,
                 "the victim's second run")
        assert process.poll() is None, "the campaign ended before a worker could be killed"
        victim.send_signal(signal.SIGKILL)
        victim.wait()
        stdout, stderr = process.communicate(timeout=240)
    finally:
        process.kill()
    assert process.returncode == 0, stderr
    assert len(finished(work / "killed")) == 20
    assert without_wall_times(table(work / "killed")) == reference


KILLER_CAMPAIGN = """\
[campaign]
name = "killer"
scenario = "base/hill.toml"
runs = 64

[[vary]]
key = "duration"
uniform = [0.5, 1.0]
"""


def test_a_run_that_kills_its_worker_fails_alone(work, tmp_path, ugv_run, library_path):
    # 64 runs on two workers travel in groups of eight; run 0013 kills the
    # worker that runs it, every time, as a run that exhausts the worker's
    # memory would. The workers have nannies, which start them again.
    started = Cluster(tmp_path, workers=2, nanny=True)
    try:
        (work / "killer.toml").write_text(KILLER_CAMPAIGN)
        killer = tmp_path / "killer-ugv-run"
        killer.write_text(f"#!/bin/sh\ncase \" $* \" in *\" --check \"*) exec {ugv_run} \"$@\";; esac\n"
                          "if grep -q '^# Run 0013 ' scenario.toml; then kill -9 $PPID; exit 9; fi\n"
                          f"exec {ugv_run} \"$@\"\n")
        killer.chmod(0o755)
        result = campaign(work, "--scheduler", started.address, "--out", tmp_path / "out", ugv_run=killer,
                          library=library_path, file="killer.toml")
    finally:
        started.stop()
    assert result.returncode == 1, result.stderr
    rows = table(tmp_path / "out")
    assert [row["run"] for row in rows if row["status"] != "ok"] == ["0013"]
    assert "KilledWorker" in rows[13]["error"]
    assert all(row["error"] == "" and row["simulated_s"] != "" for row in rows if row["run"] != "0013")
    assert "64 runs, 1 failed" in result.stdout and "Traceback" not in result.stderr


def test_resume_continues_an_interrupted_campaign(work, reference, library_path):
    shutil.copy(work / "campaign.toml", work / "resumed.toml")
    out = work / "resumed"
    process = campaign(work, "--workers", "2", "--out", out, ugv_run=work / "slow-ugv-run",
                       library=library_path, file="resumed.toml", wait=False)
    try:
        wait_for(lambda: len(finished(out)) >= 3, 120, "the first results")
        process.send_signal(signal.SIGINT)
        _, stderr = process.communicate(timeout=120)
    finally:
        process.kill()
    assert process.returncode == 1
    assert "--resume" in stderr and "Traceback" not in stderr
    assert not (out / "results.csv").exists()
    kept = {path: path.stat().st_mtime_ns for path in finished(out)}
    assert 3 <= len(kept) < 20

    again = campaign(work, "--out", out, ugv_run=work / "slow-ugv-run", library=library_path, file="resumed.toml")
    assert again.returncode == 2 and "--resume" in again.stderr
    (work / "resumed.toml").write_text(CAMPAIGN.replace("seed = 7", "seed = 8"))
    changed = campaign(work, "--resume", "--out", out, ugv_run=work / "slow-ugv-run", library=library_path,
                       file="resumed.toml")
    assert changed.returncode == 2 and "has changed" in changed.stderr
    shutil.copy(work / "campaign.toml", work / "resumed.toml")

    resumed = campaign(work, "--resume", "--workers", "4", "--out", out, ugv_run=work / "slow-ugv-run",
                       library=library_path, file="resumed.toml")
    assert resumed.returncode == 0, resumed.stderr
    assert f"{len(kept)} reused" in resumed.stdout
    assert without_wall_times(table(out)) == reference
    assert {path: path.stat().st_mtime_ns for path in kept} == kept, "finished runs were run again"


def _damage(out, run, how):
    """Damages the result.json of a run of a finished campaign."""
    path = out / "runs" / run / "result.json"
    result = json.loads(path.read_text())
    if how == "a folder":
        path.unlink()
        path.mkdir()
        (path / "note").write_text("a folder in the way\n")
        return
    if how == "a FIFO":
        path.unlink()
        os.mkfifo(path)
        return
    if how == "a list":
        result = [result]
    elif how == "truncated":
        path.write_text(path.read_text()[:40])
        return
    elif how == "an empty summary":
        result["summary"] = {}
    elif how == "a figure as text":
        result["summary"]["distance_m"] = str(result["summary"]["distance_m"] + 1.0)
    elif how == "a figure as a list":
        result["summary"]["final_north_m"] = [result["summary"]["final_north_m"]]
    elif how == "digests as lists":
        result["build"] = {"ugv_run": ["0" * 64], "library": ["1" * 64]}
    elif how == "another run's":
        result = json.loads((out / "runs" / "0000" / "result.json").read_text())
    path.write_text(json.dumps(result))


DAMAGED_RESULTS = ["a folder", "a FIFO", "a list", "truncated", "an empty summary", "a figure as text",
                   "a figure as a list", "digests as lists", "another run's"]


def test_resume_runs_again_the_runs_whose_result_is_damaged(work, reference, ugv_run, library_path, tmp_path):
    out = tmp_path / "out"
    shutil.copytree(work / "reference", out)
    damaged = {f"{index:04d}": how for index, how in enumerate(DAMAGED_RESULTS, start=1)}
    for run, how in damaged.items():
        _damage(out, run, how)
    resumed = campaign(work, "--resume", "--workers", "2", "--out", out, ugv_run=ugv_run, library=library_path,
                       timeout=120)
    assert resumed.returncode == 0, resumed.stderr
    assert "Traceback" not in resumed.stderr
    assert f"{20 - len(damaged)} reused" in resumed.stdout
    for run, how in damaged.items():
        assert f"runs/{run}/result.json: " in resumed.stderr and f"run {run} runs again" in resumed.stderr, how
        result = json.loads((out / "runs" / run / "result.json").read_text())
        assert result["run"] == run and result["status"] == "ok", how
    assert without_wall_times(table(out)) == reference
    # A folder in the way is moved aside, not removed.
    assert (out / "runs" / "0001" / "result.json.damaged-1" / "note").is_file()


def test_runs_from_two_builds_are_reported(work, ugv_run, library_path, reference, tmp_path):
    out = tmp_path / "out"
    first = campaign(work, "--workers", "2", "--out", out, ugv_run=ugv_run, library=library_path)
    assert first.returncode == 0, first.stderr
    for index in range(10, 20):
        (out / "runs" / f"{index:04d}" / "result.json").unlink()
    # Another build: the same library with one more byte at the end (it loads and runs the same).
    other = tmp_path / "libugv_plant-other.so"
    other.write_bytes(library_path.read_bytes() + b"\0")
    resumed = campaign(work, "--resume", "--workers", "2", "--out", out, ugv_run=ugv_run, library=other)
    assert resumed.returncode == 1
    assert "2 different builds" in resumed.stderr
    assert "10 runs (0000, 0001, 0002, ...)" in resumed.stderr and "10 runs (0010, 0011, 0012, ...)" in resumed.stderr
    assert without_wall_times(table(out)) == reference


def test_failed_runs_are_rows_and_fail_the_campaign(work, ugv_run, tmp_path):
    broken = tmp_path / "libbroken.so"
    broken.write_bytes(b"not a library")
    result = campaign(work, "--workers", "2", "--out", tmp_path / "out", ugv_run=ugv_run, library=broken)
    assert result.returncode == 1
    rows = table(tmp_path / "out")
    assert len(rows) == 20
    for row in rows:
        assert row["status"] == "failed"
        assert "libbroken.so" in row["error"]
        assert all(row[figure] == "" for figure in FIGURES)
        assert row["origin.latitude"] != ""
    assert "20 runs, 20 failed" in result.stdout
    assert (tmp_path / "out" / "report.png").is_file()


def test_ugv_run_defaults_to_the_build_of_the_checkout():
    build = REPOSITORY / "build" / "bin" / "ugv-run"
    if not build.is_file():
        pytest.skip(f"no release build in this checkout: {build}")
    from ugv_plant.campaign.command_line import default_ugv_run
    assert default_ugv_run() == build


BASE = """\
[campaign]
name = "bad"
scenario = "base/hill.toml"
seed = 1
runs = 2
"""

BAD_CAMPAIGNS = [
    ("unknown campaign key", BASE + "seeed = 3\n", ["campaign.seeed", "unknown key"]),
    ("unknown top-level table", BASE + "[sweeps]\nkey = 'duration'\n", ["sweeps", "unknown key"]),
    ("key the scenario lacks", BASE + "[[sweep]]\nkey = 'driver.sped'\nvalues = [1.0]\n",
     ["driver.sped", "run 0000", "unknown key", "(and 1 more run)"]),
    ("key of another terrain kind", BASE + "[[vary]]\nkey = 'terrain.slope_north'\nuniform = [0, 0.1]\n",
     ["terrain.slope_north", "run 0000", "unknown key"]),
    ("drawn value the scenario rejects", BASE + "[[vary]]\nkey = 'driver.speed'\nuniform = [-2.0, -1.0]\n",
     ["driver.speed", "run 0000 (driver.speed = -1.", "must be greater than zero"]),
    ("one bad swept value", BASE + "[[sweep]]\nkey = 'duration'\nvalues = [3.0, 'long']\n",
     ["duration", "run 0002 (duration = long)", "expected a number"]),
    ("value that makes another key wrong", BASE + "[[sweep]]\nkey = 'terrain.kind'\nvalues = ['step']\n",
     ["campaign.scenario", "run 0000 (terrain.kind = step)", "terrain.file: unknown key"]),
    ("key through a value", BASE + "[[sweep]]\nkey = 'duration.seconds'\nvalues = [3.0]\n",
     ["duration.seconds", "not a table"]),
    ("key given twice", BASE + "[[sweep]]\nkey = 'duration'\nvalues = [3.0]\n"
                               "[[vary]]\nkey = 'duration'\nchoice = [3.0]\n", ["duration", "given twice"]),
    ("two distributions", BASE + "[[vary]]\nkey = 'initial.yaw'\nuniform = [0, 1]\nnormal = [0, 1]\n",
     ["initial.yaw", "exactly one of"]),
    ("uniform upside down", BASE + "[[vary]]\nkey = 'initial.yaw'\nuniform = [10, 0]\n",
     ["initial.yaw", "above high"]),
    ("integer of a fraction", BASE + "[[vary]]\nkey = 'noise.seed'\ninteger = [1, 2.5]\n",
     ["noise.seed", "integer: expected [low, high], two integers"]),
    ("drawn seed the scenario rejects", BASE + "[[vary]]\nkey = 'noise.seed'\ninteger = [-5, -1]\n",
     ["noise.seed", "run 0000 (noise.seed = -", "must lie within 0 and 9223372036854775807"]),
    ("empty sweep", BASE + "[[sweep]]\nkey = 'initial.yaw'\nvalues = []\n", ["initial.yaw", "non-empty"]),
    ("name leaving the folder", BASE.replace('"bad"', '"../bad"'), ["campaign.name"]),
    ("missing base scenario", BASE.replace("base/hill.toml", "nowhere.toml"),
     ["campaign.scenario", "nowhere.toml"]),
    ("not TOML", "[campaign\n", ["not valid TOML"]),
]


@pytest.mark.parametrize("name, text, fragments", BAD_CAMPAIGNS, ids=[case[0] for case in BAD_CAMPAIGNS])
def test_bad_campaign_files_are_refused_before_anything_runs(work, ugv_run, library_path, tmp_path,
                                                            name, text, fragments):
    file = work / "bad.toml"
    file.write_text(text)
    result = campaign(work, "--out", tmp_path / "out", ugv_run=ugv_run, library=library_path, file="bad.toml")
    assert result.returncode == 2, result.stderr
    assert str(file) in result.stderr
    for fragment in fragments:
        assert fragment in result.stderr
    assert "Traceback" not in result.stderr
    assert not (tmp_path / "out").exists()


def _input_files(folder, case):
    """Sets up a campaign in `folder` whose one input file is bad; returns the campaign file."""
    base = folder / "base"
    (base / "terrain").mkdir(parents=True)
    shutil.copy(EXAMPLES / "hill.toml", base / "hill.toml")
    shutil.copy(EXAMPLES / "terrain" / "hill.csv", base / "terrain" / "hill.csv")
    file = folder / "campaign.toml"
    text = BASE
    if case == "campaign file a FIFO":
        os.mkfifo(file)
        return file
    if case == "base scenario a folder":
        text = BASE.replace("base/hill.toml", "base/folder.toml")
        (base / "folder.toml").mkdir()
    elif case == "grid a FIFO":
        (base / "terrain" / "hill.csv").unlink()
        os.mkfifo(base / "terrain" / "hill.csv")
    elif case == "grid an endless device":
        text += "[[sweep]]\nkey = 'terrain.file'\nvalues = ['/dev/zero']\n"
    elif case == "grid over 64 MiB":
        with open(base / "terrain" / "hill.csv", "r+b") as stream:
            stream.truncate(64 * 1024 * 1024 + 1)  # sparse: no disk taken
    elif case == "grid climbing to the password file":
        text += "[[sweep]]\nkey = 'terrain.file'\nvalues = ['" + "../" * len(folder.parts) + "etc/passwd']\n"
    file.write_text(text)
    return file


BAD_INPUT_FILES = [
    ("campaign file a FIFO", ["the campaign file", "not a regular file (a FIFO)"]),
    ("base scenario a folder", ["campaign.scenario", "folder.toml", "not a regular file (a folder)"]),
    ("grid a FIFO", ["campaign.scenario", "terrain.file", "hill.csv", "not a regular file (a FIFO)"]),
    ("grid an endless device", ["terrain.file", "run 0000", "/dev/zero", "not a regular file (a character device)"]),
    ("grid over 64 MiB", ["campaign.scenario", "terrain.file", "hill.csv", "more than the limit", "(64 MiB)"]),
    ("grid climbing to the password file", ["terrain.file", "run 0000", "etc/passwd"]),
]


@pytest.mark.parametrize("case, fragments", BAD_INPUT_FILES, ids=[case for case, _ in BAD_INPUT_FILES])
def test_input_files_are_regular_files_of_bounded_size(ugv_run, library_path, tmp_path, case, fragments):
    # Each would hang, fill the memory, or copy another file into the message.
    file = _input_files(tmp_path, case)
    result = campaign(tmp_path, "--out", tmp_path / "out", ugv_run=ugv_run, library=library_path, file=file.name,
                      timeout=60)
    assert result.returncode == 2, result.stderr
    assert str(file) in result.stderr and "Traceback" not in result.stderr
    for fragment in fragments:
        assert fragment in result.stderr
    first_line = pathlib.Path("/etc/passwd").read_text().splitlines()[0]
    assert first_line not in result.stderr and first_line.split(":")[0] + ":" not in result.stderr
    assert not (tmp_path / "out").exists()


NOISE_CAMPAIGN = """\
[campaign]
name = "noise"
scenario = "{scenario}"
seed = 3
runs = 4

[[sweep]]
key = "duration"
values = [20.0]

[[vary]]
key = "noise.seed"
integer = [1, 2147483647]
"""


def test_a_campaign_varying_the_noise_seed_spreads_the_gps_error(tmp_path, ugv_run, tools_library_path):
    """Four runs of one route, each with its own noise seed (the `integer`
    draw): the same truth, four GPS errors of the same size, and the report."""
    (tmp_path / "noise.toml").write_text(NOISE_CAMPAIGN.format(scenario=EXAMPLES / "square.toml"))
    result = campaign(tmp_path, "--workers", "2", "--out", "out", ugv_run=ugv_run, library=tools_library_path,
                      file="noise.toml")
    assert result.returncode == 0, result.stderr
    rows = table(tmp_path / "out")
    seeds = [int(row["noise.seed"]) for row in rows]
    assert len(set(seeds)) == 4 and all(1 <= seed <= 2147483647 for seed in seeds)
    assert len({row["final_north_m"] for row in rows}) == 1  # the noise never moves the vehicle
    errors = [float(row["mean_gps_vertical_error_m"]) for row in rows]
    assert len(set(errors)) == 4
    assert all(abs(error - 0.116) < 0.116 * 0.25 for error in errors)
    for row in rows:
        record = json.loads((tmp_path / "out/runs" / row["run"] / "result.json").read_text())
        assert record["summary"]["noise_seed"] == int(row["noise.seed"])
    assert (tmp_path / "out/report.png").stat().st_size > 0


def test_the_example_campaigns_are_valid(ugv_run):
    """The examples' every run passes `ugv-run --check` (the draws included)."""
    from ugv_plant.campaign.campaign_file import load_base_scenario, load_campaign
    from ugv_plant.campaign.runs import build_runs, check_runs
    for name in ("globe.toml", "noise.toml"):
        loaded = load_campaign(EXAMPLES / "campaigns" / name)
        runs = build_runs(loaded, load_base_scenario(loaded))
        check_runs(loaded, runs, ugv_run)
        assert len({run.values["noise.seed"] for run in runs}) == len(runs), name
