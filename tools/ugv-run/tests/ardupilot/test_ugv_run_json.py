"""ugv-run --ardupilot against a stand-in for ArduPilot on loopback UDP: the
lockstep frames, the replies against ugv-run's own logs, the held servo values,
repeats and junk, and the ends of a run (silence, restart, no ArduPilot)."""
import csv
import json
import os
import re
import socket
import struct
import subprocess
from pathlib import Path

import pytest

UGV_RUN = os.environ["UGV_RUN"]
LIBRARY = os.environ["UGV_PLANT_LIBRARY"]

SCENARIO = """
name = "json-link"
duration = 0.2
[origin]
latitude = -35.363261
longitude = 149.16523
altitude = 584.0
[initial]
yaw = -90.0
[terrain]
kind = "flat"
[[timeline]]
time = 0.0
data = [1.0]
"""


def packet(frame, left=1500, right=1500, magic=18458):
    pwm = [0] * 16
    pwm[0], pwm[2] = left, right
    return struct.pack("<HHI16H", magic, 1000, frame, *pwm)


class Run:
    """ugv-run listening on a free port, and an unbound socket playing ArduPilot."""

    def __init__(self, folder, *options):
        scenario = Path(folder) / "json-link.toml"
        scenario.write_text(SCENARIO)
        self.out = Path(folder) / "out"
        self.process = subprocess.Popen(
            [UGV_RUN, str(scenario), "--library", LIBRARY, "--out", str(self.out), "--every", "1",
             "--no-progress", "--ardupilot", "0", *options],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.banner = ""
        while "listening on" not in self.banner or "waiting" not in self.banner:
            line = self.process.stderr.readline()
            assert line, "ugv-run ended before listening: " + self.banner
            self.banner += line
        self.port = int(re.search(r"listening on 127\.0\.0\.1:(\d+)", self.banner).group(1))
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.settimeout(5)

    def send(self, data, sock=None):
        (sock or self.socket).sendto(data, ("127.0.0.1", self.port))

    def exchange(self, frame, **pwm):
        self.send(packet(frame, **pwm))
        return self.reply()

    def reply(self):
        data, _ = self.socket.recvfrom(4096)
        return data.decode()

    def finish(self):
        stdout, stderr = self.process.communicate(timeout=30)
        self.socket.close()
        return self.process.returncode, stdout, self.banner + stderr

    def log(self, name):
        with open(self.out / name, newline="") as f:
            return list(csv.DictReader(f))


def test_frames_run_held_steps_and_replies_match_the_logs(tmp_path):
    run = Run(tmp_path, "--ardupilot-rate", "250")
    # The printed command line takes the scenario origin as home, heading 270.
    assert "--home -35.363261,149.16523,584,270 " in run.banner
    # A free port of the form 9002 + 10 N adds ArduPilot's instance option -I N;
    # ArduPilot's own pacing is far above the lockstep's, and it shares
    # ugv-run's CPU.
    assert re.search(r"--model JSON --speedup 1000( -I [0-9]+)? --home ", run.banner)
    cpu = re.search(r"on CPU ([0-9]+(?:,[0-9]+)*)", run.banner)
    assert cpu and re.search(r"setsid taskset -c " + cpu.group(1) + " \\S+/ardurover ", run.banner), run.banner
    replies = []
    for frame in range(50):  # 0.2 s of 4 ms frames
        if frame == 3:
            run.send(b"not a servo packet")
            run.send(packet(1, magic=29569))
            other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            run.send(packet(3, left=2000), other)
            other.close()
        servos = dict(left=1900, right=1100) if frame < 10 else dict(left=1600, right=1600)
        if frame == 49:  # its steps end the run: no reply
            run.send(packet(frame, **servos))
            break
        text = run.exchange(frame, **servos)
        if frame == 20:  # the reply went missing: ArduPilot sends the frame again
            assert run.exchange(frame) == text
        replies.append(text)
    code, stdout, stderr = run.finish()
    assert code == 0, stderr
    assert "50 frames (4 steps of 1 ms each" in stdout and "50 replies" in stdout
    assert "1 repeated frames answered again" in stdout
    assert "2 wrong magic" in stdout and "1 from another sender" in stdout and "1 short" not in stdout
    # The lockstep's own speed: the 49 answered frames of 4 ms, first frame to last answer.
    lockstep = re.search(r"lockstep: ([0-9.]+) s simulated in ([0-9.]+) s, ([0-9.]+) x real time \(CPU ", stdout)
    assert lockstep and float(lockstep.group(1)) == 0.196, stdout
    assert float(lockstep.group(3)) > 0

    display, sensors, inputs = run.log("display.csv"), run.log("sensors.csv"), run.log("inputs.csv")
    assert len(display) == 200
    for frame, text in enumerate(replies):
        assert text.startswith("\n{") and text.endswith("}\n") and " " not in text
        state = json.loads(text)
        row, imu = display[4 * frame + 3], sensors[4 * frame + 3]  # the frame's last step
        assert state["timestamp"] == float(row["time_s"]) == (4 * frame + 4) * 0.001
        assert state["position"] == [float(row[f"position_{a}_m"]) for a in ("north", "east", "down")]
        assert state["velocity"] == [float(row[f"velocity_{a}_m_s"]) for a in ("north", "east", "down")]
        assert state["quaternion"] == [float(row[f"q{i}"]) for i in range(4)]
        assert state["imu"]["gyro"] == [float(imu[f"gyro_{a}_rad_s"]) for a in "xyz"]
        assert state["imu"]["accel_body"] == [float(imu[f"accel_{a}_m_s2"]) for a in "xyz"]
    # The servo values hold over the frame's steps: SERVO1 left, SERVO3 right.
    assert {(r["command_0"], r["command_1"]) for r in inputs[:40]} == {("0.8", "-0.8")}
    assert {(r["command_0"], r["command_1"]) for r in inputs[40:]} == {("0.2", "0.2")}
    # Left ahead, right back: a turn to the right (yaw grows) from heading 270.
    assert float(display[40]["yaw_rad"]) > float(display[0]["yaw_rad"]) + 0.01
    # Level on the ground: the specific force points up, about -g (with noise).
    assert json.loads(replies[-1])["imu"]["accel_body"][2] == pytest.approx(-9.8, abs=1.0)


@pytest.mark.parametrize("ending, reason", [
    ("silence", "ArduPilot sent no servo packet for 2 s after frame 4"),
    ("restart", "ArduPilot restarted (frame count back to 0 after frame 4)"),
])
def test_silence_and_restart_end_the_run_with_logs_kept(tmp_path, ending, reason):
    run = Run(tmp_path, "--ardupilot-timeout", "2")  # well above any scheduling delay
    for frame in range(5):
        run.exchange(frame)
    if ending == "restart":
        run.send(packet(0))
    code, stdout, stderr = run.finish()
    assert code == 4, stderr
    assert f"ended early  after 5 steps: ArduPilot JSON: {reason}" in stdout
    assert "logs of the 5 steps run kept" in stderr
    assert len(run.log("display.csv")) == 5


def test_no_ardupilot_fails_without_logs(tmp_path):
    run = Run(tmp_path, "--ardupilot-wait", "0.3")
    code, stdout, stderr = run.finish()
    assert code == 1, stderr
    assert "no servo packet from ArduPilot" in stderr and "no logs written" in stderr
    assert not run.out.exists()


@pytest.mark.parametrize("options, message", [
    (["--ardupilot", "0", "--ardupilot-rate", "300"], "must be a divisor of 1000"),
    (["--ardupilot", "0", "--ardupilot-rate", "0"], "must be a divisor of 1000"),
    (["--ardupilot", "0", "--ardupilot-channels", "1,17"], "two servo outputs from 1 to 16"),
    (["--ardupilot", "0", "--ardupilot-channels", "3"], "two servo outputs from 1 to 16"),
    (["--ardupilot", "0", "--mavlink-listen", "0"], "excludes"),
    (["--ardupilot-rate", "250"], "requires --ardupilot"),
    (["--ardupilot", "0", "--ardupilot-bind", "localhost"], "not a numeric IP address"),
    (["--ardupilot", "0", "SECOND"], "one scenario at a time"),
])
def test_bad_options_are_input_errors(tmp_path, options, message):
    scenario = tmp_path / "json-link.toml"
    scenario.write_text(SCENARIO)
    options = [str(scenario) if o == "SECOND" else o for o in options]
    result = subprocess.run([UGV_RUN, str(scenario), "--library", LIBRARY, "--out", str(tmp_path / "out"),
                             *options], capture_output=True, text=True, timeout=30)
    assert result.returncode == 2, result.stderr
    assert message in result.stderr
    assert not (tmp_path / "out").exists()
