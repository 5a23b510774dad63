"""Campaigns whose scenario flies an autopilot, with stand-ins for the
autopilots' builds (a script that ignores SIGTERM, starts a child and never
connects), so that they always run: the wall-clock bound, a worker killed
mid-run, a worker without the build, the mission file and the autopilot's
parameters as campaign keys; and a failed check as a row of its own, with a
driver scenario. The real PX4 and ArduPilot fly in test_campaign_px4.py and
test_campaign_ardupilot.py.
"""

import json
import os
import signal
import socket
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

import pytest

from campaign_support import Cluster, RunWatch, environment, group_members, table, wait_for
from conftest import REPOSITORY

EXAMPLES = REPOSITORY / "examples"

STANDIN = "#!/bin/sh\ntrap '' TERM INT HUP\nsleep 1000 &\nsleep 1000\n"

BASE = """\
duration = 30.0
[autopilot]
kind = "px4"
{mission}
[[timeline]]
time = 0.0
data = [1.0]
"""

CAMPAIGN = """\
[campaign]
name = "standin"
scenario = "base.toml"
seed = 3
runs = {runs}

[[vary]]
key = "initial.yaw"
uniform = [0.0, 360.0]
{more}
"""


@pytest.fixture
def work(tmp_path):
    """A stand-in PX4 build and a campaign folder."""
    build = tmp_path / "px4-standin"
    (build / "bin").mkdir(parents=True)
    (build / "etc").mkdir()
    (build / "bin" / "px4").write_text(STANDIN)
    (build / "bin" / "px4").chmod(0o755)
    (build / "bin" / "px4-param").write_text("px4")  # a module command's stand-in file
    (tmp_path / "base.toml").write_text(BASE.format(mission="waypoints = [[10.0, 0.0], [10.0, 10.0]]"))
    return tmp_path


def write_campaign(work, runs, more=""):
    (work / "campaign.toml").write_text(CAMPAIGN.format(runs=runs, more=more))


def campaign(work, *arguments, ugv_run, wait=True, env=None, timeout=300):
    command = [sys.executable, "-m", "ugv_plant.campaign", str(work / "campaign.toml"), "--ugv-run", str(ugv_run),
               "--out", str(work / "out"), *map(str, arguments)]
    env = {**environment(), **(env or {})}
    if not wait:
        return subprocess.Popen(command, cwd=work, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)
    return subprocess.run(command, cwd=work, env=env, capture_output=True, text=True, timeout=timeout)


def bound_error(seconds):
    return (f"no result within the wall-clock bound of {seconds} s: ugv-run was stopped with SIGTERM before its "
            "first step (no logs)")


def test_a_hung_autopilot_is_stopped_at_the_bound_and_nothing_is_left(work, ugv_run):
    write_campaign(work, runs=3)
    cluster = Cluster(work, workers=2, environments={i: {"PX4_SITL_DIR": str(work / "px4-standin")}
                                                     for i in range(2)})
    watch = RunWatch(process.pid for process in cluster.workers)
    try:
        result = campaign(work, "--scheduler", cluster.address, "--run-timeout", 3, "--junit", work / "junit.xml",
                          ugv_run=ugv_run)
    finally:
        watch.close()
        cluster.stop()
    assert result.returncode == 1, result.stderr
    rows = table(work / "out")
    assert [(row["status"], row["autopilot"], row["error"]) for row in rows] == [("failed", "px4", bound_error(3))] * 3
    assert all(row["simulated_s"] == "" for row in rows)
    for run in ("0000", "0001", "0002"):
        assert f"run {run} failed: {bound_error(3)}" in result.stderr
    # Every run's ugv-run and its autopilot's process group, stand-in children included, are gone.
    assert len(watch.runs) == 3 and len(watch.groups) == 3
    assert watch.leftovers() == {}
    cases = ElementTree.parse(work / "junit.xml").getroot().findall("testsuite/testcase")
    assert [(case.get("name"), case.find("failure").get("type")) for case in cases] == \
        [("0000", "run_failed"), ("0001", "run_failed"), ("0002", "run_failed")]


def test_a_worker_killed_mid_run_takes_its_run_and_autopilot_with_it(work, ugv_run):
    write_campaign(work, runs=2)
    cluster = Cluster(work, workers=2, environments={i: {"PX4_SITL_DIR": str(work / "px4-standin")}
                                                     for i in range(2)})
    victim = cluster.workers[0]
    watch = RunWatch(process.pid for process in cluster.workers)
    try:
        process = campaign(work, "--scheduler", cluster.address, "--run-timeout", 8, ugv_run=ugv_run, wait=False)
        try:
            wait_for(lambda: watch.running(victim.pid) and any(
                name in watch.groups.values() for name in watch.running(victim.pid)), 60, "a run on the victim")
            victim_runs = [pid for pid, (_, owner) in list(watch.runs.items()) if owner == victim.pid]
            victim_groups = [group for group, name in list(watch.groups.items())
                             if name in {watch.runs[pid][0] for pid in victim_runs}]
            victim.send_signal(signal.SIGKILL)
            victim.wait()
            # Its ugv-run dies with it (PR_SET_PDEATHSIG), and the autopilot's
            # supervisor then kills the autopilot's group: long before the bound.
            wait_for(lambda: not any(os.path.exists(f"/proc/{pid}") for pid in victim_runs), 5,
                     "the killed worker's ugv-run to go")
            wait_for(lambda: not any(group_members(group) for group in victim_groups), 5,
                     "the killed worker's autopilot to go")
            _, stderr = process.communicate(timeout=120)
        finally:
            process.kill()
    finally:
        watch.close()
        cluster.stop()
    # The run went again on the other worker, with an autopilot of its own, and hung to its bound there too.
    assert process.returncode == 1, stderr
    assert [row["error"] for row in table(work / "out")] == [bound_error(8)] * 2
    assert len(watch.groups) == 3 and watch.leftovers() == {}


def test_a_worker_without_the_build_fails_its_runs_with_the_reason(work, ugv_run):
    write_campaign(work, runs=8)
    broken = work / "not-a-build"
    broken.mkdir()
    cluster = Cluster(work, workers=2, environments={0: {"PX4_SITL_DIR": None}, 1: {"PX4_SITL_DIR": str(broken)}})
    try:
        result = campaign(work, "--scheduler", cluster.address, ugv_run=ugv_run)
    finally:
        cluster.stop()
    assert result.returncode == 1
    host = socket.gethostname()
    reasons = {row["error"] for row in table(work / "out")}
    assert reasons <= {f"no PX4 build on the worker on {host}: set PX4_SITL_DIR to the folder of its SITL build in "
                       "the environment of the dask worker",
                       f"PX4_SITL_DIR={broken} on {host} is no PX4 SITL build: it has no bin/px4, etc"}, reasons
    assert len(reasons) == 2  # each worker took some of the runs


def test_the_mission_file_and_the_parameters_are_campaign_keys(work, ugv_run, tmp_path):
    (work / "base.toml").write_text(BASE.format(mission='mission = "plans/square.plan"'))
    (work / "plans").mkdir()
    (work / "plans" / "square.plan").write_bytes((EXAMPLES / "px4" / "square.plan").read_bytes())
    write_campaign(work, runs=2, more='[[sweep]]\nkey = "autopilot.parameters.NAV_ACC_RAD"\nvalues = [1.0, 1.5]\n')
    result = campaign(work, "--workers", 2, "--run-timeout", 1, ugv_run=ugv_run,
                      env={"PX4_SITL_DIR": str(work / "px4-standin")})
    assert result.returncode == 1, result.stderr  # the stand-in never connects: every run at its bound
    rows = table(work / "out")
    assert [row["autopilot.parameters.NAV_ACC_RAD"] for row in rows] == ["1.0", "1.0", "1.5", "1.5"]
    for row in rows:
        folder = work / "out" / "runs" / row["run"]
        # The run carries its copy of the mission; its scenario names it beside itself.
        assert (folder / "mission" / "square.plan").read_bytes() == (work / "plans" / "square.plan").read_bytes()
        scenario = (folder / "scenario.toml").read_text()
        assert 'mission = "mission/square.plan"' in scenario
        assert f"NAV_ACC_RAD = {row['autopilot.parameters.NAV_ACC_RAD']}" in scenario
        check = subprocess.run([str(ugv_run), "--check", str(folder / "scenario.toml")], cwd=tmp_path,
                               capture_output=True, text=True)
        assert check.returncode == 0, check.stderr

    # A mission file for one place cannot fly from origins all over the globe:
    # refused before anything runs, naming the key and the run's values.
    write_campaign(work, runs=2, more='[[vary]]\nkey = "origin.latitude"\nuniform = [-60.0, 60.0]\n')
    result = campaign(work, "--workers", 2, ugv_run=ugv_run)
    assert result.returncode == 2
    assert "campaign.scenario: " in result.stderr and ": autopilot.mission: run 0000 (initial.yaw = " in result.stderr
    assert "km from the scenario's origin" in result.stderr
    # A parameter name the scenario format refuses.
    write_campaign(work, runs=1, more='[[sweep]]\nkey = "autopilot.parameters.nav_acc_rad"\nvalues = [1.0]\n')
    result = campaign(work, "--workers", 1, ugv_run=ugv_run)
    assert result.returncode == 2 and "autopilot.parameters.nav_acc_rad: run 0000" in result.stderr, result.stderr


CHECKED_CAMPAIGN = """\
[campaign]
name = "checked"
scenario = "{scenario}"

[[sweep]]
key = "checks.waypoint_radius_m"
values = [2.0, 0.0001, 2.0]
"""


def test_a_failed_check_is_a_failed_row_with_its_figures(tmp_path, ugv_run, library_path):
    base = tmp_path / "square.toml"
    base.write_text((EXAMPLES / "square.toml").read_text() + "\n[checks]\nmax_path_deviation_m = 5.0\n")
    (tmp_path / "campaign.toml").write_text(CHECKED_CAMPAIGN.format(scenario=base))
    result = campaign(tmp_path, "--workers", 2, "--library", library_path, "--junit", tmp_path / "junit.xml",
                      ugv_run=ugv_run)
    assert result.returncode == 1
    assert "3 runs, 1 failed (1 of them a check)" in result.stdout
    assert "ugv_plant.campaign: run 0001 failed: check failed: waypoints (" in result.stderr
    assert "limit 0.0001 m)" in result.stderr and "run 0000" not in result.stderr
    rows = table(tmp_path / "out")
    assert list(rows[0])[-6:] == ["verdict", "waypoints", "waypoints_m", "path_deviation", "path_deviation_m",
                                  "error"]
    assert "autopilot" not in rows[0]
    assert [(row["status"], row["verdict"], row["waypoints"], row["path_deviation"]) for row in rows] == \
        [("ok", "pass", "pass", "pass"), ("failed", "fail", "fail", "pass"), ("ok", "pass", "pass", "pass")]
    # It ran through: its figures stand, the same as its neighbours' (only the limit differs).
    assert rows[1]["simulated_s"] == rows[0]["simulated_s"] and rows[1]["final_north_m"] == rows[0]["final_north_m"]
    assert 0.0001 < float(rows[1]["waypoints_m"]) < 2.0
    result_json = json.loads((tmp_path / "out" / "runs" / "0001" / "result.json").read_text())
    assert result_json["exit_status"] == 1 and result_json["summary"]["verdict"] == "fail"
    suite = ElementTree.parse(tmp_path / "junit.xml").getroot().find("testsuite")
    assert (suite.get("tests"), suite.get("failures")) == ("3", "1")
    cases = {case.get("name"): case for case in suite.findall("testcase")}
    failure = cases["0001"].find("failure")
    assert failure.get("type") == "check_failed" and failure.get("message").startswith("check failed: waypoints (")
    assert failure.text.startswith("waypoints: point 0 ") and "not passed within" in failure.text
    assert cases["0000"].find("failure") is None
    assert [(p.get("name"), p.get("value")) for p in cases["0001"].findall("properties/property")] == \
        [("checks.waypoint_radius_m", "0.0001")]
    # --resume runs the failed run again (and it fails again); the others are kept.
    resumed = campaign(tmp_path, "--resume", "--workers", 1, "--library", library_path, ugv_run=ugv_run)
    assert resumed.returncode == 1 and "2 reused" in resumed.stdout
    assert [row["status"] for row in table(tmp_path / "out")] == ["ok", "failed", "ok"]
