"""The campaigns of test_campaign_px4.py and test_campaign_ardupilot.py: the
same tests for each real autopilot, whose SITL build the environment names
(PX4_SITL_DIR, ARDUPILOT_SITL_DIR; the tests are skipped, saying so, without
it).

- Twelve missions of the example's 20 m square from origins drawn all over
  the globe, with any initial heading, on flat, sloped and hilly ground: on a
  local cluster of the default size for autopilot runs, every run passes its
  checks; a saved run scenario replays alone through one ugv-run. On a real
  scheduler with two workers, one of them SIGKILLed mid-campaign: its ugv-run
  and its autopilot go with it, and the table is the same.
- The example's mission file with three limits on the path deviation, one of
  them impossible, and one run whose autopilot is stopped with SIGSTOP as soon
  as it starts: the impossible check fails its run alone, the stopped one is
  killed at its wall-clock bound, the campaign exits 1 naming both; a saved
  run scenario with its copy of the mission file replays alone. No process of
  any run's ugv-run or autopilot is left (by process group).
"""

import json
import math
import os
import signal
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

import pytest

from campaign_support import Cluster, RunWatch, environment, finished, group_members, table, wait_for
from conftest import REPOSITORY

EXAMPLES = REPOSITORY / "examples"

KINDS = {
    "px4": ("PX4_SITL_DIR", EXAMPLES / "px4" / "mission.toml"),
    "ardupilot": ("ARDUPILOT_SITL_DIR", EXAMPLES / "ardupilot" / "mission.toml"),
}

GLOBE = """\
[campaign]
name = "{kind}-globe"
scenario = "{base}"
seed = 25
runs = 4

[[sweep]]
key = "terrain"
values = [
    {{ kind = "flat" }},
    {{ kind = "plane", slope_north = 0.05, slope_east = -0.03 }},
    {{ kind = "grid", file = "../../terrain/hill.csv", origin_north = -8.0, origin_east = -8.0, spacing = 2.0 }},
]

[[vary]]
key = "origin.latitude"
uniform = [-60.0, 60.0]

[[vary]]
key = "origin.longitude"
uniform = [-180.0, 180.0]

[[vary]]
key = "initial.yaw"
uniform = [0.0, 360.0]
"""

FAILURES = """\
[campaign]
name = "{kind}-failures"
scenario = "{base}"

[[sweep]]
key = "checks.max_path_deviation_m"
values = [5.0, 0.001, 5.0]
"""

# The checks of the example missions: on for every autopilot run.
CHECKS = ["waypoints", "mission_complete", "path_deviation", "failsafe"]
# A mission flown again ends within centimetres of where it did: PX4's
# threads do not run in lockstep with each other, and ArduPilot's run, on
# one CPU with ugv-run, varies too (4 mm to 6 cm seen; bit for bit the same
# unpinned).
POSITION_TOLERANCE_M = {"px4": 0.5, "ardupilot": 0.5}

# A campaign of twelve missions takes well under this.
CAMPAIGN_TIMEOUT_S = 600


def build_of(kind):
    variable = KINDS[kind][0]
    folder = os.environ.get(variable)
    if not folder:
        pytest.skip(f"{variable} is not set: the campaign of real {kind} missions needs its SITL build")
    return folder


def campaign(folder, file, *arguments, wait=True):
    command = [sys.executable, "-m", "ugv_plant.campaign", str(folder / file), *map(str, arguments)]
    if not wait:
        return subprocess.Popen(command, cwd=folder, env=environment(), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
    return subprocess.run(command, cwd=folder, env=environment(), capture_output=True, text=True,
                          timeout=CAMPAIGN_TIMEOUT_S)


def outcome_columns(rows):
    """What a table says about each run, without its figures."""
    keep = ("run", "status", "terrain", "origin.latitude", "origin.longitude", "initial.yaw", "autopilot",
            "verdict", *CHECKS, "error")
    return [{key: row[key] for key in keep} for row in rows]


def replay(ugv_run, scenario, folder):
    """A saved run scenario alone through one ugv-run: its summary."""
    result = subprocess.run([str(ugv_run), str(scenario), "--out", "replay", "--summary-json", "summary.json",
                             "--quiet", "--no-progress"], cwd=folder, capture_output=True, text=True,
                            timeout=CAMPAIGN_TIMEOUT_S)
    assert result.returncode == 0, result.stderr
    return json.loads((folder / "summary.json").read_text())


def globe_missions_with_a_worker_killed(kind, ugv_run, tmp_path):
    build_of(kind)
    base = EXAMPLES / "campaigns" / "missions" / f"{kind}-square.toml"
    (tmp_path / "globe.toml").write_text(GLOBE.format(kind=kind, base=base))
    ugv = ("--ugv-run", ugv_run)

    reference = campaign(tmp_path, "globe.toml", *ugv, "--out", "reference", "--keep-logs")
    assert reference.returncode == 0, reference.stderr
    assert f"campaign {kind}-globe: 12 runs, 0 failed" in reference.stdout
    rows = table(tmp_path / "reference")
    for row in rows:
        assert (row["status"], row["autopilot"], row["verdict"]) == ("ok", kind, "pass"), row
        assert [row[check] for check in CHECKS] == ["pass"] * len(CHECKS), row
        assert float(row["waypoints_m"]) < 2.0 and float(row["path_deviation_m"]) < 3.0
        assert (tmp_path / "reference" / "runs" / row["run"] / "autopilot" / "console.log").is_file()
    assert len({row["terrain"] for row in rows}) == 3 and len({row["origin.latitude"] for row in rows}) == 12

    # A saved run scenario alone, from another folder: the same mission, passed.
    summary = replay(ugv_run, tmp_path / "reference" / "runs" / "0009" / "scenario.toml", tmp_path)
    assert summary["verdict"] == "pass" and summary["autopilot"]["kind"] == kind
    row = rows[9]
    assert math.dist((summary["final_north_m"], summary["final_east_m"]),
                     (float(row["final_north_m"]), float(row["final_east_m"]))) <= POSITION_TOLERANCE_M[kind]

    # Two workers of three threads, one killed while it flies a mission.
    (tmp_path / "cluster").mkdir()
    cluster = Cluster(tmp_path / "cluster", workers=2, threads=3)
    victim = cluster.workers[0]
    watch = RunWatch(process.pid for process in cluster.workers)
    try:
        process = campaign(tmp_path, "globe.toml", *ugv, "--scheduler", cluster.address, "--out", "killed",
                           wait=False)
        try:
            wait_for(lambda: len(finished(tmp_path / "killed")) >= 2 and set(watch.running(victim.pid))
                     & set(watch.groups.values()), CAMPAIGN_TIMEOUT_S, "a mission under way on the victim")
            assert process.poll() is None, "the campaign ended before a worker could be killed"
            runs = [pid for pid, (_, owner) in list(watch.runs.items()) if owner == victim.pid]
            names = {watch.runs[pid][0] for pid in runs}
            groups = [group for group, name in list(watch.groups.items()) if name in names]
            victim.send_signal(signal.SIGKILL)
            victim.wait()
            wait_for(lambda: not any(group_members(pid) for pid in runs), 10, "the victim's ugv-run to go")
            wait_for(lambda: not any(group_members(group) for group in groups), 10, "the victim's autopilots to go")
            stdout, stderr = process.communicate(timeout=CAMPAIGN_TIMEOUT_S)
        finally:
            process.kill()
    finally:
        watch.close()
        cluster.stop()
    assert process.returncode == 0, stderr
    killed = table(tmp_path / "killed")
    assert outcome_columns(killed) == outcome_columns(rows)
    for before, after in zip(rows, killed):
        moved = math.dist((float(before["final_north_m"]), float(before["final_east_m"])),
                          (float(after["final_north_m"]), float(after["final_east_m"])))
        assert moved <= POSITION_TOLERANCE_M[kind], (before["run"], moved)
    assert watch.leftovers() == {}


def a_failed_check_and_a_hung_autopilot_fail_alone(kind, ugv_run, tmp_path):
    build_of(kind)
    (tmp_path / "failures.toml").write_text(FAILURES.format(kind=kind, base=KINDS[kind][1]))
    cluster = Cluster(tmp_path, workers=2, threads=2)
    # Run 0002's autopilot is stopped as soon as it exists: it never connects.
    watch = RunWatch((process.pid for process in cluster.workers), stop_runs={"0002"})
    try:
        result = campaign(tmp_path, "failures.toml", "--ugv-run", ugv_run, "--scheduler", cluster.address,
                          "--out", "out", "--run-timeout", 45, "--junit", tmp_path / "junit.xml")
    finally:
        watch.close()
        cluster.stop()
    assert result.returncode == 1, result.stderr
    assert "0002" in watch.stopped, "run 0002's autopilot was not seen in time to be stopped"
    rows = table(tmp_path / "out")
    assert [(row["status"], row["verdict"], row["path_deviation"]) for row in rows] == \
        [("ok", "pass", "pass"), ("failed", "fail", "fail"), ("failed", "", "")]
    assert rows[1]["error"].startswith("check failed: path_deviation (") and "limit 0.001 m)" in rows[1]["error"]
    assert rows[2]["error"] == ("no result within the wall-clock bound of 45 s: ugv-run was stopped with SIGTERM "
                                "before its first step (no logs)")
    assert f"run 0001 failed: {rows[1]['error']}" in result.stderr
    assert f"run 0002 failed: {rows[2]['error']}" in result.stderr and "run 0000 failed" not in result.stderr
    cases = ElementTree.parse(tmp_path / "junit.xml").getroot().findall("testsuite/testcase")
    assert [(case.get("name"), None if case.find("failure") is None else case.find("failure").get("type"))
            for case in cases] == [("0000", None), ("0001", "check_failed"), ("0002", "run_failed")]
    assert watch.leftovers() == {}
    # The run's scenario with its copy of the mission file, alone from another folder.
    folder = tmp_path / "out" / "runs" / "0000"
    mission = next((folder / "mission").iterdir())
    assert mission.read_bytes() == (KINDS[kind][1].parent / mission.name).read_bytes()
    (tmp_path / "elsewhere").mkdir()
    summary = replay(ugv_run, folder / "scenario.toml", tmp_path / "elsewhere")
    assert summary["verdict"] == "pass" and summary["autopilot"]["mission_complete"]
