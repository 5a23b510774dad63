"""End-to-end tests of ugv-run: runs the built program and reads its CSV logs.

The paths come from CTest through the environment: UGV_RUN (the program),
UGV_PLANT_LIBRARY (the host library), UGV_PLANT_TOOLS_LIBRARY (the tools'
library, the default), UGV_RUN_EXAMPLES (examples/),
UGV_RUN_STUB_NO_STEP and UGV_RUN_STUB_PLAIN_CREAT (libraries lacking one
entry point).
"""

import contextlib
import csv
import hashlib
import json
import math
import os
import signal
import subprocess
import tempfile
import textwrap
import time
import unittest

UGV_RUN = os.environ["UGV_RUN"]
LIBRARY = os.environ["UGV_PLANT_LIBRARY"]
TOOLS_LIBRARY = os.environ["UGV_PLANT_TOOLS_LIBRARY"]
EXAMPLES = os.environ["UGV_RUN_EXAMPLES"]
STEP_S = 0.001

DISPLAY_COLUMNS = [
    "step", "time_s", "vehicle_id", "vehicle_type",
    "velocity_north_m_s", "velocity_east_m_s", "velocity_down_m_s",
    "position_north_f32_m", "position_east_f32_m", "position_down_f32_m",
    "roll_rad", "pitch_rad", "yaw_rad", "q0", "q1", "q2", "q3",
    "channel1_rpm", "channel2_rpm", "channel3_rpm", "channel4_rpm",
    "channel5_rpm", "channel6_rpm", "channel7_rpm", "channel8_rpm",
    "body_accel_x_m_s2", "body_accel_y_m_s2", "body_accel_z_m_s2",
    "roll_rate_rad_s", "pitch_rate_rad_s", "yaw_rate_rad_s", "reserved",
    "position_north_m", "position_east_m", "position_down_m",
    "true_altitude_m", "terrain_down_m", "ground_speed_m_s", "heading_deg",
]
SENSOR_COLUMNS = [
    "step", "time_s", "timestamp_us", "accel_x_m_s2", "accel_y_m_s2", "accel_z_m_s2",
    "gyro_x_rad_s", "gyro_y_rad_s", "gyro_z_rad_s", "mag_x_gauss", "mag_y_gauss", "mag_z_gauss",
    "abs_pressure_hpa", "diff_pressure_hpa", "pressure_altitude_m", "temperature_c",
    "fields_updated",
]
GPS_COLUMNS = [
    "step", "time_s", "timestamp_us", "latitude_deg_e7", "longitude_deg_e7", "altitude_mm",
    "eph_cm", "epv_cm", "ground_speed_cm_s", "velocity_north_cm_s", "velocity_east_cm_s",
    "velocity_down_cm_s", "course_cdeg", "fix_type", "satellites_visible",
    "latitude_deg", "longitude_deg", "altitude_m", "north_m", "east_m",
    "horizontal_error_m", "vertical_error_m",
]
INPUT_COLUMNS = (["step", "time_s", "terrain_down_m"]
                 + [f"command_{i}" for i in range(16)] + [f"data_{i}" for i in range(32)])
LOGS = {"display.csv": DISPLAY_COLUMNS, "sensors.csv": SENSOR_COLUMNS,
        "gps.csv": GPS_COLUMNS, "inputs.csv": INPUT_COLUMNS}


def run(args, cwd=None):
    return subprocess.run([UGV_RUN, *args], cwd=cwd, capture_output=True, text=True, timeout=300)


def read_csv(path):
    """Header and rows (as dicts of floats) of one log."""
    with open(path, newline="", encoding="utf-8") as stream:
        reader = csv.reader(stream)
        header = next(reader)
        rows = [dict(zip(header, map(float, row))) for row in reader]
    return header, rows


class RunFolder:
    """One run of ugv-run into a fresh folder; its logs are read on demand."""

    def __init__(self, test, scenario, *extra, library=None, folder=None):
        self.folder = folder or os.path.join(test.enterContext(tempfile.TemporaryDirectory()), "out")
        args = [scenario, "--out", self.folder, *extra]
        if library is not None:
            args += ["--library", library]
        self.result = run(args)
        test.assertEqual(self.result.returncode, 0, self.result.stderr)

    @classmethod
    def into(cls, test, folder, scenario, *extra):
        """A run into a given folder."""
        return cls(test, scenario, *extra, folder=folder)

    def log(self, name):
        return read_csv(os.path.join(self.folder, name))

    def rows(self, name="display.csv"):
        return self.log(name)[1]


def example(name):
    return os.path.join(EXAMPLES, name)


def last_where(rows, condition):
    return [row for row in rows if condition(row)]


class Examples(unittest.TestCase):
    """The examples, run with the default library lookup, and what each shows."""

    def test_square_route_closes_within_a_metre(self):
        folder = RunFolder(self, example("square.toml"))
        rows = folder.rows()
        end = rows[-1]
        closure = math.hypot(end["position_north_m"], end["position_east_m"])
        self.assertLess(closure, 1.0, f"route ends {closure:.3f} m from its start")
        self.assertLess(end["ground_speed_m_s"], 0.05, "the vehicle holds the last point")
        # It drove the square: every corner was passed within the acceptance radius
        # (plus the overshoot of a turn), in order.
        index = 0
        for corner in ((20.0, 0.0), (20.0, 20.0), (0.0, 20.0)):
            distances = [math.hypot(r["position_north_m"] - corner[0], r["position_east_m"] - corner[1])
                         for r in rows[index:]]
            nearest = min(range(len(distances)), key=distances.__getitem__)
            self.assertLess(distances[nearest], 1.5, f"corner {corner} missed")
            index += nearest
        self.assertIn("distance", folder.result.stdout)
        driven = float(folder.result.stdout.split("distance")[1].split("m driven")[0])
        self.assertGreater(driven, 78.0)
        self.assertLess(driven, 90.0)

    def test_gps_fixes_scatter_around_the_truth(self):
        # Decoded to north/east about the origin, the fixes differ from the true
        # position by the receiver's position error: uniform, at most 0.116 m
        # north and east, 0.232 m down with the default noise level.
        gps = RunFolder(self, example("square.toml")).rows("gps.csv")
        mean_error = sum(r["horizontal_error_m"] for r in gps) / len(gps)
        self.assertLess(mean_error, 0.12, "GPS fixes far from the truth")
        self.assertTrue(all(r["horizontal_error_m"] < 0.18 for r in gps))  # + 1e-7 deg rounding
        self.assertTrue(all(abs(r["vertical_error_m"]) < 0.24 for r in gps))
        self.assertTrue(all(r["fix_type"] == 3 and r["satellites_visible"] == 10 for r in gps))

    def test_ramp_raises_the_vehicle_by_the_slope(self):
        rows = RunFolder(self, example("ramp.toml")).rows()
        start, end = rows[0], rows[-1]
        climbed = end["position_north_m"] - start["position_north_m"]
        self.assertGreater(climbed, 20.0)
        rise = -(end["position_down_m"] - start["position_down_m"])
        self.assertAlmostEqual(rise / climbed, 0.1, delta=0.002)
        for row in rows:
            # On the ramp all the way: the down position is the ground's, -0.1 m per
            # metre north (the ground is sampled where the previous step left the
            # vehicle, 1 ms of travel behind).
            self.assertAlmostEqual(row["position_down_m"], -0.1 * row["position_north_m"], delta=1e-3)

    def test_drop_lands_and_comes_to_rest_on_the_ground(self):
        rows = RunFolder(self, example("drop.toml"), "--every", "1").rows()
        self.assertAlmostEqual(rows[0]["position_down_m"], -2.0, delta=1e-3)
        # Free fall: 2 m take sqrt(2 * 2 / g) = 0.64 s.
        landed = next(r for r in rows if r["position_down_m"] >= 0.0)
        self.assertAlmostEqual(landed["time_s"], math.sqrt(4.0 / 9.8), delta=0.03)
        self.assertGreater(landed["velocity_down_m_s"], 5.5)
        after = [r for r in rows if r["time_s"] > landed["time_s"]]
        self.assertTrue(all(r["position_down_m"] > -0.01 for r in after), "bounced off the ground")
        for row in last_where(rows, lambda r: r["time_s"] >= rows[-1]["time_s"] - 1.0):
            self.assertEqual(row["position_down_m"], 0.0)
            self.assertLess(abs(row["velocity_down_m_s"]), 0.02)
        self.assertAlmostEqual(rows[-1]["true_altitude_m"], 50.0, delta=1e-9)

    def test_hill_grid_carries_the_vehicle_over_the_top(self):
        rows = RunFolder(self, example("hill.toml")).rows()
        end = rows[-1]
        self.assertLess(math.hypot(end["position_north_m"] - 40.0, end["position_east_m"] - 40.0), 0.2)
        top = min(rows, key=lambda r: r["position_down_m"])
        self.assertLess(top["position_down_m"], -1.4)  # the hill is 1.5 m high at its centre
        self.assertLess(math.hypot(top["position_north_m"] - 20.0, top["position_east_m"] - 20.0), 2.0)
        for row in rows:
            # Never below the ground the host passed; on it all the way up (down the
            # far side the vehicle may leave the ground for a moment).
            self.assertLessEqual(row["position_down_m"], row["terrain_down_m"])
            if row["step"] <= top["step"]:
                self.assertEqual(row["position_down_m"], row["terrain_down_m"])
        self.assertEqual(end["position_down_m"], 0.0)

    def test_skid_turn_turns_on_the_spot(self):
        rows = RunFolder(self, example("skid-turn.toml")).rows()
        turning = [r for r in rows if 1.0 <= r["time_s"] <= 5.0]
        for row in turning:
            # +0.3 left, -0.3 right: about 0.68 * 0.6 rad/s, nose to the right.
            self.assertAlmostEqual(row["yaw_rate_rad_s"], 0.68 * 0.6, delta=0.04)
        for row in rows:
            self.assertLess(math.hypot(row["position_north_m"], row["position_east_m"]), 0.05)
        self.assertLess(abs(rows[-1]["yaw_rate_rad_s"]), 0.01)
        self.assertGreater(rows[-1]["heading_deg"], 90.0)


class LogFormat(unittest.TestCase):
    """Headers, row counts, row spacing and the summary."""

    def test_headers_and_rows_every_n_steps(self):
        for every, duration, expected_rows in ((1, "0.05", 50), (7, "0.1", 14), (10, "0.3", 30)):
            with self.subTest(every=every):
                folder = RunFolder(self, example("square.toml"), "--every", str(every),
                                   "--duration", duration)
                self.assertEqual(sorted(os.listdir(folder.folder)), sorted([*LOGS, "run.mcap", "scenario.toml"]))
                for name, columns in LOGS.items():
                    header, rows = folder.log(name)
                    self.assertEqual(header, columns, name)
                    self.assertEqual(len(rows), expected_rows, name)
                    self.assertEqual([r["step"] for r in rows],
                                     [every * (i + 1) for i in range(expected_rows)], name)
                    for row in rows:
                        self.assertAlmostEqual(row["time_s"], row["step"] * STEP_S, delta=1e-12)
                sensors = folder.rows("sensors.csv")
                self.assertEqual([r["timestamp_us"] for r in sensors],
                                 [r["step"] * 1000 for r in sensors])
                self.assertIn(folder.folder, folder.result.stdout)

    def test_summary_names_the_figures(self):
        folder = RunFolder(self, example("skid-turn.toml"))
        for label in ("simulated", "distance", "final pose", "GPS error", "steps/s",
                      "x real time", "logs"):
            self.assertIn(label, folder.result.stdout)
        self.assertIn("7.000 s", folder.result.stdout)

    def test_true_altitude_follows_origin_and_down(self):
        with tempfile.TemporaryDirectory() as folder:
            scenario = os.path.join(folder, "high.toml")
            with open(scenario, "w", encoding="utf-8") as stream:
                stream.write("duration = 0.2\n[origin]\naltitude = 1234.5\n"
                             "[terrain]\nelevation = 3.0\n")
            out = os.path.join(folder, "out")
            result = run([scenario, "--out", out, "--every", "50"])
            self.assertEqual(result.returncode, 0, result.stderr)
            _, rows = read_csv(os.path.join(out, "display.csv"))
            for row in rows:
                self.assertEqual(row["position_down_m"], -3.0)
                self.assertEqual(row["terrain_down_m"], -3.0)
                self.assertEqual(row["true_altitude_m"], 1237.5)


def write(folder, name, text):
    path = os.path.join(folder, name)
    with open(path, "w", encoding="utf-8") as stream:
        stream.write(textwrap.dedent(text).lstrip("\n"))
    return path


class ScenarioCopy(unittest.TestCase):
    """Every run folder holds the scenario that made it, and it makes the same run."""

    def test_copy_reproduces_the_run(self):
        for scenario, duration, files in (
                ("square.toml", "3", ["run.mcap", "scenario.toml"]),
                # A grid is copied beside the copy, which names it.
                ("hill.toml", "2.5", ["run.mcap", "scenario.toml", "terrain-grid.csv"])):
            with self.subTest(scenario=scenario):
                first = RunFolder(self, example(scenario), "--duration", duration)
                self.assertEqual(sorted(set(os.listdir(first.folder)) - set(LOGS)), files)
                # Moved elsewhere and run without the override, the copy makes the same run.
                moved = os.path.join(self.enterContext(tempfile.TemporaryDirectory()), "moved")
                os.rename(first.folder, moved)
                second = RunFolder(self, os.path.join(moved, "scenario.toml"))
                with open(os.path.join(moved, "display.csv"), encoding="utf-8") as a, \
                     open(os.path.join(second.folder, "display.csv"), encoding="utf-8") as b:
                    self.assertEqual(a.read(), b.read())

    def test_unchanged_scenario_is_copied_byte_for_byte(self):
        folder = RunFolder(self, example("ramp.toml"))
        with open(example("ramp.toml"), "rb") as original, \
             open(os.path.join(folder.folder, "scenario.toml"), "rb") as copy:
            self.assertEqual(original.read(), copy.read())


class Terrain(unittest.TestCase):
    """Grid interpolation and the step, seen through the display record."""

    GRID = """\
        # rows northwards from origin_north, columns eastwards from origin_east
        0.0, 1.0, 2.0
        0.5, 1.5, 4.0
        1.0, 2.0, 3.0
        """

    def rest_at(self, folder, north, east):
        scenario = write(folder, f"grid_{north}_{east}.toml", f"""
            duration = 0.05
            [initial]
            north = {north}
            east = {east}
            [terrain]
            kind = "grid"
            file = "hills.csv"
            origin_north = 10.0
            origin_east = -4.0
            spacing = 2.0
            """)
        out = os.path.join(folder, f"out_{north}_{east}")
        result = run([scenario, "--out", out])
        self.assertEqual(result.returncode, 0, result.stderr)
        return read_csv(os.path.join(out, "display.csv"))[1][-1]["position_down_m"]

    def test_grid_is_interpolated_bilinearly_and_held_at_its_edges(self):
        with tempfile.TemporaryDirectory() as folder:
            write(folder, "hills.csv", self.GRID)
            # Cell (0..1, 1..2): corners 1.0, 2.0 (south), 1.5, 4.0 (north);
            # a quarter of the way north, three quarters east.
            south = 1.0 + 0.75 * (2.0 - 1.0)
            north = 1.5 + 0.75 * (4.0 - 1.5)
            expected = south + 0.25 * (north - south)
            self.assertAlmostEqual(self.rest_at(folder, 10.5, -4.0 + 2.0 + 1.5), -expected, places=12)
            self.assertAlmostEqual(self.rest_at(folder, 12.0, -2.0), -1.5, places=12)   # a node
            self.assertAlmostEqual(self.rest_at(folder, 100.0, 100.0), -3.0, places=12)  # beyond NE corner
            self.assertAlmostEqual(self.rest_at(folder, 0.0, -3.0), -0.5, places=12)     # south of the grid

    def test_step_lifts_the_vehicle_where_it_crosses(self):
        with tempfile.TemporaryDirectory() as folder:
            scenario = write(folder, "step.toml", """
                duration = 4.0
                [terrain]
                kind = "step"
                axis = "north"
                at = 3.0
                rise = 0.25
                [[timeline]]
                time = 0.0
                commands = [0.1, 0.1]
                data = [1.0]
                """)
            out = os.path.join(folder, "out")
            result = run([scenario, "--out", out, "--every", "1"])
            self.assertEqual(result.returncode, 0, result.stderr)
            _, rows = read_csv(os.path.join(out, "display.csv"))
            self.assertGreater(rows[-1]["position_north_m"], 4.0)
            for previous, row in zip(rows, rows[1:]):
                # The ground is taken under the previous record's position.
                expected = -0.25 if previous["position_north_m"] >= 3.0 else 0.0
                self.assertEqual(row["terrain_down_m"], expected)
                self.assertEqual(row["position_down_m"], expected)


class Timeline(unittest.TestCase):
    def test_a_duration_shorter_than_a_step_runs_one_step(self):
        with tempfile.TemporaryDirectory() as folder:
            for duration, extra in (("5e-324", []), ("1e-9", []), ("1", ["--duration", "5e-324"])):
                with self.subTest(duration=duration, extra=extra):
                    scenario = write(folder, "short.toml", f"duration = {duration}\n")
                    out = os.path.join(folder, "out")
                    result = run([scenario, "--out", out, "--every", "1", *extra])
                    self.assertEqual(result.returncode, 0, result.stderr)
                    _, rows = read_csv(os.path.join(out, "display.csv"))
                    self.assertEqual([row["step"] for row in rows], [1])

    def test_entries_apply_from_their_step_and_keep_what_they_omit(self):
        with tempfile.TemporaryDirectory() as folder:
            scenario = write(folder, "timeline.toml", """
                duration = 1.0
                [[timeline]]
                time = 0.0
                commands = [0.2, 0.2]
                data = [1.0, 0.0, 0.0, 7.0]
                [[timeline]]
                time = 0.5
                commands = [-0.2, 0.3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9.5]
                [[timeline]]
                time = 0.75
                data = [0.0]
                """)
            out = os.path.join(folder, "out")
            result = run([scenario, "--out", out, "--every", "1"])
            self.assertEqual(result.returncode, 0, result.stderr)
            _, rows = read_csv(os.path.join(out, "inputs.csv"))
            by_step = {int(r["step"]): r for r in rows}
            # Step k starts at (k - 1) ms: the entry at 0.5 s first feeds step 501.
            self.assertEqual(by_step[500]["command_0"], 0.2)
            self.assertEqual(by_step[501]["command_0"], -0.2)
            self.assertEqual(by_step[501]["command_15"], 9.5)
            self.assertEqual(by_step[501]["data_3"], 7.0)    # data kept from the first entry
            self.assertEqual(by_step[751]["command_1"], 0.3)  # commands kept
            self.assertEqual(by_step[751]["data_0"], 0.0)
            self.assertEqual(by_step[751]["data_3"], 0.0)     # a new data vector is zero-padded


# (name, scenario text, extra files, line, key, message fragment)
BAD_SCENARIOS = [
    ("unknown top-level key", "duration = 5\ndurration = 5\n", {}, 2, "durration", "unknown key"),
    ("unknown key in a table", "duration = 5\n[terrain]\nkind = \"flat\"\nslope = 0.1\n", {},
     4, "terrain.slope", "unknown key"),
    ("unknown key of another terrain kind", "duration = 5\n[terrain]\nkind = \"flat\"\nrise = 1\n",
     {}, 4, "terrain.rise", "unknown key"),
    ("unknown key in a timeline entry",
     "duration = 5\n[[timeline]]\ntime = 0\ncomand = [0.1]\n", {}, 4, "timeline[0].comand", "unknown key"),
    ("duration of the wrong type", "duration = \"ten\"\n", {}, 1, "duration", "expected a number"),
    ("yaw of the wrong type", "duration = 5\n[initial]\nyaw = true\n", {}, 3, "initial.yaw",
     "expected a number"),
    ("table of the wrong type", "duration = 5\norigin = 3\n", {}, 2, "origin", "expected a table"),
    ("command of the wrong type", "duration = 5\n[[timeline]]\ntime = 0\ncommands = [0.1, \"x\"]\n",
     {}, 4, "timeline[0].commands", "expected a number"),
    ("negative duration", "duration = -1.0\n", {}, 1, "duration", "positive finite"),
    ("zero duration", "duration = 0\n", {}, 1, "duration", "positive finite"),
    ("infinite duration", "duration = inf\n", {}, 1, "duration", "positive finite"),
    ("NaN duration", "duration = nan\n", {}, 1, "duration", "positive finite"),
    ("absurd duration", "duration = 1e300\n", {}, 1, "duration", "must not exceed"),
    ("missing duration", "[terrain]\nkind = \"flat\"\n", {}, 1, "duration", "missing"),
    ("non-finite origin", "duration = 5\n[origin]\nlatitude = nan\n", {}, 3, "origin.latitude",
     "finite"),
    ("empty waypoint list", "duration = 5\n[driver]\nwaypoints = []\n", {}, 3, "driver.waypoints",
     "at least one"),
    ("missing waypoint list", "duration = 5\n[driver]\nspeed = 1.0\n", {}, 2, "driver.waypoints",
     "missing"),
    ("waypoint with one coordinate", "duration = 5\n[driver]\nwaypoints = [[1.0, 2.0], [3.0]]\n", {},
     3, "driver.waypoints", "point 1"),
    ("negative speed", "duration = 5\n[driver]\nwaypoints = [[1.0, 2.0]]\nspeed = -2\n", {}, 4,
     "driver.speed", "greater than zero"),
    ("driver and timeline together",
     "duration = 5\n[[timeline]]\ntime = 0\ndata = [1]\n[driver]\nwaypoints = [[1.0, 2.0]]\n", {},
     5, "driver", "not both"),
    ("timeline out of order",
     "duration = 5\n[[timeline]]\ntime = 2\ndata = [1]\n[[timeline]]\ntime = 1\ndata = [0]\n", {},
     6, "timeline[1].time", "time order"),
    ("timeline entry without inputs", "duration = 5\n[[timeline]]\ntime = 1\n", {}, 2,
     "timeline[0]", "needs commands, data or both"),
    ("too many commands", "duration = 5\n[[timeline]]\ntime = 0\ncommands = [" + ", ".join(["0"] * 17)
     + "]\n", {}, 4, "timeline[0].commands", "at most 16"),
    ("unknown terrain kind", "duration = 5\n[terrain]\nkind = \"hills\"\n", {}, 3, "terrain.kind",
     "unknown terrain kind"),
    ("step without its position", "duration = 5\n[terrain]\nkind = \"step\"\nrise = 0.2\n", {}, 2,
     "terrain.at", "missing"),
    ("grid spacing of zero",
     "duration = 5\n[terrain]\nkind = \"grid\"\nfile = \"g.csv\"\nspacing = 0\n",
     {"g.csv": "0,0\n0,0\n"}, 5, "terrain.spacing", "greater than zero"),
    ("invalid TOML", "duration = 5\n[terrain\nkind = \"flat\"\n", {}, 2, None, "not valid TOML"),
    # One non-finite input would make the model's state NaN for the rest of the run.
    ("NaN command", "duration = 5\n[[timeline]]\ntime = 0\ncommands = [nan, 0.3]\n", {}, 4,
     "timeline[0].commands", "element 0: must be a finite number"),
    ("infinite data value", "duration = 5\n[[timeline]]\ntime = 0\ndata = [1, 0, -inf]\n", {}, 4,
     "timeline[0].data", "element 2: must be a finite number"),
    ("flat elevation out of range", "duration = 5\n[terrain]\nelevation = 2e6\n", {}, 3,
     "terrain.elevation", "within -1000000 and 1000000 m"),
    # Each finite, their sum not.
    ("step rising to infinity",
     "duration = 5\n[terrain]\nkind = \"step\"\nat = 1\nelevation = 1.7e308\nrise = 1.7e308\n", {},
     5, "terrain.elevation", "within -1000000 and 1000000 m"),
    ("plane slope out of range", "duration = 5\n[terrain]\nkind = \"plane\"\nslope_east = -1e308\n",
     {}, 4, "terrain.slope_east", "within -1000 and 1000 m/m"),
    ("unknown key in the noise table", "duration = 5\n[noise]\nsed = 3\n", {}, 3, "noise.sed",
     "unknown key (allowed here: seed, seeds, level)"),
    ("noise seed with a fraction", "duration = 5\n[noise]\nseed = 1.5\n", {}, 3, "noise.seed",
     "expected an integer, found a number"),
    ("negative noise seed", "duration = 5\n[noise]\nseed = -1\n", {}, 3, "noise.seed",
     "must lie within 0 and 9223372036854775807"),
    ("run seed and channel seeds", "duration = 5\n[noise]\nseed = 1\n[noise.seeds]\nbaro = 5\n", {}, 4,
     "noise.seeds", "either seed (a run seed) or seeds (the channel seeds), not both"),
    ("unknown noise group", "duration = 5\n[noise.seeds]\ngps = [1, 2, 3]\n", {}, 3, "noise.seeds.gps",
     "unknown key (allowed here: airspeed, accel, gyro, mag, baro, diff_pressure, gps_position, gps_velocity)"),
    ("too few channel seeds", "duration = 5\n[noise.seeds]\naccel = [1, 2]\n", {}, 3, "noise.seeds.accel",
     "expected [a, b, c], one seed per channel, found an array of 2 values"),
    ("channel seed out of range", "duration = 5\n[noise.seeds]\ngyro = [1, 2, 4294967296]\n", {}, 3,
     "noise.seeds.gyro", "element 2: must lie within 0 and 4294967295"),
    ("noise level out of range", "duration = 5\n[noise]\nlevel = 10.5\n", {}, 3, "noise.level",
     "must lie within 0 and 10"),
    ("non-finite noise level", "duration = 5\n[noise]\nlevel = nan\n", {}, 3, "noise.level",
     "must be a finite number"),
    ("no finite ground under the start",
     "duration = 5\n[terrain]\nkind = \"plane\"\nslope_north = 1000\n[initial]\nnorth = 1e306\n", {},
     5, "initial", "not a finite elevation"),
]

# (name, grid file contents or None for a missing file, file:line, message fragment)
BAD_GRIDS = [
    ("missing grid file", None, "bad.toml:4: terrain.file", "cannot read the terrain grid"),
    ("non-number in the grid", "0, 1\n1, abc\n", "grid.csv:2", "column 2 is not a finite number"),
    ("empty cell in the grid", "0, 1\n\n1,,2\n", "grid.csv:3", "column 2 is empty"),
    ("row ending in a comma", "0, 1\n1, 2,\n", "grid.csv:2", "column 3 is empty"),
    ("NUL byte in a number", "0, 1\n0\x00junk, 1\n", "grid.csv:2", "NUL byte"),
    ("grid value out of range", "0, 1\n1, -1e300\n", "grid.csv:2", "within -1000000 and 1000000 m"),
    ("ragged grid", "# heights\n0, 1, 2\n1, 2\n", "grid.csv:3", "has 2 values, the first row has 3"),
    ("grid of one row", "0, 1, 2\n", "grid.csv:1", "at least 2 rows and 2 columns"),
    ("non-finite grid value", "0, 1\n1, inf\n", "grid.csv:2", "not a finite number"),
]


class BadInput(unittest.TestCase):
    """Each bad input: message with file, line and key, exit status 2, no output."""

    def check_refused(self, args, folder, fragments):
        out = os.path.join(folder, "out")
        result = run([*args, "--out", out])
        self.assertEqual(result.returncode, 2, result.stderr)
        for fragment in fragments:
            self.assertIn(fragment, result.stderr)
        self.assertEqual(result.stdout, "")
        self.assertFalse(os.path.exists(out), "output folder created for a refused run")
        self.assertEqual(len(result.stderr.strip().splitlines()), 1, "one clear line")

    def test_bad_scenarios(self):
        for name, text, files, line, key, message in BAD_SCENARIOS:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                for file_name, content in files.items():
                    write(folder, file_name, content)
                scenario = os.path.join(folder, "bad.toml")
                with open(scenario, "w", encoding="utf-8") as stream:
                    stream.write(text)
                fragments = [f"{scenario}:{line}", message]
                if key is not None:
                    fragments.append(f":{line}: {key}: ")
                self.check_refused([scenario], folder, fragments)

    def test_bad_terrain_grids(self):
        for name, grid, where, message in BAD_GRIDS:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                if grid is not None:
                    write(folder, "grid.csv", grid)
                scenario = write(folder, "bad.toml", """
                    duration = 5
                    [terrain]
                    kind = "grid"
                    file = "grid.csv"
                    """)
                self.check_refused([scenario], folder, [os.path.join(folder, where), message])

    def test_files_that_are_not_regular_files(self):
        """A FIFO would block the reader, a device never ends; the grid as a
        path to the password file is read, and none of it is quoted back."""
        with open("/etc/passwd", encoding="utf-8") as stream:
            secret = stream.readline().split(":")[0] + ":"
        with tempfile.TemporaryDirectory() as folder:
            os.mkfifo(os.path.join(folder, "fifo"))
            os.symlink("/etc/passwd", os.path.join(folder, "link.csv"))
            huge = os.path.join(folder, "huge.csv")
            with open(huge, "wb") as stream:
                stream.truncate((64 << 20) + 1)  # sparse: no disk used
            climbing = "../" * len(os.path.abspath(folder).split(os.sep)) + "etc/passwd"
            # (grid file named by the scenario, what the message says)
            cases = [
                ("fifo", "is a FIFO, not a regular file"),
                ("/dev/zero", "is a character device, not a regular file"),
                ("/dev/urandom", "is a character device, not a regular file"),
                (folder, "is a directory"),
                ("huge.csv", "is larger than 64 MiB"),
                ("link.csv", "link.csv:1: terrain grid column 1 is not a finite number"),
                (climbing, "etc/passwd:1: terrain grid column 1 is not a finite number"),
            ]
            scenario = os.path.join(folder, "grid.toml")
            for grid, message in cases:
                with self.subTest(grid=grid):
                    with open(scenario, "w", encoding="utf-8") as stream:
                        stream.write(f'duration = 1\n[terrain]\nkind = "grid"\nfile = "{grid}"\n')
                    result = subprocess.run([UGV_RUN, "--check", scenario], capture_output=True,
                                            text=True, timeout=60)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertIn(message, result.stderr)
                    self.assertNotIn(secret, result.stderr)
                    self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
            # The scenario file itself, checked and run.
            for path, message in ((os.path.join(folder, "fifo"), "is a FIFO"),
                                  ("/dev/zero", "is a character device"),
                                  (huge, "is larger than 64 MiB")):
                for args in (["--check", path], [path, "--out", os.path.join(folder, "out")]):
                    with self.subTest(args=args):
                        result = subprocess.run([UGV_RUN, *args], capture_output=True, text=True,
                                                timeout=60)
                        self.assertEqual(result.returncode, 2, result.stderr)
                        self.assertIn(f"{path}: cannot read the scenario: {message}", result.stderr)

    def test_unreadable_scenarios(self):
        with tempfile.TemporaryDirectory() as folder:
            missing = os.path.join(folder, "nowhere.toml")
            self.check_refused([missing], folder, [missing, "cannot read the scenario"])
            self.check_refused([folder], folder, [folder, "cannot read the scenario"])
            if os.geteuid() != 0:  # root reads any file
                locked = write(folder, "locked.toml", "duration = 1\n")
                os.chmod(locked, 0)
                self.check_refused([locked], folder, [locked, "cannot read the scenario"])

    def test_bad_options(self):
        with tempfile.TemporaryDirectory() as folder:
            for args in (["--every", "0"], ["--every", "x"], ["--duration", "-1"], ["--frobnicate"]):
                with self.subTest(args=args):
                    out = os.path.join(folder, "out")
                    result = run([example("skid-turn.toml"), *args, "--out", out])
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertFalse(os.path.exists(out))


def read_run(folder):
    """The logs as the Python package reads them (one whole run or an error)."""
    import sys
    sys.path.insert(0, os.environ["UGV_PLANT_PYTHON"])
    from ugv_plant import read_run as read
    return read(folder)


def hidden_entries(folder):
    return sorted(name for name in os.listdir(folder) if name.startswith("."))


def end(process):
    """Kills a process a test started, if it still runs, and reaps it."""
    if process.poll() is None:
        process.kill()
    process.communicate()


def wait_for(condition, timeout=30.0):
    until = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > until:
            raise AssertionError("timed out")
        time.sleep(0.02)


class Interrupt(unittest.TestCase):
    """A signal stops the run after the current step; the steps run are kept."""

    def start(self, out, *extra):
        process = subprocess.Popen([UGV_RUN, example("square.toml"), "--out", out, "--realtime", "--no-progress",
                                    *extra], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(end, process)
        return process

    def test_signals_keep_the_steps_run_and_end_with_their_own_status(self):
        for number, name in [(signal.SIGINT, "SIGINT"), (signal.SIGTERM, "SIGTERM"), (signal.SIGHUP, "SIGHUP")]:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                out = os.path.join(folder, "out")
                summary_path = os.path.join(folder, "summary.json")
                process = self.start(out, "--summary-json", summary_path)
                staging = os.path.join(folder, f".out.partial-{process.pid}")
                time.sleep(1.5)
                self.assertIsNone(process.poll(), "a real-time run of 60 s ended early")
                staged, in_place = os.path.isfile(os.path.join(staging, "display.csv")), os.path.exists(out)
                process.send_signal(number)
                _, stderr = process.communicate(timeout=30)
                self.assertEqual(process.returncode, 128 + number, stderr)
                self.assertIn(f"interrupted by {name} at t = ", stderr)
                self.assertTrue(staged and not in_place, "the run is staged and put in place only at the end")
                self.assertEqual(sorted(os.listdir(folder)), ["out", "summary.json"],
                                 "nothing but the run folder and the summary")
                self.assertEqual(hidden_entries(out), [])

                with open(summary_path, encoding="utf-8") as stream:
                    summary = json.load(stream)
                self.assertEqual((summary["exit_status"], summary["exit_reason"], summary["interrupted"]),
                                 (128 + number, "interrupted", name))
                steps = summary["steps"]
                self.assertTrue(500 < steps < 60000, steps)
                self.assertEqual(summary["simulated_s"], steps * STEP_S)
                self.assertIn(f"interrupted by {name} at t = {steps * STEP_S:.3f} s", stderr)

                # Every log ends on the same step, the last logged one, with no partial row.
                logs = read_run(out)
                for log in logs.values():
                    self.assertEqual(int(log["step"][-1]), steps // 10 * 10)
                    self.assertEqual(len(log), steps // 10)
                with open(os.path.join(out, "display.csv"), "rb") as stream:
                    self.assertTrue(stream.read().endswith(b"\n"))

                replay = subprocess.Popen([UGV_RUN, "--replay", out, "--view", "0"],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                self.addCleanup(end, replay)
                try:
                    line = ""
                    while "replay of" not in line and replay.poll() is None:
                        line = replay.stderr.readline()
                    self.assertIn("replay of", line, "the interrupted run replays in the view")
                finally:
                    replay.send_signal(signal.SIGINT)
                    replay.communicate(timeout=30)
                self.assertEqual(replay.returncode, 0)

    def test_interrupted_before_the_first_step_leaves_the_folder_as_it_was(self):
        with tempfile.TemporaryDirectory() as folder:
            out = os.path.join(folder, "out")
            RunFolder.into(self, out, example("skid-turn.toml"), "--duration", "0.5")
            before = snapshot(out)
            # The driver starts at once, so the signal is set before the run by
            # a view that waits for a page first.
            process = subprocess.Popen([UGV_RUN, example("square.toml"), "--out", out, "--view", "0",
                                        "--view-wait", "inf"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       text=True)
            self.addCleanup(end, process)
            line = ""
            while "waiting for a page" not in line and process.poll() is None:
                line = process.stderr.readline()
            process.send_signal(signal.SIGINT)
            _, stderr = process.communicate(timeout=30)
            self.assertEqual(process.returncode, 130, stderr)
            self.assertIn("before the first step; nothing written", stderr)
            self.assertEqual(snapshot(out), before)
            self.assertEqual(hidden_entries(folder), [])

    def test_a_killed_run_leaves_its_staging_folder_which_the_next_run_removes(self):
        with tempfile.TemporaryDirectory() as folder:
            out = os.path.join(folder, "out")
            RunFolder.into(self, out, example("skid-turn.toml"), "--duration", "0.5")
            before = snapshot(out)
            process = self.start(out)
            staging = os.path.join(folder, f".out.partial-{process.pid}")
            wait_for(lambda: os.path.isfile(os.path.join(staging, "run.mcap")))
            time.sleep(0.5)
            process.kill()
            process.communicate(timeout=30)
            self.assertEqual(snapshot(out), before, "a killed run leaves the earlier one in place")
            self.assertEqual(sorted(os.listdir(staging)), ["display.csv", "gps.csv", "inputs.csv", "run.mcap",
                                                           "sensors.csv"])
            # A staging folder of a live process is someone else's run.
            alive = os.path.join(folder, f".out.partial-{os.getpid()}")
            os.mkdir(alive)
            RunFolder.into(self, out, example("skid-turn.toml"), "--duration", "0.2")
            self.assertEqual(hidden_entries(folder), [os.path.basename(alive)])

    def test_realtime_paces_to_the_wall_clock(self):
        with tempfile.TemporaryDirectory() as folder:
            start = time.monotonic()
            RunFolder(self, example("skid-turn.toml"), "--realtime", "--duration", "1.0")
            self.assertGreaterEqual(time.monotonic() - start, 1.0)


def snapshot(folder):
    """Every file of a folder tree: relative path -> SHA-256 of its bytes (a link: its target)."""
    files = {}
    for root, folders, names in os.walk(folder):
        for name in folders + names:
            path = os.path.join(root, name)
            relative = os.path.relpath(path, folder)
            if os.path.islink(path):
                files[relative] = "-> " + os.readlink(path)
            elif os.path.isfile(path):
                with open(path, "rb") as stream:
                    files[relative] = hashlib.sha256(stream.read()).hexdigest()
            else:
                files[relative] = "folder"
    return files


class OutputFolder(unittest.TestCase):
    """An output folder that holds an earlier run: replaced whole or not at all."""

    def mount_tmpfs(self, stack, folder, size):
        """A small tmpfs at `folder`, unmounted when `stack` closes."""
        if os.geteuid() != 0:
            self.skipTest("mounting a small file system needs root")
        os.makedirs(folder, exist_ok=True)
        result = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", folder],
                                capture_output=True, text=True)
        if result.returncode != 0:
            self.skipTest(f"cannot mount a tmpfs here: {result.stderr.strip()}")
        stack.callback(subprocess.run, ["umount", "-l", folder], check=False)
        return folder

    def remount_read_only(self, folder):
        subprocess.run(["mount", "-o", "remount,ro", folder], check=True)

    def fill(self, folder):
        """Fills the file system of `folder` up to the last byte."""
        with open(os.path.join(folder, "filler"), "wb") as stream:
            try:
                while True:
                    stream.write(b"\0" * 65536)
                    stream.flush()
            except OSError:
                pass
        try:
            with open(os.path.join(folder, "filler-tail"), "wb", buffering=0) as stream:
                while stream.write(b"\0"):
                    pass
        except OSError:
            pass

    def test_a_run_that_cannot_be_put_in_place_leaves_the_earlier_one_whole(self):
        cases = [
            # (name, how the folder is spoilt, extra options, exit status, fragments)
            ("inputs.csv turned into a folder", "folder in out", [], 2, ["inputs.csv", "move it away"]),
            ("read-only file system", "read-only out", [], 1, ["Read-only file system", "left as it was"]),
            ("full file system", "full out", ["--every", "1"], 1, ["No space left", "left as it was"]),
            ("--summary-json to a read-only file system", "read-only json", [], 1,
             ["--summary-json", "Read-only file system", "nothing run"]),
            ("--summary-json to a full file system", "full json", [], 1,
             ["summary.json", "No space left", "no logs written"]),
        ]
        for name, spoil, extra, status, fragments in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder, contextlib.ExitStack() as mounts:
                out = os.path.join(folder, "mount" if spoil.endswith(" out") else "", "out")
                json_folder = os.path.join(folder, "json")
                os.mkdir(json_folder)
                if spoil in ("read-only out", "full out"):
                    self.mount_tmpfs(mounts, os.path.dirname(out), "4m")
                if spoil.endswith(" json"):
                    self.mount_tmpfs(mounts, json_folder, "1m")
                RunFolder.into(self, out, example("square.toml"), "--duration", "5")
                if spoil == "folder in out":
                    os.remove(os.path.join(out, "inputs.csv"))
                    os.mkdir(os.path.join(out, "inputs.csv"))
                elif spoil == "read-only out":
                    self.remount_read_only(os.path.dirname(out))
                elif spoil == "full out":
                    self.fill(os.path.dirname(out))
                elif spoil == "read-only json":
                    self.remount_read_only(json_folder)
                elif spoil == "full json":
                    self.fill(json_folder)
                before = snapshot(out)

                summary = os.path.join(json_folder, "summary.json")
                result = run([example("ramp.toml"), "--out", out, "--summary-json", summary, *extra])
                self.assertEqual(result.returncode, status, result.stderr)
                for fragment in fragments:
                    self.assertIn(fragment, result.stderr)
                self.assertEqual(snapshot(out), before, "the earlier run is whole")
                self.assertFalse(os.path.exists(summary))
                for parent in {os.path.dirname(out), json_folder}:
                    if os.path.isdir(parent):
                        self.assertEqual([e for e in hidden_entries(parent)], [], "no staging folder is left")

    def test_files_a_run_never_writes_are_carried_over(self):
        with tempfile.TemporaryDirectory() as folder:
            out = os.path.join(folder, "out")
            RunFolder.into(self, out, example("hill.toml"), "--duration", "1")
            self.assertTrue(os.path.isfile(os.path.join(out, "terrain-grid.csv")))
            write(out, "report.png", "a plot of the earlier run\n")
            os.mkdir(os.path.join(out, "notes"))
            write(os.path.join(out, "notes"), "todo.txt", "look at the hill\n")
            os.symlink("notes/todo.txt", os.path.join(out, "todo"))
            write(out, ".display.csv.partial-12345", "left by an older ugv-run\n")
            inode = os.stat(os.path.join(out, "report.png")).st_ino

            RunFolder.into(self, out, example("ramp.toml"), "--duration", "1")
            self.assertEqual(sorted(os.listdir(out)),
                             ["display.csv", "gps.csv", "inputs.csv", "notes", "report.png", "run.mcap",
                              "scenario.toml", "sensors.csv", "todo"])
            with open(os.path.join(out, "scenario.toml"), encoding="utf-8") as stream:
                self.assertIn("ramp", stream.read())
            self.assertEqual(os.stat(os.path.join(out, "report.png")).st_ino, inode, "the same file, not a copy")
            with open(os.path.join(out, "todo"), encoding="utf-8") as stream:
                self.assertEqual(stream.read(), "look at the hill\n")
            self.assertEqual(hidden_entries(folder), [])

            RunFolder.into(self, out, example("ramp.toml"), "--duration", "1", "--no-mcap")
            self.assertNotIn("run.mcap", os.listdir(out), "a file of the earlier run that this one did not write")

            # The folder one works in is not a run folder to replace.
            for here in (".", ".."):
                result = run([example("ramp.toml"), "--out", here, "--duration", "1"], cwd=out)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn("is the current folder or holds it", result.stderr)
class Noise(unittest.TestCase):
    """[noise]: seeds and level through the tools' library, which is the default."""

    def run_square(self, noise, *extra, library=None):
        folder = self.enterContext(tempfile.TemporaryDirectory())
        with open(example("square.toml"), encoding="utf-8") as stream:
            scenario = write(folder, "square.toml", stream.read() + noise)
        run = RunFolder(self, scenario, "--duration", "30", "--every", "1", "--summary-json",
                        os.path.join(folder, "summary.json"), *extra, library=library)
        with open(os.path.join(folder, "summary.json"), encoding="utf-8") as stream:
            run.summary = json.load(stream)
        return run

    def logs(self, run):
        logs = {}
        for name in LOGS:
            with open(os.path.join(run.folder, name), encoding="utf-8") as stream:
                logs[name] = stream.read()
        return logs

    def test_seeds_change_the_sensors_not_the_truth_and_a_seed_repeats(self):
        seven, again, eight = (self.run_square(f"\n[noise]\nseed = {seed}\n") for seed in (7, 7, 8))
        compiled_in = self.run_square("")
        self.assertEqual(self.logs(seven), self.logs(again))
        for log in ("sensors.csv", "gps.csv"):
            self.assertNotEqual(self.logs(seven)[log], self.logs(eight)[log], log)
            self.assertNotEqual(self.logs(seven)[log], self.logs(compiled_in)[log], log)
        self.assertEqual(self.logs(seven)["display.csv"], self.logs(eight)["display.csv"])
        self.assertEqual(self.logs(seven)["display.csv"], self.logs(compiled_in)["display.csv"])
        # The summary names the noise; the errors differ with the same mean behaviour.
        self.assertEqual((seven.summary["noise_seed"], seven.summary["noise_level"]), (7, 0.4))
        self.assertEqual(compiled_in.summary["noise_seed"], 0)
        self.assertEqual(compiled_in.summary["noise_seeds"][:3], [564565, 6846798, 46545])
        self.assertEqual(os.path.realpath(seven.summary["library"]), os.path.realpath(TOOLS_LIBRARY))
        self.assertIn("noise        seed 7, level 0.4\n", seven.result.stdout)
        self.assertIn("noise        seed 0 (the compiled-in seeds), level 0.4\n", compiled_in.result.stdout)
        errors = [run.summary["mean_gps_vertical_error_m"] for run in (seven, eight, compiled_in)]
        self.assertEqual(len(set(errors)), 3)
        for error in errors:
            self.assertAlmostEqual(error, 0.116, delta=0.116 * 0.25)
        # The copy in the run folder keeps the table, so it makes the same run.
        with open(os.path.join(seven.folder, "scenario.toml"), encoding="utf-8") as stream:
            self.assertIn("[noise]\nseed = 7\n", stream.read())

    def test_without_noise_the_tools_library_gives_the_host_librarys_logs(self):
        tools, host = self.run_square(""), self.run_square("", library=LIBRARY)
        self.assertEqual(self.logs(tools), self.logs(host))
        self.assertEqual((host.summary["noise_seed"], host.summary["noise_seeds"], host.summary["noise_level"]),
                         (0, None, None))
        self.assertIn("noise        the compiled-in seeds and level (the library has no noise settings)",
                      host.result.stdout)

    def test_channel_seeds_and_level(self):
        plain = self.run_square("")
        gps_only = self.run_square("\n[noise.seeds]\ngps_position = [1, 2, 3]\nbaro = 4\n")
        self.assertNotEqual(self.logs(gps_only)["gps.csv"], self.logs(plain)["gps.csv"])
        _, before = read_csv(os.path.join(plain.folder, "sensors.csv"))
        _, after = read_csv(os.path.join(gps_only.folder, "sensors.csv"))
        self.assertEqual([r["accel_x_m_s2"] for r in before], [r["accel_x_m_s2"] for r in after])
        self.assertNotEqual([r["pressure_altitude_m"] for r in before], [r["pressure_altitude_m"] for r in after])
        self.assertIsNone(gps_only.summary["noise_seed"])
        self.assertEqual(gps_only.summary["noise_seeds"][12:17], [4, 25634, 1, 2, 3])
        self.assertIn("noise        channel seeds of [noise.seeds], level 0.4", gps_only.result.stdout)
        louder = self.run_square("\n[noise]\nlevel = 2.0\n")
        self.assertEqual(louder.summary["noise_level"], 2.0)
        # GPS position noise grows with 0.7 level + 0.3: 1.7 / 0.58 as wide.
        self.assertGreater(louder.summary["mean_gps_vertical_error_m"], 2.5 * plain.summary["mean_gps_vertical_error_m"])

    def test_noise_with_the_host_library_is_refused(self):
        folder = self.enterContext(tempfile.TemporaryDirectory())
        scenario = write(folder, "noisy.toml", "duration = 1\n[noise]\nseed = 3\n")
        out = os.path.join(folder, "out")
        result = run([scenario, "--library", LIBRARY, "--out", out])
        self.assertEqual(result.returncode, 3, result.stderr)
        self.assertIn(f"the vehicle library {LIBRARY} does not export the entry point \"UgvToolsDeriveNoiseSeeds\", "
                      "which the scenario's [noise] table needs", result.stderr)
        self.assertFalse(os.path.exists(out))


class Library(unittest.TestCase):
    """Libraries that cannot serve as the vehicle: named file and symbol, no output."""

    def check_refused(self, library, fragments):
        with tempfile.TemporaryDirectory() as folder:
            out = os.path.join(folder, "out")
            result = run([example("skid-turn.toml"), "--library", library, "--out", out])
            self.assertNotEqual(result.returncode, 0)
            self.assertEqual(result.returncode, 3, result.stderr)
            for fragment in [library, *fragments]:
                self.assertIn(fragment, result.stderr)
            self.assertFalse(os.path.exists(out))
            return result.stderr

    def test_missing_step_entry_point(self):
        stderr = self.check_refused(os.environ["UGV_RUN_STUB_NO_STEP"], ['"Dllstep"'])
        self.assertNotIn("DllCreatModel", stderr, "only the missing name is listed")

    def test_plain_creat_model_is_not_the_decorated_name(self):
        stderr = self.check_refused(os.environ["UGV_RUN_STUB_PLAIN_CREAT"], ['"?DllCreatModel@@YAXXZ"'])
        self.assertNotIn("Dllstep", stderr)

    def test_unloadable_library(self):
        with tempfile.TemporaryDirectory() as folder:
            self.check_refused(os.path.join(folder, "absent.so"), ["cannot load"])
            not_elf = write(folder, "text.so", "not a shared object\n")
            self.check_refused(not_elf, ["cannot load"])

    def test_explicit_library_path_is_used(self):
        folder = RunFolder(self, example("skid-turn.toml"), "--duration", "0.1", library=LIBRARY)
        self.assertEqual(len(folder.rows()), 10)


if __name__ == "__main__":
    unittest.main()
