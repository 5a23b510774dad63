"""ugv-run's verdict: the scenario's [checks], exit status 1, the checks in the
summary and its JSON, and the JUnit report (read with xml.etree, a real XML
parser).

Paths come from CTest through the environment, as for test_ugv_run.py.
"""

import json
import os
import pathlib
import re
import shutil
import socket
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

from test_summary_json import mavlink_heartbeat

UGV_RUN = os.environ["UGV_RUN"]
LIBRARY = os.environ["UGV_PLANT_LIBRARY"]
EXAMPLES = pathlib.Path(os.environ["UGV_RUN_EXAMPLES"])

CHECK_KEYS = {"name", "key", "applicable", "passed", "figure", "limit", "unit", "message"}


def run(args, cwd, library=LIBRARY):
    return subprocess.run([UGV_RUN, "--library", library, "--no-progress", *map(str, args)], cwd=cwd,
                          capture_output=True, text=True, timeout=300)


def square_with(checks):
    """examples/square.toml with a [checks] table of the given lines."""
    return (EXAMPLES / "square.toml").read_text() + "\n[checks]\n" + "".join(f"{line}\n" for line in checks)


def test_cases(path):
    """The JUnit report's test cases: name -> (failure message or None, skipped)."""
    root = ElementTree.parse(path).getroot()
    assert root.tag == "testsuites", root.tag
    suites = root.findall("testsuite")
    assert len(suites) == 1, suites
    cases = {}
    for case in suites[0].findall("testcase"):
        failure = case.find("failure")
        cases[case.get("name")] = (failure.get("message") if failure is not None else None,
                                   case.find("skipped") is not None)
    assert int(suites[0].get("tests")) == len(cases)
    assert int(suites[0].get("failures")) == sum(1 for message, _ in cases.values() if message is not None)
    return cases


class Verdict(unittest.TestCase):
    def setUp(self):
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="ugv-run-checks-"))

    def tearDown(self):
        shutil.rmtree(self.work)

    def write(self, name, text):
        (self.work / name).write_text(text)
        return self.work / name

    def test_a_reachable_radius_passes_and_an_unreachable_one_fails_naming_the_check(self):
        limits = ["mission_timeout_s = 50", "max_path_deviation_m = 1"]
        for radius, status in ((2, 0), (0.01, 1)):
            with self.subTest(radius=radius):
                scenario = self.write(f"square-{radius}.toml", square_with([f"waypoint_radius_m = {radius}", *limits]))
                out = self.work / f"out-{radius}"
                result = run([scenario, "--out", out, "--summary-json", out.with_suffix(".json"),
                              "--junit", out.with_suffix(".xml")], self.work)
                self.assertEqual(result.returncode, status, result.stderr)
                # The logs are kept either way.
                self.assertTrue((out / "display.csv").is_file())
                summary = json.loads(out.with_suffix(".json").read_text())
                self.assertEqual(summary["exit_status"], status)
                checks = {check["name"]: check for check in summary["checks"]}
                self.assertEqual(list(checks), ["waypoints", "mission_complete", "path_deviation"])
                for check in summary["checks"]:
                    self.assertEqual(set(check), CHECK_KEYS)
                    self.assertIs(check["applicable"], True)
                waypoints = checks["waypoints"]
                self.assertEqual((waypoints["key"], waypoints["limit"], waypoints["unit"]),
                                 ("waypoint_radius_m", radius, "m"))
                self.assertIs(waypoints["passed"], status == 0)
                # The farthest closest approach: the driver turns within 0.5 m of each corner.
                self.assertGreater(waypoints["figure"], 0.01)
                self.assertLess(waypoints["figure"], 0.5)
                self.assertLess(checks["path_deviation"]["figure"], 1)
                cases = test_cases(out.with_suffix(".xml"))
                self.assertEqual(list(cases), list(checks))
                printed = {line.split()[1]: line for line in result.stdout.splitlines() if line.startswith("check ")}
                self.assertEqual(list(printed), list(checks))
                if status == 0:
                    self.assertEqual(summary["exit_reason"], "completed")
                    self.assertEqual(summary["verdict"], "pass")
                    self.assertTrue(all(check["passed"] for check in summary["checks"]))
                    self.assertAlmostEqual(checks["mission_complete"]["figure"], 40.6, delta=1)
                    self.assertTrue(all(message is None for message, _ in cases.values()))
                    self.assertIn("verdict      PASS (3 checks)", result.stdout)
                    self.assertRegex(printed["waypoints"], r"PASS +0\.\d{3} m +limit 2 m")
                else:
                    self.assertEqual(summary["exit_reason"], "check_failed")
                    self.assertEqual(summary["verdict"], "fail")
                    self.assertIn("ugv-run: check failed: waypoints", result.stderr)
                    self.assertIn("verdict      FAIL: waypoints", result.stdout)
                    figure = f"{waypoints['figure']:.3f} m"
                    self.assertRegex(printed["waypoints"], rf"FAIL +{re.escape(figure)} +limit 0\.01 m +point 0 ")
                    message = cases["waypoints"][0]
                    self.assertIn("waypoints failed", message)
                    self.assertIn(figure, message)
                    self.assertIn("limit 0.01 m", message)
                    # Its last point not passed, the mission is not complete either.
                    self.assertIs(checks["mission_complete"]["passed"], False)
                    self.assertIsNone(checks["mission_complete"]["figure"])
                    self.assertIsNotNone(cases["mission_complete"][0])
                    self.assertIsNone(cases["path_deviation"][0])

    def test_without_a_table_a_driver_run_is_as_before(self):
        result = run([EXAMPLES / "square.toml", "--out", "out", "--summary-json", "summary.json",
                      "--junit", "report.xml"], self.work)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertFalse([line for line in result.stdout.splitlines() if line.startswith(("check", "verdict"))])
        summary = json.loads((self.work / "summary.json").read_text())
        self.assertEqual((summary["checks"], summary["verdict"], summary["exit_reason"]), ([], "none", "completed"))
        self.assertEqual(test_cases(self.work / "report.xml"), {"run": (None, False)})

    def test_checks_of_an_outside_autopilot_do_not_apply_to_the_driver(self):
        scenario = self.write("square.toml", square_with(["max_estimate_error_m = 3", "failsafe = \"Hold\""]))
        result = run([scenario, "--out", "out", "--summary-json", "summary.json", "--junit", "report.xml"],
                     self.work)
        self.assertEqual(result.returncode, 0, result.stderr)
        checks = {c["name"]: c for c in json.loads((self.work / "summary.json").read_text())["checks"]}
        self.assertEqual(list(checks), ["waypoints", "max_estimate_error", "failsafe"])
        for name in ("max_estimate_error", "failsafe"):
            self.assertEqual((checks[name]["applicable"], checks[name]["passed"], checks[name]["figure"]),
                             (False, None, None))
            self.assertRegex(result.stdout, rf"check +{name} +n/a +not applicable: no outside autopilot")
        cases = test_cases(self.work / "report.xml")
        self.assertEqual(cases["failsafe"], (None, True))
        self.assertIn("verdict      PASS (1 check)", result.stdout)
        # A timeline follows no route: nothing applies, and nothing fails.
        timeline = self.write("turn.toml", (EXAMPLES / "skid-turn.toml").read_text() + "\n[checks]\n")
        result = run([timeline, "--out", "turn", "--summary-json", "turn.json"], self.work)
        self.assertEqual(result.returncode, 0, result.stderr)
        summary = json.loads((self.work / "turn.json").read_text())
        self.assertEqual([(c["name"], c["applicable"]) for c in summary["checks"]], [("waypoints", False)])
        self.assertEqual(summary["verdict"], "none")
        self.assertIn("verdict      none: no check applies to this run", result.stdout)

    def test_bad_checks_are_bad_input_naming_file_and_key(self):
        cases = [
            ("waypoint_radius_m = 0", "checks.waypoint_radius_m: must be greater than zero"),
            ("mission_timeout_s = -5", "checks.mission_timeout_s: must be greater than zero"),
            ("max_path_deviation_m = \"far\"", "checks.max_path_deviation_m: expected a number, found a string"),
            ("mean_estimate_error_m = inf", "checks.mean_estimate_error_m: must be a finite number"),
            ("failsafe = \"\"", "checks.failsafe: must be \"none\" or the text"),
            ("failsafe = 3", "checks.failsafe: expected a string"),
            ("waypoint_radius = 2", "checks.waypoint_radius: unknown key (allowed here: waypoint_radius_m"),
        ]
        for line, message in cases:
            with self.subTest(line):
                text = square_with([line])
                scenario = self.write("bad.toml", text)
                line_number = text.count("\n")  # the last line
                for args in (["--check", scenario], [scenario, "--out", "out", "--junit", "report.xml"]):
                    result = run(args, self.work)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertIn(f"{scenario}:{line_number}: {message}", result.stderr)
                self.assertEqual(sorted(p.name for p in self.work.iterdir()), ["bad.toml"])
        result = run([EXAMPLES / "drop.toml", "--out", "out", "--junit", "nowhere/report.xml"], self.work)
        self.assertEqual(result.returncode, 2)
        self.assertIn("--junit nowhere/report.xml: not a file in an existing folder", result.stderr)
        result = run([EXAMPLES / "drop.toml", EXAMPLES / "ramp.toml", "--junit", "report.xml"], self.work)
        self.assertEqual((result.returncode, result.stderr.strip()), (2, "ugv-run: --junit: one scenario at a time"))

    def test_a_run_that_failed_before_its_checks_is_one_failed_test_case(self):
        scenario = self.write("square.toml", square_with(["waypoint_radius_m = 2"]))
        # The library lacks an entry point.
        result = run([scenario, "--out", "out", "--junit", "library.xml"], self.work,
                     os.environ["UGV_RUN_STUB_NO_STEP"])
        self.assertEqual(result.returncode, 3, result.stderr)
        (message, _), = test_cases(self.work / "library.xml").values()
        self.assertIn("Dllstep", message)
        # The MAVLink autopilot goes away after its first heartbeat.
        process = subprocess.Popen(
            [UGV_RUN, "--library", LIBRARY, str(scenario), "--mavlink-listen", "0", "--mavlink-timeout", "20",
             "--out", "out", "--junit", "link.xml", "--quiet", "--no-progress"],
            cwd=self.work, stderr=subprocess.PIPE, text=True)
        try:
            port = int(re.search(r":(\d+)", process.stderr.readline()).group(1))
            with socket.create_connection(("127.0.0.1", port), timeout=20) as link:
                link.sendall(mavlink_heartbeat())
                link.settimeout(20)
                link.recv(1)  # the run is under way
            status = process.wait(timeout=60)
            stderr = process.stderr.read()
        finally:
            process.kill()
            process.wait()
            process.stderr.close()
        self.assertEqual(status, 4, stderr)
        cases = test_cases(self.work / "link.xml")
        self.assertEqual(list(cases), ["run"])
        self.assertRegex(cases["run"][0], r"the run ended early after \d+ steps: MAVLink.*closed")

    def test_a_batch_fails_with_the_run_that_fails_a_check(self):
        good = self.write("good.toml", square_with(["waypoint_radius_m = 2"]))
        bad = self.write("bad.toml", square_with(["waypoint_radius_m = 0.01"]))
        result = run([good, bad, "--jobs", "2", "--out", "batch"], self.work)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(f"ugv-run: {bad}: check failed: waypoints; logs kept", result.stderr)
        self.assertNotIn(str(good), result.stderr)
        statuses = [line.split()[1] for line in result.stdout.splitlines()[1:3]]
        self.assertEqual(statuses, ["ok", "failed"])
        self.assertTrue((self.work / "batch" / "bad" / "display.csv").is_file())


if __name__ == "__main__":
    unittest.main()
