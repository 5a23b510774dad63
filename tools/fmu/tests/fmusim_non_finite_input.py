#!/usr/bin/python3
"""Both FMUs under fmusim (FMI_IMPORTERS_DIR/bin/fmusim) with an input file
whose command turns NaN at 0.05 s: the set call fails with its logged reason
and the simulation stops there, after finite outputs up to that time, instead
of running on with a NaN state. Exit status 77 (skipped) without fmusim.

    fmusim_non_finite_input.py FMU...
"""

import csv
import math
import os
import subprocess
import sys
import tempfile

importers = os.environ.get("FMI_IMPORTERS_DIR")
if not importers:
    print("FMI_IMPORTERS_DIR is not set: fmusim test skipped")
    sys.exit(77)
fmusim = os.path.join(importers, "bin", "fmusim")

# The value at 0.05 s is given twice, so that it is held up to there and
# not interpolated towards the NaN.
INPUT = ('"time","command[1]","command[2]","data[1]"\n'
         "0,0.3,0.3,1\n0.05,0.3,0.3,1\n0.05,nan,0.3,1\n0.1,nan,0.3,1\n")

failures = 0
for fmu in sys.argv[1:]:
    with tempfile.TemporaryDirectory() as folder:
        inputs = os.path.join(folder, "inputs.csv")
        outputs = os.path.join(folder, "outputs.csv")
        with open(inputs, "w", encoding="utf-8") as stream:
            stream.write(INPUT)
        result = subprocess.run(
            [fmusim, "--interface-type", "cs", "--stop-time", "0.1", "--output-interval", "0.01",
             "--input-file", inputs, "--output-variable", "display.position_north",
             "--output-file", outputs, "--logging-on", fmu],
            capture_output=True, text=True, timeout=120)
        log = result.stdout + result.stderr
        with open(outputs, encoding="utf-8") as stream:
            rows = [(float(t), float(x)) for t, x in list(csv.reader(stream))[1:]]
        problems = []
        if result.returncode == 0:
            problems.append("fmusim exit status 0")
        if "(value reference 1) cannot be set to nan: not a finite number; nothing set" not in log:
            problems.append("no logged reason")
        if not rows or rows[-1][0] > 0.05 + 1e-9 or not all(math.isfinite(x) for _, x in rows):
            problems.append(f"outputs {rows}")
        name = os.path.basename(fmu)
        if problems:
            failures += 1
            print(f"FAIL {name}: {'; '.join(problems)}\n{log}")
        else:
            print(f"ok {name}: refused at {rows[-1][0]} s, {len(rows)} finite output rows, "
                  f"fmusim exit status {result.returncode}")
sys.exit(1 if failures else 0)
