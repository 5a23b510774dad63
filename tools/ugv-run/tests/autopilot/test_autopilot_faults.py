#!/usr/bin/python3
"""Faults against the real autopilots: what each one reports and does.

    /usr/bin/python3 test_autopilot_faults.py CASE

CASE is one of examples/faults/: px4-gps-outage, px4-gyro-stuck (PX4 from
PX4_SITL_DIR), ardupilot-gps-outage, ardupilot-dead-track (ArduPilot from
ARDUPILOT_SITL_DIR). ugv-run starts the autopilot, is its simulator and
ground station, and flies the example's mission; the test reads what the
autopilot said (autopilot/messages.csv), its estimator (estimator.csv), the
parameters ugv-run set (fault_parameters.csv), the verdict and the true
track. Without the variable the case prints why and exits 77 (skipped).

Environment: UGV_RUN, UGV_PLANT_LIBRARY, UGV_RUN_EXAMPLES, and a scratch
folder UGV_RUN_TEST_WORK.
"""
import csv
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

UGV_RUN = os.environ.get("UGV_RUN", "build/bin/ugv-run")
LIBRARY = os.environ.get("UGV_PLANT_LIBRARY", "build/lib/libugv_plant.so")
EXAMPLES = Path(os.environ.get("UGV_RUN_EXAMPLES", "examples"))
WORK = Path(os.environ.get("UGV_RUN_TEST_WORK", tempfile.gettempdir()))

# ESTIMATOR_STATUS_FLAGS (PX4) and EKF_STATUS_REPORT flags (ArduPilot) share these bits.
POSITION_HORIZONTAL_ABSOLUTE = 0x10
GPS_GLITCH = 0x400


def rows(path):
    with open(path, newline="", encoding="utf-8") as stream:
        return list(csv.DictReader(stream))


class Fault(unittest.TestCase):
    CASE = "px4-gps-outage"

    def fly(self):
        work = WORK / f"faults-{self.CASE}"
        shutil.rmtree(work, ignore_errors=True)
        work.mkdir(parents=True)
        self.out = work / "run"
        summary_file = work / "summary.json"
        result = subprocess.run([UGV_RUN, str(EXAMPLES / "faults" / f"{self.CASE}.toml"), "--library", LIBRARY,
                                 "--out", str(self.out), "--every", "10", "--no-progress",
                                 "--summary-json", str(summary_file)],
                                capture_output=True, text=True, timeout=900)
        print(result.stdout)
        self.summary = json.loads(summary_file.read_text())
        self.checks = {c["name"]: c for c in self.summary["checks"]}
        self.messages = [(float(r["time_s"]), r["text"]) for r in rows(self.out / "autopilot" / "messages.csv")]
        self.estimator = rows(self.out / "autopilot" / "estimator.csv")
        self.track = [(float(r["time_s"]), float(r["position_north_m"]), float(r["position_east_m"]),
                       float(r["yaw_rad"])) for r in rows(self.out / "display.csv")]
        return result

    def text_time(self, fragment, after):
        return next((t for t, text in self.messages if fragment in text and t >= after), None)

    def estimator_between(self, start, end):
        return [r for r in self.estimator if start <= float(r["time_s"]) < end]

    def test_case(self):
        getattr(self, "case_" + self.CASE.replace("-", "_"))()

    def case_px4_gps_outage(self):
        result = self.fly()
        self.assertEqual(result.returncode, 1, result.stderr)  # the mission cannot complete
        # PX4 reports the loss: GPS_RAW_INT without a fix, the estimator's GPS
        # glitch flag or no absolute position, and the failsafe's text.
        window = self.estimator_between(15.0, 35.0)
        self.assertTrue(any(r["gps_fix"] == "1" and r["gps_satellites"] == "0" for r in window), window[:3])
        self.assertTrue(all(int(r["flags"]) & POSITION_HORIZONTAL_ABSOLUTE for r in self.estimator_between(8.0, 15.0)))
        self.assertTrue(any(int(r["flags"]) & GPS_GLITCH or not int(r["flags"]) & POSITION_HORIZONTAL_ABSOLUTE
                            for r in window))
        failsafe = self.text_time("Failsafe activated", 15.0)
        self.assertIsNotNone(failsafe, self.messages)
        self.assertLess(failsafe, 15.0 + 10.0)
        # The reaction its parameters ask for (COM_POS_FS_ACT 0, descend): it
        # lands, which stops the rover, and disarms.
        landed = self.text_time("Disarmed by landing", failsafe)
        self.assertIsNotNone(landed, self.messages)
        stopped = [(n, e) for t, n, e, _ in self.track if t >= landed + 2.0]
        self.assertLess(math.dist(stopped[0], stopped[-1]), 0.05, "the vehicle stays where it stopped")
        self.assertEqual(self.checks["failsafe"]["passed"], False)
        self.assertEqual(self.checks["mission_complete"]["passed"], False)
        # The true track stays within the stated bound of the planned path.
        self.assertEqual(self.checks["path_deviation"]["passed"], True, self.checks["path_deviation"])
        self.assertLessEqual(self.checks["path_deviation"]["figure"], 3.0)

    def case_px4_gyro_stuck(self):
        self.fly()
        # PX4 still flies the mission. (The verdict may still fail: the ground
        # station can take PX4's switch to Hold at the mission's end for a
        # failsafe when it hears it before the mission's completion.)
        self.assertEqual(self.checks["waypoints"]["passed"], True, self.checks["waypoints"])
        self.assertEqual(self.checks["mission_complete"]["passed"], True, self.checks["mission_complete"])
        before = self.estimator_between(7.0, 12.0)
        during = self.estimator_between(12.0, 22.0)
        after = self.estimator_between(22.0, 30.0)
        finite = lambda r, key: not math.isnan(float(r[key]))
        self.assertTrue(all(finite(r, "magnetometer") and float(r["velocity"]) < 0.2 for r in before), before)
        # PX4 stops fusing the compass while the gyro is stuck ...
        self.assertTrue(any(not finite(r, "magnetometer") for r in during), during)
        # ... and its test ratios jump once the gyro is back and the heading is corrected.
        worst_before = max(float(r["velocity"]) for r in before)
        self.assertGreater(max(float(r["velocity"]) for r in after), 4 * worst_before, after)

    def case_ardupilot_gps_outage(self):
        result = self.fly()
        self.assertEqual(result.returncode, 1, result.stderr)
        sets = rows(self.out / "autopilot" / "fault_parameters.csv")
        self.assertEqual([(r["step"], r["name"], r["value"]) for r in sets],
                         [("60000", "SIM_GPS1_ENABLE", "0"), ("80000", "SIM_GPS1_ENABLE", "1")])
        # ArduPilot's own GPS loses its fix, its EKF the horizontal position.
        window = self.estimator_between(60.0, 80.0)
        self.assertTrue(any(r["gps_fix"] == "1" for r in window), window[:3])
        self.assertTrue(any(not int(r["flags"]) & POSITION_HORIZONTAL_ABSOLUTE for r in window), window)
        failsafe = self.text_time("EKF failsafe", 60.0)
        self.assertIsNotNone(failsafe, self.messages)
        self.assertLess(failsafe, 80.0)
        self.assertIsNotNone(self.text_time("EKF variance", 60.0))
        self.assertIsNotNone(self.text_time("EKF failsafe cleared", 80.0), "the GPS comes back")
        # Its failsafe holds the vehicle (FS_EKF_ACTION 1).
        self.assertIn("switched to HOLD by itself", self.checks["failsafe"]["message"])
        self.assertEqual(self.checks["path_deviation"]["passed"], True, self.checks["path_deviation"])

    def case_ardupilot_dead_track(self):
        result = self.fly()
        self.assertEqual(result.returncode, 1, result.stderr)
        # The mission check fails as it should: the vehicle never gets round.
        self.assertEqual(self.checks["waypoints"]["passed"], False)
        self.assertEqual(self.checks["mission_complete"]["passed"], False)
        self.assertEqual(self.checks["path_deviation"]["passed"], False)
        # It veers right: within two seconds of the fault its heading turns clockwise.
        heading = {round(t, 2): yaw for t, _, _, yaw in self.track}
        turned = math.remainder(heading[57.0] - heading[55.0], 2 * math.pi)
        self.assertGreater(turned, 0.5, f"heading change {turned:.2f} rad")


if __name__ == "__main__":
    if len(sys.argv) >= 2 and not sys.argv[1].startswith("-"):
        Fault.CASE = sys.argv[1]
        variable = "PX4_SITL_DIR" if Fault.CASE.startswith("px4") else "ARDUPILOT_SITL_DIR"
        if not os.environ.get(variable):
            print(f"{variable} is not set: the {Fault.CASE} fault test is skipped")
            sys.exit(77)
        sys.argv = [sys.argv[0], "-v"]
    unittest.main()
