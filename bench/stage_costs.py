#!/usr/bin/python3
"""Instructions per step by stage and pass kind, from callgrind.

Runs the step runner under callgrind for N and 2N steps of each situation,
with the callers of every function kept apart (--separate-callers=2), so that
a stage called by the output pass of the major pass (RunOutputPass from
StepModel) is counted apart from the same stage in the minor passes
(RunOutputPass from IntegrateRk4). The difference of the two runs divided by
N is the cost per step, without the start-up. Prints a Markdown table.

    bench/stage_costs.sh [--build DIR] [--steps N] [SITUATION...]
    defaults: build, 5000, driving rest skid-turn
"""

import argparse
import collections
import os
import pathlib
import re
import subprocess
import sys
import tempfile

# The stages of the output pass, in the order the pass runs them, by the
# functions the pass calls directly. What the pass computes inline (the time
# base, the glue around the calls) is the "pass frame".
STAGES = [
    ("attitude", ["ugv::ComputeAttitude", "ugv::ComputeTiltComponents",
                  "ugv::ComputeQuaternionDerivative"]),
    ("actuators", ["ugv::ComputeActuators"]),
    ("ground contact", ["ugv::ComputeGravityForce", "ugv::ComputeGroundContact",
                        "ugv::ComputeEarthForce"]),
    ("rigid body", ["ugv::ComputeNedVelocity", "ugv::ComputeBodyForce",
                    "ugv::ComputeAngularAcceleration", "ugv::ComputeBodyVelocityDerivative"]),
    ("geodetic position, gravity", ["ugv::ConvertToGeodetic", "ugv::UpdateOriginTermsCached",
                                    "ugv::NormalGravityCached"]),
    ("inertial sensors", ["ugv::ComputeInertialSensors"]),
    ("magnetic model", ["ugv::EvaluateMagneticField", "ugv::UpdateMagneticTerms"]),
    ("magnetometer, air data, sensor record", ["ugv::ComputeSensorRecord",
                                               "ugv::StandardAtmosphereCached",
                                               "ugv::AirDensityFrom", "ugv::HoldAirspeedFactors"]),
    ("GPS", ["ugv::ComputeGps", "ugv::ComputeGpsVelocityErrorInput"]),
    ("display record", ["ugv::ComputeDisplayHeldValues", "ugv::WriteDisplayRecord"]),
]
PASS_CALLERS = {"ugv::StepModel": "major", "ugv::IntegrateRk4": "minor"}
OUTSIDE_PASSES = ("update (noise draws, held inputs)", "derivative evaluations (4)",
                  "RK4 state updates", "host entry points (inputs, record copies)")

LINE = re.compile(r"^\s*([\d,]+)\s+\([\s\d.]+%\)\s+(.*?)(?: \[[^\]]*\])?$")


def bare_name(name):
    """A function name without its parameter list and template arguments."""
    depth = 0
    out = []
    for c in name:
        if c in "(<":
            depth += 1
        elif c in ")>":
            depth -= 1
        elif depth == 0:
            out.append(c)
    text = "".join(out).strip()
    # Return types of templates ("unsigned int ugv::...") keep the name only.
    return text.split(" ")[-1]


def inclusive_costs(runner, situation, steps):
    """{(function, caller, caller's caller): inclusive instructions}."""
    with tempfile.TemporaryDirectory() as work:
        out = os.path.join(work, "callgrind.out")
        subprocess.run(["valgrind", "--tool=callgrind", "--separate-callers=2",
                        f"--callgrind-out-file={out}", runner, situation, str(steps)],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        text = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", out],
                              check=True, capture_output=True, text=True).stdout
    costs = collections.Counter()
    for line in text.splitlines():
        match = LINE.match(line)
        if not match or "PROGRAM TOTALS" in line:
            continue
        cost = int(match.group(1).replace(",", ""))
        where = match.group(2)
        where = where.split(":", 1)[1] if ":" in where else where
        parts = [bare_name(p) for p in where.split("'")]
        parts += [""] * (3 - len(parts))
        costs[tuple(parts[:3])] += cost
    return costs


def ledger(costs):
    """Rows {label: {"major": n, "minor": n}} of one run's totals."""
    rows = collections.OrderedDict()
    stage_of = {f: label for label, functions in STAGES for f in functions}
    for label, _ in STAGES:
        rows[label] = collections.Counter()
    rows["pass frame (time base, glue)"] = collections.Counter()
    unassigned = set()
    for (function, caller, outer), cost in costs.items():
        kind = PASS_CALLERS.get(outer)
        if kind is None:
            continue
        if function == "ugv::RunOutputPass" and caller in PASS_CALLERS:
            continue
        if caller == "ugv::RunOutputPass":
            label = stage_of.get(function)
            if label is None:
                label = "pass frame (time base, glue)"
                unassigned.add(function)
            rows[label][kind] += cost
    for caller, kind in PASS_CALLERS.items():
        whole = sum(c for (f, c1, _), c in costs.items() if f == "ugv::RunOutputPass" and c1 == caller)
        called = sum(c for (f, c1, c2), c in costs.items() if c1 == "ugv::RunOutputPass" and c2 == caller)
        rows["pass frame (time base, glue)"][kind] += whole - called

    def total(function, caller=None):
        return sum(c for (f, c1, _), c in costs.items()
                   if f == function and (caller is None or c1 == caller))

    step = total("ugv::StepModel")
    integrate = total("ugv::IntegrateRk4", "ugv::StepModel")
    derivatives = total("ugv::EvaluateDerivatives", "ugv::IntegrateRk4")
    minor_passes = total("ugv::RunOutputPass", "ugv::IntegrateRk4")
    major_pass = total("ugv::RunOutputPass", "ugv::StepModel")
    rows["update (noise draws, held inputs)"] = collections.Counter(
        {"other": step - integrate - major_pass})
    rows["derivative evaluations (4)"] = collections.Counter({"other": derivatives})
    rows["RK4 state updates"] = collections.Counter(
        {"other": integrate - minor_passes - derivatives})
    host = sum(c for (f, c1, _), c in costs.items()
               if f.startswith("Dll") and c1 == "ugv::bench::RunStep") - total("ugv::StepModel", "Dllstep")
    rows["host entry points (inputs, record copies)"] = collections.Counter({"other": host})
    return rows, unassigned


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--steps", type=int, default=5000)
    parser.add_argument("situations", nargs="*", default=["driving", "rest", "skid-turn"])
    args = parser.parse_args()
    runner = pathlib.Path(args.build) / "bin" / "ugv_step_runner"
    if not runner.is_file():
        sys.exit(f"stage_costs: {runner} not found; build first (cmake --workflow --preset build)")

    tables = {}
    notes = set()
    for situation in args.situations:
        first, first_unassigned = ledger(inclusive_costs(str(runner), situation, args.steps))
        second, second_unassigned = ledger(inclusive_costs(str(runner), situation, 2 * args.steps))
        notes |= first_unassigned | second_unassigned
        per_step = collections.OrderedDict()
        for label in second:
            per_step[label] = {k: (second[label][k] - first[label][k]) / args.steps
                               for k in ("major", "minor", "other")}
        tables[situation] = per_step

    header = "| stage |" + "".join(f" {s}: major | {s}: 3 minor | {s}: step |" for s in args.situations)
    print(header)
    print("|---|" + "---:|---:|---:|" * len(args.situations))
    labels = list(next(iter(tables.values())).keys())
    totals = {s: 0.0 for s in args.situations}
    for label in labels:
        cells = []
        for s in args.situations:
            row = tables[s][label]
            step = row["major"] + row["minor"] + row["other"]
            totals[s] += step
            if label in OUTSIDE_PASSES:
                cells.append(f" | | {step:.0f} |")
            else:
                cells.append(f" {row['major']:.0f} | {row['minor']:.0f} | {step:.0f} |")
        print(f"| {label} |" + "".join(cells))
    print("| **total per step** |" + "".join(f" | | **{totals[s]:.0f}** |" for s in args.situations))
    if notes:
        print(f"\n(counted in the pass frame: {', '.join(sorted(notes))})")


if __name__ == "__main__":
    main()
