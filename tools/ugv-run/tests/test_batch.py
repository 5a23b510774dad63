"""Batch runs of ugv-run: several scenarios at once, each in its own process.

Paths come from CTest through the environment, as for test_ugv_run.py.
"""

import os
import pathlib
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

UGV_RUN = os.environ["UGV_RUN"]
LIBRARY = os.environ["UGV_PLANT_LIBRARY"]
EXAMPLES = pathlib.Path(os.environ["UGV_RUN_EXAMPLES"])
SCENARIOS = ["drop", "skid-turn", "ramp"]


def run(args, cwd):
    return subprocess.run([UGV_RUN, "--library", LIBRARY, *args], cwd=cwd, capture_output=True,
                          text=True, timeout=300)


class Batch(unittest.TestCase):
    def setUp(self):
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="ugv-run-batch-"))

    def tearDown(self):
        shutil.rmtree(self.work)

    def test_parallel_runs_write_the_logs_of_single_runs(self):
        files = [str(EXAMPLES / f"{name}.toml") for name in SCENARIOS]
        batch = run([*files, "--jobs", "2", "--out", "batch"], self.work)
        self.assertEqual(batch.returncode, 0, batch.stderr)
        for name in SCENARIOS:
            self.assertRegex(batch.stdout, rf"(?m)^{name}\s+ok\s")
        self.assertRegex(batch.stdout, r"(?m)^batch\s+3 scenarios, 2 at a time: ")
        # Each scenario had a model of its own: its logs equal those of a run alone.
        for name, file in zip(SCENARIOS, files):
            single = run([file, "--out", f"single-{name}", "--quiet"], self.work)
            self.assertEqual(single.returncode, 0, single.stderr)
            for log in ("display.csv", "sensors.csv", "gps.csv", "inputs.csv"):
                self.assertEqual((self.work / "batch" / name / log).read_bytes(),
                                 (self.work / f"single-{name}" / log).read_bytes(), f"{name}/{log}")

    def test_a_signal_to_the_batch_stops_its_runs_which_keep_their_logs(self):
        files = [str(EXAMPLES / f"{name}.toml") for name in SCENARIOS]
        batch = subprocess.Popen([UGV_RUN, "--library", LIBRARY, *files, "--jobs", "2", "--out", "batch",
                                  "--duration", "100000", "--every", "1000", "--no-mcap"],
                                 cwd=self.work, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            time.sleep(1.5)
            batch.send_signal(signal.SIGTERM)  # to the batch alone, not to its process group
            stdout, stderr = batch.communicate(timeout=60)
        finally:
            if batch.poll() is None:
                batch.kill()
                batch.communicate()
        self.assertEqual(batch.returncode, 143, stderr)
        for name in SCENARIOS[:2]:
            self.assertRegex(stdout, rf"(?m)^{name}\s+interrupted\s")
            self.assertRegex(stderr, rf"{name}.toml: interrupted by SIGTERM at t = ")
            rows = (self.work / "batch" / name / "display.csv").read_text().splitlines()
            self.assertGreater(len(rows), 10)
        self.assertIn("not started: interrupted by SIGTERM", stderr)
        self.assertFalse((self.work / "batch" / SCENARIOS[2]).exists())
        self.assertEqual([p.name for p in (self.work / "batch").iterdir() if p.name.startswith(".")], [])

    def test_bad_input_stops_the_batch_before_any_run(self):
        bad = self.work / "bad.toml"
        bad.write_text("duration = -1.0\n")
        result = run([str(EXAMPLES / "drop.toml"), str(bad), "--out", "batch"], self.work)
        self.assertEqual(result.returncode, 2)
        self.assertIn("bad.toml", result.stderr)
        self.assertFalse((self.work / "batch").exists())

    def test_two_scenarios_with_one_folder_are_refused(self):
        other = self.work / "elsewhere"
        other.mkdir()
        shutil.copy(EXAMPLES / "drop.toml", other / "drop.toml")
        result = run([str(EXAMPLES / "drop.toml"), str(other / "drop.toml")], self.work)
        self.assertEqual(result.returncode, 2)
        self.assertIn("same folder", result.stderr)
        self.assertFalse((self.work / "runs").exists())

    def test_a_failed_run_fails_the_batch_and_keeps_the_others(self):
        stub = os.environ["UGV_RUN_STUB_NO_STEP"]
        result = subprocess.run([UGV_RUN, "--library", stub, str(EXAMPLES / "drop.toml"),
                                 str(EXAMPLES / "ramp.toml"), "--jobs", "2"],
                                cwd=self.work, capture_output=True, text=True, timeout=300)
        self.assertEqual(result.returncode, 3)
        self.assertIn("Dllstep", result.stderr)


if __name__ == "__main__":
    unittest.main()
