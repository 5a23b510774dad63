"""The scenario's [[fault]] entries, end to end through ugv-run's logs.

A table of one fault of every kind on an open-loop drive: outside the fault's
window every log row is byte for byte the fault-free run's, inside it exactly
the fault's own columns change, and the faults column and faults.csv mark the
window. Then what each fault does to its fields, and the entries refused.

The paths come from CTest through the environment (see test_ugv_run.py).
"""

import csv
import json
import math
import os
import subprocess
import tempfile
import textwrap
import unittest

UGV_RUN = os.environ["UGV_RUN"]

# A turning drive on flat ground: the timeline gives the commands, so the
# model's motion does not depend on any sensor reading.
BASE = """
duration = 1.5
[[timeline]]
time = 0.0
commands = [0.5, 0.3]
data = [1.0]
"""
FIRST, END = 500, 1000  # the window of start = 0.5, duration = 0.5: steps 500 to 999

GPS_NORTH = {"latitude_deg_e7", "latitude_deg", "north_m", "horizontal_error_m"}
GPS_EAST = {"longitude_deg_e7", "longitude_deg", "east_m", "horizontal_error_m"}
GPS_POSITION = GPS_NORTH | GPS_EAST
GPS_ALTITUDE = {"altitude_mm", "altitude_m", "vertical_error_m"}
GPS_MOTION = {"ground_speed_cm_s", "velocity_north_cm_s", "velocity_east_cm_s", "velocity_down_cm_s",
              "course_cdeg"}
BARO = {"abs_pressure_hpa", "pressure_altitude_m"}

# (kind and keys, the sensors.csv columns and the gps.csv columns it changes).
# A field the model holds constant here (the accuracies, the temperature)
# stays so under a stuck fault. The drive faults are checked apart.
RECORD_FAULTS = [
    ('kind = "gps_outage"', set(), {"eph_cm", "epv_cm", "fix_type", "satellites_visible"} | GPS_POSITION
     | GPS_ALTITUDE | GPS_MOTION),
    ('kind = "gps_degraded"\nsatellites = 4\neph_m = 8.5', set(), {"satellites_visible", "eph_cm"}),
    ('kind = "gps_jump"\nnorth_m = 30\neast_m = -12', set(), GPS_POSITION),
    ('kind = "gps_jump"\nup_m = 4', set(), GPS_ALTITUDE),
    ('kind = "gps_drift"\nnorth_m_s = 2\nup_m_s = 1', set(), GPS_NORTH | GPS_ALTITUDE),
    ('kind = "gps_drift"\neast_m_s = -1', set(), GPS_EAST),
    ('kind = "gps_noise"\nsigma_m = 3', set(), GPS_POSITION),
    ('kind = "gps_stuck"', set(), GPS_POSITION | GPS_ALTITUDE | GPS_MOTION),
    ('kind = "gyro_bias"\naxis = "z"\nrad_s = 0.05', {"gyro_z_rad_s"}, set()),
    ('kind = "gyro_scale"\naxis = ["x", "z"]\nfactor = 1.5', {"gyro_x_rad_s", "gyro_z_rad_s"}, set()),
    ('kind = "gyro_stuck"\naxis = "z"', {"gyro_z_rad_s"}, set()),
    ('kind = "gyro_noise"\naxis = "y"\nsigma_rad_s = 0.02', {"gyro_y_rad_s"}, set()),
    ('kind = "gyro_clip"\naxis = "z"\nlimit_rad_s = 0.05', {"gyro_z_rad_s"}, set()),
    ('kind = "accel_bias"\naxis = "x"\nm_s2 = 0.4', {"accel_x_m_s2"}, set()),
    ('kind = "accel_scale"\naxis = "all"\nfactor = 0.9', {"accel_x_m_s2", "accel_y_m_s2", "accel_z_m_s2"}, set()),
    ('kind = "accel_stuck"\naxis = "x"', {"accel_x_m_s2"}, set()),
    ('kind = "accel_noise"\naxis = "z"\nsigma_m_s2 = 0.3', {"accel_z_m_s2"}, set()),
    ('kind = "accel_clip"\naxis = "z"\nlimit_m_s2 = 5', {"accel_z_m_s2"}, set()),
    ('kind = "mag_offset"\ngauss = [0.1, 0, -0.05]', {"mag_x_gauss", "mag_z_gauss"}, set()),
    ('kind = "mag_motor"\ngauss_per_command = [0, 0.2, 0]', {"mag_y_gauss"}, set()),
    ('kind = "mag_stuck"', {"mag_x_gauss", "mag_y_gauss", "mag_z_gauss"}, set()),
    ('kind = "baro_offset"\nm = 5', BARO, set()),
    ('kind = "baro_drift"\nm_s = -2', BARO, set()),
    ('kind = "baro_stuck"', BARO, set()),
]


def run(args):
    return subprocess.run([UGV_RUN, *args], capture_output=True, text=True, timeout=300)


def read_rows(path):
    with open(path, newline="", encoding="utf-8") as stream:
        reader = csv.reader(stream)
        header = next(reader)
        return header, [dict(zip(header, row)) for row in reader]


def write(folder, name, text):
    path = os.path.join(folder, name)
    with open(path, "w", encoding="utf-8") as stream:
        stream.write(textwrap.dedent(text))
    return path


def fault_entry(keys, start=0.5, duration=0.5):
    text = f"\n[[fault]]\n{keys}\nstart = {start}\n"
    return text + (f"duration = {duration}\n" if duration is not None else "")


class FaultRun:
    """One run of a scenario with every step logged; its logs as rows of text."""

    def __init__(self, test, folder, name, text, *extra):
        self.folder = os.path.join(folder, name)
        scenario = write(folder, name + ".toml", text)
        self.result = run([scenario, "--out", self.folder, "--every", "1", *extra])
        test.assertEqual(self.result.returncode, 0, self.result.stderr)

    def log(self, name):
        return read_rows(os.path.join(self.folder, name))


def changed_columns(test, base, faulted, log, inside):
    """The columns of `log` that differ inside the window; rows outside it must be equal."""
    _, base_rows = base.log(log)
    header, rows = faulted.log(log)
    test.assertEqual(len(rows), len(base_rows))
    changed = set()
    for base_row, row in zip(base_rows, rows):
        step = int(row["step"])
        in_window = FIRST <= step < END
        mask = int(row["faults"]) if "faults" in row else None
        if mask is not None:
            test.assertEqual(mask, 1 if in_window else 0, f"{log} step {step}: faults column")
        differ = {column for column in base_row if row[column] != base_row[column]}
        if not in_window:
            test.assertEqual(differ, set(), f"{log} step {step} outside the window")
        else:
            changed |= differ
    test.assertTrue(inside(header))
    return changed


class Windows(unittest.TestCase):
    """One fault of each kind against the fault-free run, log by log."""

    @classmethod
    def setUpClass(cls):
        cls.folder_object = tempfile.TemporaryDirectory()
        cls.folder = cls.folder_object.name

    @classmethod
    def tearDownClass(cls):
        cls.folder_object.cleanup()

    def test_each_fault_changes_exactly_its_fields_inside_its_window(self):
        base = FaultRun(self, self.folder, "base", BASE)
        for i, (keys, sensor_columns, gps_columns) in enumerate(RECORD_FAULTS):
            with self.subTest(keys.replace("\n", " ")):
                faulted = FaultRun(self, self.folder, f"fault{i}", BASE + fault_entry(keys))
                has_faults = lambda header: header[-1] == "faults"
                self.assertEqual(changed_columns(self, base, faulted, "display.csv", lambda h: "faults" not in h),
                                 set(), "the truth is untouched")
                self.assertEqual(changed_columns(self, base, faulted, "inputs.csv", has_faults), set())
                self.assertEqual(changed_columns(self, base, faulted, "sensors.csv", has_faults), sensor_columns)
                self.assertEqual(changed_columns(self, base, faulted, "gps.csv", has_faults), gps_columns)
                _, events = faulted.log("faults.csv")
                self.assertEqual([(e["step"], e["event"], e["fault"]) for e in events],
                                 [(str(FIRST), "start", "0"), (str(END - 1), "end", "0")])

    def test_drive_faults_act_on_the_commands_from_their_window_on(self):
        base = FaultRun(self, self.folder, "drive-base", BASE)
        _, base_display = base.log("display.csv")
        # (keys, {channel: the command it settles at}); the others keep theirs.
        cases = [
            ('kind = "drive_dead"\nchannels = [3, 4]', {3: 0.0, 4: 0.0}),
            ('kind = "drive_dead"\nchannels = [3]', {3: 0.0}),
            ('kind = "drive_stuck"\nchannels = [1, 2]\ncommand = -0.4', {1: -0.4, 2: -0.4}),
            ('kind = "drive_gain"\nchannels = [1]\nfactor = 0.5', {1: 0.25}),
        ]
        _, base_inputs = base.log("inputs.csv")
        for i, (keys, settled) in enumerate(cases):
            with self.subTest(keys.replace("\n", " ")):
                faulted = FaultRun(self, self.folder, f"drive{i}", BASE + fault_entry(keys, duration=None))
                _, display = faulted.log("display.csv")
                _, inputs = faulted.log("inputs.csv")
                self.assertEqual(display[:FIRST - 1], base_display[:FIRST - 1], "the steps before the fault")
                # The logged commands are the source's; the channels show the fault.
                without_mask = [{k: v for k, v in r.items() if k != "faults"} for r in inputs]
                self.assertEqual(without_mask[:FIRST - 1], base_inputs[:FIRST - 1])
                self.assertEqual([r["command_0"] for r in inputs], [r["command_0"] for r in base_inputs])
                last, base_last = display[-1], base_display[-1]
                for channel in (1, 2, 3, 4):
                    column = f"channel{channel}_rpm"
                    if channel in settled:
                        # 842.1 rad/s per unit command, after a lag of 0.0214 s.
                        self.assertAlmostEqual(float(last[column]), settled[channel] * 842.1 * 60 / (2 * math.pi),
                                               delta=1.0, msg=column)
                    else:
                        self.assertEqual(last[column], base_last[column], column)


class Effects(unittest.TestCase):
    """What the faults write into their fields."""

    def setUp(self):
        self.folder = self.enterContext(tempfile.TemporaryDirectory())

    def rows_by_step(self, run, log):
        return {int(r["step"]): r for r in run.log(log)[1]}

    def test_values_inside_the_windows(self):
        text = BASE + "".join([
            fault_entry('kind = "gps_jump"\nnorth_m = 30\neast_m = 40'),
            fault_entry('kind = "gyro_stuck"\naxis = "z"'),
            fault_entry('kind = "gps_drift"\nup_m_s = 2', start=1.0, duration=0.2),
            fault_entry('kind = "baro_offset"\nm = 10', start=1.0),
            fault_entry('kind = "gps_outage"', start=1.2, duration=0.1),
        ])
        base = FaultRun(self, self.folder, "base", BASE)
        faulted = FaultRun(self, self.folder, "faulted", text)
        gps, base_gps = self.rows_by_step(faulted, "gps.csv"), self.rows_by_step(base, "gps.csv")
        sensors, base_sensors = self.rows_by_step(faulted, "sensors.csv"), self.rows_by_step(base, "sensors.csv")
        for step in (FIRST, 700, END - 1):
            jump = (float(gps[step]["north_m"]) - float(base_gps[step]["north_m"]),
                    float(gps[step]["east_m"]) - float(base_gps[step]["east_m"]))
            # 1e-7 degrees is about 1.1 cm north, 0.85 cm east here.
            self.assertAlmostEqual(jump[0], 30.0, delta=0.012)
            self.assertAlmostEqual(jump[1], 40.0, delta=0.009)
            # Stuck at the value of the window's first step.
            self.assertEqual(sensors[step]["gyro_z_rad_s"], base_sensors[FIRST]["gyro_z_rad_s"])
        self.assertNotEqual(base_sensors[FIRST]["gyro_z_rad_s"], base_sensors[END - 1]["gyro_z_rad_s"])
        # The drift grows from the window's start: 2 m/s for 0.2 s at step 1200.
        self.assertEqual(int(gps[1199]["altitude_mm"]) - int(base_gps[1199]["altitude_mm"]), 400)
        # The barometer offset keeps the pressure consistent (about -0.12 hPa/m here).
        offset = float(sensors[1100]["pressure_altitude_m"]) - float(base_sensors[1100]["pressure_altitude_m"])
        self.assertAlmostEqual(offset, 10.0, delta=1e-4)
        dp = float(sensors[1100]["abs_pressure_hpa"]) - float(base_sensors[1100]["abs_pressure_hpa"])
        self.assertAlmostEqual(dp, -1.19, delta=0.02)
        # No fix: fix type 1, no satellites, accuracies unknown; the last solution held.
        for step in (1200, 1299):
            self.assertEqual((gps[step]["fix_type"], gps[step]["satellites_visible"], gps[step]["eph_cm"],
                              gps[step]["epv_cm"]), ("1", "0", "65535", "65535"))
        self.assertEqual(gps[1299]["latitude_deg_e7"], gps[1200]["latitude_deg_e7"])
        self.assertEqual(gps[1300]["fix_type"], "3")
        self.assertEqual([int(gps[s]["faults"]) for s in (600, 1100, 1250, 1400)], [3, 12, 24, 8])

    def test_noise_is_repeatable_and_follows_the_model_sampling(self):
        text = BASE + fault_entry('kind = "gyro_noise"\naxis = "x"\nsigma_rad_s = 0.1') + fault_entry(
            'kind = "gps_noise"\nsigma_m = 2\nvertical_sigma_m = 3')
        first = FaultRun(self, self.folder, "first", text)
        second = FaultRun(self, self.folder, "second", text)
        for log in ("sensors.csv", "gps.csv"):
            self.assertEqual(first.log(log), second.log(log))
        base = FaultRun(self, self.folder, "base", BASE)
        sensors, base_sensors = self.rows_by_step(first, "sensors.csv"), self.rows_by_step(base, "sensors.csv")
        added = [float(sensors[s]["gyro_x_rad_s"]) - float(base_sensors[s]["gyro_x_rad_s"])
                 for s in range(FIRST, END)]
        # A new draw on the model's inertial sampling steps (1, 5, 9, ...), held in between.
        self.assertNotAlmostEqual(added[1], added[0], delta=1e-6)  # steps 500 (the window's first) and 501
        self.assertEqual([round(a, 5) for a in added[2:5]], [round(added[1], 5)] * 3)  # held to 504
        draws = [added[s - FIRST] for s in range(FIRST, END) if (s - 1) % 4 == 0]
        mean = sum(draws) / len(draws)
        sigma = math.sqrt(sum((d - mean) ** 2 for d in draws) / len(draws))
        self.assertAlmostEqual(sigma, 0.1, delta=0.02)
        gps, base_gps = self.rows_by_step(first, "gps.csv"), self.rows_by_step(base, "gps.csv")
        up = [int(gps[s]["altitude_mm"]) - int(base_gps[s]["altitude_mm"]) for s in range(FIRST, END)]
        self.assertAlmostEqual(math.sqrt(sum(u * u for u in up) / len(up)), 3000, delta=400)

    def test_the_run_seed_gives_the_faults_other_draws(self):
        noise = fault_entry('kind = "gps_noise"\nsigma_m = 2')
        added = []
        for name, seed in (("fixed", ""), ("seed7", "\n[noise]\nseed = 7\n")):
            faulted = self.rows_by_step(FaultRun(self, self.folder, name, BASE + seed + noise), "gps.csv")
            clean = self.rows_by_step(FaultRun(self, self.folder, name + "-clean", BASE + seed), "gps.csv")
            added.append([int(faulted[s]["latitude_deg_e7"]) - int(clean[s]["latitude_deg_e7"])
                          for s in range(FIRST, END)])
        self.assertNotEqual(added[0], added[1])

    def test_summary_lists_the_faults(self):
        text = BASE + fault_entry('kind = "gps_jump"\nnorth_m = 30') + fault_entry(
            'kind = "drive_dead"\nchannels = [3, 4]', start=1.0, duration=None)
        json_path = os.path.join(self.folder, "summary.json")
        faulted = FaultRun(self, self.folder, "summary", text, "--summary-json", json_path)
        self.assertIn("fault 0      gps_jump 0.500 to 0.999 s (steps 500 to 999, 500 applied): north_m=30",
                      faulted.result.stdout)
        self.assertIn("faults.csv", faulted.result.stdout)
        with open(json_path, encoding="utf-8") as stream:
            summary = json.load(stream)
        self.assertEqual(summary["faults"], [
            {"fault": 0, "kind": "gps_jump", "settings": "north_m=30 east_m=0 up_m=0", "start_s": 0.5,
             "end_s": 0.999, "first_step": 500, "last_step": 999, "steps_applied": 500},
            {"fault": 1, "kind": "drive_dead", "settings": "channels=3+4", "start_s": 1.0, "end_s": 1.5,
             "first_step": 1000, "last_step": 1500, "steps_applied": 501},
        ])

    def test_a_dead_track_fails_the_waypoints_check(self):
        example = os.path.join(os.environ["UGV_RUN_EXAMPLES"], "faults", "dead-track.toml")
        with open(example, encoding="utf-8") as stream:
            text = stream.read()
        healthy = write(self.folder, "healthy.toml", text[:text.index("[[fault]]")])
        for scenario, status in ((healthy, 0), (example, 1)):
            result = run([scenario, "--out", os.path.join(self.folder, "out-" + os.path.basename(scenario))])
            self.assertEqual(result.returncode, status, result.stdout + result.stderr)
        self.assertIn("check failed: waypoints", result.stderr)

    def test_a_scenario_without_faults_logs_as_before(self):
        base = FaultRun(self, self.folder, "base", BASE)
        self.assertFalse(os.path.exists(os.path.join(base.folder, "faults.csv")))
        for log in ("sensors.csv", "gps.csv", "inputs.csv"):
            self.assertNotIn("faults", base.log(log)[0])


# (name, fault entries, key, message fragment); every one is exit 2 with nothing written.
BAD_FAULTS = [
    ("unknown kind", 'kind = "gps_jam"\nstart = 1', "fault[0].kind", 'unknown fault kind "gps_jam"'),
    ("missing kind", "start = 1", "fault[0].kind", "missing"),
    ("unknown key", 'kind = "gps_jump"\nstart = 1\nnorth = 3', "fault[0].north", "unknown key for a gps_jump"),
    ("missing start", 'kind = "gps_outage"', "fault[0].start", "missing"),
    ("start after the end", 'kind = "gps_outage"\nstart = 5', "fault[0].start", "not within the run"),
    ("negative start", 'kind = "gps_outage"\nstart = -1', "fault[0].start", "must not be negative"),
    ("end after the end", 'kind = "gps_outage"\nstart = 1\nduration = 2', "fault[0].duration",
     "after the end of the run"),
    ("zero duration", 'kind = "gps_outage"\nstart = 1\nduration = 0', "fault[0].duration", "greater than zero"),
    ("window between two steps", 'kind = "gps_outage"\nstart = 1.0002\nduration = 0.0005', "fault[0].duration",
     "shorter than one step"),
    ("bad axis", 'kind = "gyro_stuck"\nstart = 1\naxis = "w"', "fault[0].axis", "expected an axis"),
    ("channel out of range", 'kind = "drive_dead"\nstart = 1\nchannels = [5]', "fault[0].channels",
     "from 1 to 4"),
    ("gauss of two values", 'kind = "mag_offset"\nstart = 1\ngauss = [0.1, 0.2]', "fault[0].gauss",
     "three numbers"),
    ("NaN bias", 'kind = "gyro_bias"\nstart = 1\nrad_s = nan', "fault[0].rad_s", "finite"),
    ("degraded without values", 'kind = "gps_degraded"\nstart = 1', "fault[0]", "needs fix_type"),
    ("stuck over a scale", 'kind = "gyro_scale"\nstart = 0.5\nduration = 1\naxis = "z"\nfactor = 2\n'
     '[[fault]]\nkind = "gyro_stuck"\nstart = 1\naxis = ["x", "z"]', "fault[1]",
     "overlaps fault[0] (gyro_scale 0.5 s to 1.5 s) on the gyroscope z"),
    ("outage over a jump", 'kind = "gps_jump"\nstart = 0.5\nnorth_m = 3\n[[fault]]\nkind = "gps_outage"\n'
     "start = 1\nduration = 0.2", "fault[1]", "on the GPS horizontal position"),
    ("two drive faults on one channel", 'kind = "drive_gain"\nstart = 0\nchannels = [1, 3]\nfactor = 0.5\n'
     '[[fault]]\nkind = "drive_dead"\nstart = 1\nchannels = [3]', "fault[1]", "drive channel 3"),
    ("link fault without a link", 'kind = "link_drop"\nstart = 1\nmessages = "gps"', "fault[0].kind",
     "--mavlink-listen"),
    ("not a table", None, "fault", "expected an array of tables"),
]


class BadFaults(unittest.TestCase):
    def test_bad_fault_entries(self):
        for name, entries, key, message in BAD_FAULTS:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                text = "duration = 2\n" + ("fault = 3\n" if entries is None else f"[[fault]]\n{entries}\n")
                scenario = write(folder, "bad.toml", text)
                out = os.path.join(folder, "out")
                result = run([scenario, "--out", out])
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(f"bad.toml:", result.stderr)
                self.assertIn(f": {key}: ", result.stderr)
                self.assertIn(message, result.stderr)
                self.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)
                self.assertFalse(os.path.exists(out))

    def test_additive_faults_may_overlap(self):
        with tempfile.TemporaryDirectory() as folder:
            text = BASE + fault_entry('kind = "gyro_bias"\naxis = "z"\nrad_s = 0.1') + fault_entry(
                'kind = "gyro_noise"\naxis = "z"\nsigma_rad_s = 0.1') + fault_entry(
                'kind = "gps_jump"\nnorth_m = 2') + fault_entry('kind = "gps_drift"\nnorth_m_s = 2')
            self.assertEqual(run([write(folder, "ok.toml", text), "--check"]).returncode, 0)

    def test_duration_option_places_the_windows(self):
        with tempfile.TemporaryDirectory() as folder:
            scenario = write(folder, "cut.toml", BASE + fault_entry('kind = "gps_outage"', start=1.0, duration=0.4))
            result = run([scenario, "--duration", "1.2", "--out", os.path.join(folder, "out")])
            self.assertEqual(result.returncode, 2)
            self.assertIn("cut.toml:", result.stderr)
            self.assertIn("fault[0].duration", result.stderr)

    def test_the_json_link_refuses_what_it_cannot_carry(self):
        for entry, fragment in [('kind = "gps_jump"\nnorth_m = 3', "makes its own GPS from the pose"),
                                ('kind = "baro_stuck"', "makes its own barometer"),
                                ('kind = "link_delay"\ndelay = 0.1', "strict lockstep")]:
            with self.subTest(entry), tempfile.TemporaryDirectory() as folder:
                scenario = write(folder, "ap.toml", BASE + fault_entry(entry))
                result = run([scenario, "--ardupilot", "0", "--out", os.path.join(folder, "out")])
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn("ap.toml:", result.stderr)
                self.assertIn("fault[0].kind", result.stderr)
                self.assertIn(fragment, result.stderr)


if __name__ == "__main__":
    unittest.main()
