#!/usr/bin/python3
"""The record comparison finds and measures planted differences.

    test_record_compare.py RECORD_PLAYER LIBRARY RECORD_COMPARE WORK_DIR

Plays the drop-yawed scenario with the Linux library, then compares the record file
with copies in which single fields were changed: the comparison must accept
the unchanged copy and a NaN with another payload, and must reject each change
with the right field, size and step.
"""
import os
import struct
import subprocess
import sys

HEADER = 64
STEP = 60 + 32 + 152
GPS, DISPLAY = 60, 92


def main():
    player, library, compare, work = sys.argv[1:]
    os.makedirs(work, exist_ok=True)
    original = os.path.join(work, "drop.linux.rec")
    subprocess.run([player, library, "drop-yawed", original], check=True)
    data = open(original, "rb").read()

    def variant(name, changes):
        """A copy with (step, offset in step, struct format, new-value function) applied."""
        changed = bytearray(data)
        for step, offset, fmt, change in changes:
            at = HEADER + step * STEP + offset
            (value,) = struct.unpack_from(fmt, changed, at)
            struct.pack_into(fmt, changed, at, change(value))
        path = os.path.join(work, f"drop.{name}.rec")
        with open(path, "wb") as f:
            f.write(changed)
        return path

    def next_float_up(value):
        (bits,) = struct.unpack("<I", struct.pack("<f", value))
        return struct.unpack("<f", struct.pack("<I", bits + 1 if value >= 0 else bits - 1))[0]

    # (name, changes, expected exit status, lines that must appear in the output)
    cases = [
        ("same", [], 0, ["steps with any difference: 0 of 3000"]),
        ("accel-ulp", [(100, 4, "<f", next_float_up)], 1,
         ["sensor.accel_x", "1ulp", "EXCEEDED", "steps with any difference: 1 of 3000"]),
        ("latitude-units", [(7, GPS + 4, "<i", lambda v: v - 3), (9, GPS + 4, "<i", lambda v: v + 2)], 1,
         ["gps.latitude_e7"]),
        ("position-nan", [(2999, DISPLAY + 144, "<d", lambda v: float("nan"))], 1,
         ["display.position_down_m", "NaN/number"]),
    ]
    failures = 0
    for name, changes, status, expected in cases:
        result = subprocess.run([compare, original, variant(name, changes)],
                                capture_output=True, text=True)
        out = result.stdout
        missing = [text for text in expected if text not in out]
        if name == "latitude-units":
            row = next((line for line in out.splitlines() if line.startswith("gps.latitude_e7")), "")
            # largest difference 3 units, 2 steps, first at step 7
            if row.split()[1:4] != ["3", "2", "7"]:
                missing.append(f"row 'gps.latitude_e7 3 2 7', got '{row}'")
        if result.returncode != status or missing:
            failures += 1
            print(f"{name}: exit {result.returncode} (expected {status}), missing {missing}\n{out}{result.stderr}")

    # Two NaNs with different payloads are equal: make both files carry NaNs
    # in the same field and step, with different payloads.
    nan_a = struct.unpack("<f", struct.pack("<I", 0x7fc00000))[0]
    nan_b_bits = 0xffc00001
    a = variant("nan-a", [(50, DISPLAY + 68 + 28, "<f", lambda v: nan_a)])
    b = bytearray(open(a, "rb").read())
    struct.pack_into("<I", b, HEADER + 50 * STEP + DISPLAY + 68 + 28, nan_b_bits)
    b_path = os.path.join(work, "drop.nan-b.rec")
    with open(b_path, "wb") as f:
        f.write(b)
    result = subprocess.run([compare, a, b_path], capture_output=True, text=True)
    if result.returncode != 0 or "display.channel_rpm[7]" in result.stdout:
        failures += 1
        print(f"nan payloads: exit {result.returncode}\n{result.stdout}{result.stderr}")

    # Truncated file: unreadable input, exit status 2.
    short = os.path.join(work, "drop.short.rec")
    with open(short, "wb") as f:
        f.write(data[:-1])
    result = subprocess.run([compare, original, short], capture_output=True, text=True)
    if result.returncode != 2:
        failures += 1
        print(f"truncated file: exit {result.returncode} (expected 2)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
