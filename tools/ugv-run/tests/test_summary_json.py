"""ugv-run --summary-json and --check.

Paths come from CTest through the environment, as for test_ugv_run.py.
"""

import json
import os
import pathlib
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest

UGV_RUN = os.environ["UGV_RUN"]
LIBRARY = os.environ["UGV_PLANT_LIBRARY"]
EXAMPLES = pathlib.Path(os.environ["UGV_RUN_EXAMPLES"])

FIGURES = ["simulated_s", "distance_m", "final_north_m", "final_east_m", "final_down_m",
           "final_heading_deg", "final_roll_deg", "final_pitch_deg", "final_speed_m_s",
           "mean_gps_horizontal_error_m", "max_gps_horizontal_error_m", "mean_gps_vertical_error_m",
           "wall_s", "steps_per_second", "realtime_factor"]


def run(args, cwd, library=LIBRARY):
    return subprocess.run([UGV_RUN, "--library", library, "--no-progress", *map(str, args)], cwd=cwd,
                          capture_output=True, text=True, timeout=300)


def column(path, name):
    with open(path, encoding="utf-8") as stream:
        header = stream.readline().strip().split(",")
        index = header.index(name)
        return [float(line.split(",")[index]) for line in stream]


def mavlink_heartbeat():
    """A MAVLink 2 HEARTBEAT frame (message 0, CRC extra 50) from system 1."""
    payload = struct.pack("<IBBBBB", 0, 10, 8, 0, 4, 3)
    header = struct.pack("<BBBBBB", len(payload), 0, 0, 0, 1, 1) + (0).to_bytes(3, "little")
    crc = 0xFFFF
    for byte in header + payload + bytes([50]):
        tmp = byte ^ (crc & 0xFF)
        tmp = (tmp ^ (tmp << 4)) & 0xFF
        crc = ((crc >> 8) ^ (tmp << 8) ^ (tmp << 3) ^ (tmp >> 4)) & 0xFFFF
    return b"\xfd" + header + payload + struct.pack("<H", crc)


class SummaryJson(unittest.TestCase):
    def setUp(self):
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="ugv-run-json-"))

    def tearDown(self):
        shutil.rmtree(self.work)

    def test_json_holds_the_printed_figures_and_the_largest_gps_error(self):
        result = run([EXAMPLES / "square.toml", "--duration", "8", "--every", "1", "--out", "out",
                      "--summary-json", "summary.json"], self.work)
        self.assertEqual(result.returncode, 0, result.stderr)
        summary = json.loads((self.work / "summary.json").read_text())
        self.assertEqual(summary["exit_status"], 0)
        self.assertEqual(summary["exit_reason"], "completed")
        self.assertIsNone(summary["ended_early"])
        self.assertEqual((summary["scenario"], summary["steps"], summary["rows"], summary["every"]),
                         ("square", 8000, 8000, 1))
        self.assertEqual(summary["command_source"], "waypoint driver")
        self.assertEqual(summary["library"], LIBRARY)
        self.assertEqual([pathlib.Path(f).name for f in summary["files"]],
                         ["display.csv", "sensors.csv", "gps.csv", "inputs.csv", "run.mcap"])
        # The printed summary shows the same figures, rounded.
        printed = result.stdout
        for key, text in (("simulated_s", "simulated    {:.3f} s"), ("distance_m", "{:.2f} m driven"),
                          ("final_north_m", "north {:.3f} m"), ("final_east_m", "east {:.3f} m"),
                          ("final_heading_deg", "heading {:.1f} deg"), ("final_speed_m_s", "speed {:.2f} m/s"),
                          ("mean_gps_horizontal_error_m", "mean {:.3f} m horizontal"),
                          ("mean_gps_vertical_error_m", "{:.3f} m vertical"),
                          ("wall_s", "({:.2f} s wall clock)")):
            self.assertIn(text.format(summary[key]), printed, key)
        # With a row every step, the logged errors are every step's errors.
        errors = column(self.work / "out" / "gps.csv", "horizontal_error_m")
        self.assertEqual(summary["max_gps_horizontal_error_m"], max(errors))
        self.assertAlmostEqual(summary["mean_gps_horizontal_error_m"], sum(errors) / len(errors), delta=1e-12)
        self.assertGreater(summary["max_gps_horizontal_error_m"], summary["mean_gps_horizontal_error_m"])
        for key in FIGURES:
            self.assertIsInstance(summary[key], (int, float), key)

    def test_dash_writes_only_json_to_standard_output(self):
        result = run([EXAMPLES / "drop.toml", "--out", "out", "--summary-json", "-"], self.work)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(json.loads(result.stdout)["final_down_m"], 0.0)
        self.assertIn("final pose", result.stderr)

    def test_no_json_after_a_failed_or_refused_run(self):
        cases = [
            ("library lacks Dllstep", [EXAMPLES / "drop.toml"], os.environ["UGV_RUN_STUB_NO_STEP"], 3),
            ("bad scenario", [self.work / "missing.toml"], LIBRARY, 2),
            ("several scenarios", [EXAMPLES / "drop.toml", EXAMPLES / "ramp.toml"], LIBRARY, 2),
        ]
        for name, scenarios, library, status in cases:
            with self.subTest(name):
                result = run([*scenarios, "--out", "out", "--summary-json", "summary.json"], self.work, library)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertFalse((self.work / "summary.json").exists())
                self.assertEqual(sorted(p.name for p in self.work.iterdir()), [])
        result = run([EXAMPLES / "drop.toml", "--out", "out", "--summary-json", "nowhere/summary.json"],
                     self.work)
        self.assertEqual(result.returncode, 2)
        self.assertIn("--summary-json nowhere/summary.json", result.stderr)
        self.assertFalse((self.work / "out").exists(), "the run started although its JSON has nowhere to go")

    def test_a_run_ended_early_writes_its_json_with_the_reason(self):
        process = subprocess.Popen(
            [UGV_RUN, "--library", LIBRARY, str(EXAMPLES / "square.toml"), "--mavlink-listen", "0",
             "--mavlink-timeout", "20", "--out", "out", "--summary-json", "summary.json", "--quiet"],
            cwd=self.work, stderr=subprocess.PIPE, text=True)
        try:
            port = int(re.search(r":(\d+)", process.stderr.readline()).group(1))
            with socket.create_connection(("127.0.0.1", port), timeout=20) as link:
                link.sendall(mavlink_heartbeat())
                link.settimeout(20)
                link.recv(1)  # the first step's messages: the run is under way
                time.sleep(0.1)  # steps go on, paced to real time, while no controls come
            status = process.wait(timeout=60)
            stderr = process.stderr.read()
            self.assertEqual(status, 4, stderr)
        finally:
            process.kill()
            process.wait()
            process.stderr.close()
        kept = int(re.search(r"logs of the (\d+) steps run kept", stderr).group(1))
        summary = json.loads((self.work / "summary.json").read_text())
        self.assertEqual((summary["exit_status"], summary["exit_reason"]), (4, "ended_early"))
        self.assertIn("closed", summary["ended_early"])
        self.assertGreaterEqual(kept, 1)
        self.assertEqual(summary["steps"], kept)
        self.assertEqual(summary["rows"], kept // 10)


class Check(unittest.TestCase):
    def test_check_reads_every_scenario_and_runs_none(self):
        with tempfile.TemporaryDirectory() as folder:
            work = pathlib.Path(folder)
            (work / "bad-duration.toml").write_text("duration = 0\n")
            (work / "bad-key.toml").write_text("duration = 1\n[driver]\nwaypoints = [[1, 1]]\nsped = 2\n")
            good = [EXAMPLES / name for name in ("square.toml", "hill.toml")]
            result = run(["--check", *good], work)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stdout.splitlines(), [f"{path}: ok" for path in good])
            result = run(["--check", good[0], work / "bad-duration.toml", work / "bad-key.toml"], work)
            self.assertEqual(result.returncode, 2)
            errors = result.stderr.splitlines()
            self.assertEqual(len(errors), 2, result.stderr)
            self.assertIn("bad-duration.toml:1: duration: must be a positive", errors[0])
            self.assertIn("bad-key.toml:4: driver.sped: unknown key", errors[1])
            self.assertEqual(sorted(p.name for p in work.iterdir()), ["bad-duration.toml", "bad-key.toml"])


if __name__ == "__main__":
    unittest.main()
