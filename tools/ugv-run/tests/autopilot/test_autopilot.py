#!/usr/bin/python3
"""ugv-run --autopilot end to end.

    /usr/bin/python3 test_autopilot.py Standin          stand-in autopilots, always
    /usr/bin/python3 test_autopilot.py px4 CASE         the real PX4 from PX4_SITL_DIR
    /usr/bin/python3 test_autopilot.py ardupilot CASE   the real ArduPilot from ARDUPILOT_SITL_DIR

CASE: example (the example mission passes through its one command), killed
(the autopilot SIGKILLed mid-mission: status 4, logs kept), sigint, sigterm
(ugv-run interrupted: no process of the autopilot's group left). Without the
variable a real-autopilot case prints why and exits 77 (skipped).

Environment: UGV_RUN, UGV_PLANT_LIBRARY, UGV_RUN_EXAMPLES, and a scratch
folder UGV_RUN_TEST_WORK.
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

UGV_RUN = os.environ.get("UGV_RUN", "build/bin/ugv-run")
LIBRARY = os.environ.get("UGV_PLANT_LIBRARY", "build/lib/libugv_plant.so")
EXAMPLES = Path(os.environ.get("UGV_RUN_EXAMPLES", "examples"))
WORK = Path(os.environ.get("UGV_RUN_TEST_WORK", tempfile.gettempdir()))


def group_members(group):
    """Processes in process group `group` (zombies included)."""
    members = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            text = (entry / "stat").read_text()
        except OSError:
            continue
        fields = text[text.rindex(")") + 2:].split()
        if int(fields[2]) == group:
            members.append(int(entry.name))
    return members


def wait_group_gone(group, seconds=10.0):
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        if not group_members(group):
            return True
        time.sleep(0.05)
    return False


class Run:
    """ugv-run in the background, its standard error read as it comes."""

    def __init__(self, scenario, out, *extra, env=None):
        self.out = Path(out)
        self.summary = self.out.parent / (self.out.name + "-summary.json")
        command = [UGV_RUN, str(scenario), "--library", LIBRARY, "--out", str(self.out), "--no-progress",
                   "--summary-json", str(self.summary), *extra]
        self.stderr_path = self.out.parent / (self.out.name + "-stderr.txt")
        self.stderr_file = open(self.stderr_path, "w")
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=self.stderr_file, text=True,
                                        env={**os.environ, **(env or {})})

    def stderr(self):
        return self.stderr_path.read_text()

    def wait_for(self, pattern, seconds):
        until = time.monotonic() + seconds
        while time.monotonic() < until:
            match = re.search(pattern, self.stderr())
            if match:
                return match
            if self.process.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError(f"no {pattern!r} within {seconds} s:\n{self.stderr()}")

    def group(self):
        return int(self.wait_for(r"process group (\d+)", 60).group(1))

    def finish(self, seconds=300):
        stdout, _ = self.process.communicate(timeout=seconds)
        self.stderr_file.close()
        return self.process.returncode, stdout


def fresh(name):
    folder = WORK / name
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    return folder


class Standin(unittest.TestCase):
    """A stand-in for each autopilot's build: a script that ignores SIGTERM,
    starts a child of its own and never connects."""

    @classmethod
    def setUpClass(cls):
        cls.work = fresh("standin")
        cls.builds = {}
        script = "#!/bin/sh\ntrap '' TERM INT HUP\nsleep 1000 &\nsleep 1000\n"
        px4 = cls.work / "px4-build"
        (px4 / "bin").mkdir(parents=True)
        (px4 / "etc").mkdir()
        (px4 / "bin" / "px4").write_text(script)
        (px4 / "bin" / "px4-param").write_text("px4")  # a module command's stand-in file
        ardupilot = cls.work / "ardupilot-build"
        ardupilot.mkdir()
        (ardupilot / "ardurover").write_text(script)
        (ardupilot / "rover.parm").write_text("")
        (ardupilot / "rover-skid.parm").write_text("")
        for program in (px4 / "bin" / "px4", ardupilot / "ardurover"):
            program.chmod(0o755)
        cls.builds = {"px4": px4, "ardupilot": ardupilot}

    def scenario(self, name, autopilot):
        path = self.work / f"{name}.toml"
        path.write_text(f'duration = 60.0\n[autopilot]\n{autopilot}\n')
        return path

    def test_interrupted_or_killed_leaves_no_autopilot_process(self):
        for kind, mission in (("px4", EXAMPLES / "px4" / "square.plan"),
                              ("ardupilot", EXAMPLES / "ardupilot" / "square.waypoints")):
            for sent in (signal.SIGINT, signal.SIGTERM, signal.SIGKILL):
                with self.subTest(kind=kind, signal=sent.name):
                    out = self.work / f"run-{kind}-{sent.name}"
                    run = Run(EXAMPLES / kind / "mission.toml", out, "--mission", str(mission),
                              "--autopilot-dir", str(self.builds[kind]))
                    group = run.group()
                    time.sleep(0.3)
                    self.assertGreaterEqual(len(group_members(group)), 3)
                    run.process.send_signal(sent)
                    status, _ = run.finish(60)
                    self.assertEqual(status, -9 if sent == signal.SIGKILL else 128 + sent, run.stderr())
                    self.assertTrue(wait_group_gone(group), f"left behind: {group_members(group)}")
                    if sent == signal.SIGKILL:
                        # The autopilot worked in the staged run folder, which a killed run leaves behind.
                        staged = list(out.parent.glob(f".{out.name}.partial-*"))
                        self.assertEqual(len(staged), 1, staged)
                        self.assertTrue((staged[0] / "autopilot" / "console.log").exists())
                    else:
                        # Stopped while the autopilot booted: no step was run, so nothing is put in place.
                        self.assertFalse(out.exists())

    def test_bad_input_writes_nothing(self):
        plan = json.loads((EXAMPLES / "px4" / "square.plan").read_text())
        plan["mission"]["items"][2]["params"][4] = "north"
        bad_plan = self.work / "bad.plan"
        bad_plan.write_text(json.dumps(plan))
        lines = (EXAMPLES / "ardupilot" / "square.waypoints").read_text().splitlines()
        lines[3] = lines[3].rsplit("\t", 1)[0]  # 11 fields
        bad_waypoints = self.work / "bad.waypoints"
        bad_waypoints.write_text("\n".join(lines) + "\n")
        cases = [
            ("px4", ["--mission", str(bad_plan)], r"bad\.plan: mission\.items\[2\]\.params\[4\]: expected a number or null"),
            ("ardupilot", ["--mission", str(bad_waypoints)], r"bad\.waypoints:4: item 2: expected 12 fields"),
            ("px4", ["--mission", str(self.work / "none.plan")], r"none\.plan: cannot read the mission: no such file"),
            ("ardupilot", ["--mission", str(EXAMPLES / "px4" / "square.plan")], r"km from the scenario's origin"),
        ]
        for kind, extra, message in cases:
            with self.subTest(kind=kind, extra=extra):
                out = self.work / "bad-run"
                run = Run(EXAMPLES / kind / "mission.toml", out, "--autopilot-dir", str(self.builds[kind]), *extra)
                status, stdout = run.finish(60)
                self.assertEqual(status, 2, run.stderr())
                self.assertRegex(run.stderr(), message)
                self.assertFalse(out.exists(), "nothing is written")
                self.assertFalse(run.summary.exists())

    def test_scenario_autopilot_table(self):
        cases = [
            ('kind = "inav"', r"autopilot\.kind: must be \"px4\" or \"ardupilot\""),
            ('kind = "px4"\nmission = "a.plan"\nwaypoints = [[1, 2]]', r"a file or from waypoints, not both"),
            ('kind = "px4"\nparameters = { nav_acc_rad = 1 }', r"not a parameter name"),
            ('kind = "px4"\nparameters = { NAV_ACC_RAD = "one" }', r"expected a number"),
            ('kind = "px4"\nwaypoints = []', r"at least one"),
            ('kind = "px4"\nspeed = 3', r"unknown key"),
        ]
        for table, message in cases:
            with self.subTest(table=table):
                scenario = self.scenario("table", table)
                result = subprocess.run([UGV_RUN, str(scenario), "--check"], capture_output=True, text=True)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertRegex(result.stderr, message)
        # Without a kind anywhere, and a scenario's waypoints.
        scenario = self.scenario("nokind", "waypoints = [[10, 0]]")
        run = Run(scenario, self.work / "nokind-run", "--autopilot-dir", str(self.builds["px4"]))
        self.assertEqual(run.finish(30)[0], 2)
        self.assertIn("which autopilot?", run.stderr())
        # Several scenarios with an autopilot never run as a batch.
        result = subprocess.run([UGV_RUN, str(EXAMPLES / "px4" / "mission.toml"),
                                 str(EXAMPLES / "ardupilot" / "mission.toml"), "--library", LIBRARY,
                                 "--out", str(self.work / "batch")], capture_output=True, text=True)
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn("runs alone", result.stderr)

    def test_without_a_build_says_where_to_find_one(self):
        env = {k: v for k, v in os.environ.items() if k not in ("PX4_SITL_DIR", "ARDUPILOT_SITL_DIR")}
        result = subprocess.run([UGV_RUN, str(EXAMPLES / "px4" / "mission.toml"), "--library", LIBRARY,
                                 "--out", str(self.work / "nobuild")], capture_output=True, text=True, env=env)
        self.assertEqual(result.returncode, 2)
        self.assertIn("PX4_SITL_DIR", result.stderr)


class Real(unittest.TestCase):
    """One case with the real autopilot (KIND, CASE from the command line)."""

    KIND = "px4"
    CASE = "example"

    def test_case(self):
        kind, case = self.KIND, self.CASE
        work = fresh(f"{kind}-{case}")
        example = EXAMPLES / kind / "mission.toml"
        out = work / "run"
        run = Run(example, out, "--every", "1" if case == "example" else "10")
        group = run.group()
        if case == "example":
            status, stdout = run.finish()
            self.assertEqual(status, 0, stdout + run.stderr())
            summary = json.loads(run.summary.read_text())
            self.assertEqual(summary["finished"], "mission complete, vehicle stopped")
            self.assertEqual(summary["verdict"], "pass", summary.get("checks"))
            self.assertTrue(summary["autopilot"]["mission_complete"], summary["autopilot"])
            self.assertIn("4 of 4 points reached", summary["autopilot"]["outcome"])
            self.assertLess(summary["simulated_s"], summary_duration(example))
            self.assertRegex(stdout, r"mission      .*complete at")
            self.check_truth(out, kind)
            messages = (out / "autopilot" / "messages.csv").read_text()
            self.assertIn("Mission finished" if kind == "px4" else "Mission Complete", messages)
            self.assertTrue((out / "autopilot" / "console.log").stat().st_size > 0)
            if kind == "px4":
                self.check_lockstep(stdout)
            print(stdout)
        elif case == "killed":
            # Mid-mission: after the second waypoint's leg began.
            started = "Executing Mission" if kind == "px4" else "Mission: 2 WP"
            until = time.monotonic() + 240
            while started not in read(live_messages(out)):
                self.assertIsNone(run.process.poll(), run.stderr())
                self.assertLess(time.monotonic(), until, "the mission never started")
                time.sleep(0.1)
            time.sleep(1.0)
            # The autopilot's own process: the supervisor's child.
            autopilot = [pid for pid in group_members(group) if parent_of(pid) == group]
            self.assertTrue(autopilot, group_members(group))
            os.kill(autopilot[0], signal.SIGKILL)
            status, stdout = run.finish()
            self.assertEqual(status, 4, stdout + run.stderr())
            self.assertRegex(stdout, r"ended early  after \d+ steps")
            self.assertRegex(stdout, r"killed by signal 9")
            self.assertTrue((out / "display.csv").exists(), "logs kept")
            summary = json.loads(run.summary.read_text())
            self.assertEqual(summary["exit_status"], 4)
            self.assertFalse(summary["autopilot"]["mission_complete"])
            print(stdout)
        else:
            sent = signal.SIGINT if case == "sigint" else signal.SIGTERM
            # Once the autopilot runs and its ground station hears it.
            until = time.monotonic() + 120
            while len(read(live_messages(out)).splitlines()) < 2:
                self.assertIsNone(run.process.poll(), run.stderr())
                self.assertLess(time.monotonic(), until)
                time.sleep(0.1)
            self.assertGreaterEqual(len(group_members(group)), 2)
            run.process.send_signal(sent)
            status, _ = run.finish(60)
            self.assertNotEqual(status, 0)
            self.assertTrue(wait_group_gone(group), f"left behind: {group_members(group)}")
        self.assertTrue(wait_group_gone(group), f"left behind: {group_members(group)}")

    def check_truth(self, out, kind):
        """The true track passes every waypoint of the square within 2 m."""
        lines = (out / "display.csv").read_text().splitlines()
        header = lines[0].split(",")
        n, e = header.index("position_north_m"), header.index("position_east_m")
        track = [(float(v[n]), float(v[e])) for v in (line.split(",") for line in lines[1:])]
        for north, east in ((20, 0), (20, 20), (0, 20), (0, 0)):
            closest = min(((tn - north) ** 2 + (te - east) ** 2) ** 0.5 for tn, te in track)
            self.assertLess(closest, 2.0, f"waypoint ({north}, {east}): closest {closest:.2f} m")

    def check_lockstep(self, stdout):
        """The control period stays within PX4's own spacing."""
        m = re.search(r"\((\d+) refused for their time stamps\).*control period (\d+) ms \((\d+) to (\d+) ms; "
                      r"longest spacing (\d+) ms\)", stdout)
        self.assertIsNotNone(m, stdout)
        refused, period, shortest, longest, spacing = map(int, m.groups())
        self.assertEqual(refused, 0)
        self.assertLessEqual(longest, spacing)


def parent_of(pid):
    try:
        text = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return -1
    return int(text[text.rindex(")") + 2:].split()[1])


def live_messages(out):
    """The ground station's messages.csv while the run goes: the autopilot
    works in the staged run folder beside OUT until the run is put in place."""
    staged = sorted(out.parent.glob(f".{out.name}.partial-*"))
    return (staged[-1] if staged else out) / "autopilot" / "messages.csv"


def read(path):
    try:
        return Path(path).read_text()
    except OSError:
        return ""


def summary_duration(scenario):
    return float(re.search(r"^duration = ([\d.]+)", Path(scenario).read_text(), re.M).group(1))


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] in ("px4", "ardupilot"):
        variable = "PX4_SITL_DIR" if sys.argv[1] == "px4" else "ARDUPILOT_SITL_DIR"
        if not os.environ.get(variable):
            print(f"{variable} is not set: the {sys.argv[1]} end-to-end test ({sys.argv[2]}) is skipped")
            sys.exit(77)
        Real.KIND, Real.CASE = sys.argv[1], sys.argv[2]
        sys.argv = [sys.argv[0], "-v", "Real"]
    unittest.main()
