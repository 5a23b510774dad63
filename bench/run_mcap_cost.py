#!/usr/bin/python3
"""The cost of run.mcap: ugv-run with and without it, in steps per second.

    /usr/bin/python3 bench/run_mcap_cost.py [--ugv-run build/bin/ugv-run]
        [--scenario examples/square.toml] [--duration 200] [--rounds 7]
        [--every 1 10] [--out DIR]

Runs the scenario alternately with --mcap and --no-mcap, ROUNDS times each
for every --every, and prints the median steps per second of the wall clock
and of the CPU time (user + system, which the machine's other load disturbs
less), and the cost of the file as the loss against the run without it: the
median of the losses of each pair of runs made one after the other, which a
load that comes and goes disturbs less than the two medians do.
"""
import argparse
import json
import os
import resource
import statistics
import subprocess
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def one_run(arguments, every, mcap, out):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    result = subprocess.run([arguments.ugv_run, arguments.scenario, "--duration", str(arguments.duration),
                             "--every", str(every), "--mcap" if mcap else "--no-mcap", "--out", out,
                             "--no-progress", "--quiet", "--summary-json", "-"],
                            check=True, capture_output=True, text=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    summary = json.loads(result.stdout)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    size = os.path.getsize(os.path.join(out, "run.mcap")) if mcap else 0
    return summary["steps_per_second"], summary["steps"] / cpu, size


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ugv-run", default=str(ROOT / "build/bin/ugv-run"))
    parser.add_argument("--scenario", default=str(ROOT / "examples/square.toml"))
    parser.add_argument("--duration", type=float, default=200.0)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--every", type=int, nargs="+", default=[1, 10])
    parser.add_argument("--out", help="folder for the runs (default: a temporary folder)")
    arguments = parser.parse_args()
    with tempfile.TemporaryDirectory(dir=arguments.out) as folder:
        out = os.path.join(folder, "run")
        print(f"{'--every':>8} {'run.mcap':>9} {'wall steps/s':>13} {'CPU steps/s':>12} {'file bytes/step':>16}")
        for every in arguments.every:
            figures = {True: [], False: []}
            for _ in range(arguments.rounds):
                for mcap in (True, False):
                    figures[mcap].append(one_run(arguments, every, mcap, out))
            medians = {}
            for mcap in (True, False):
                wall = statistics.median(f[0] for f in figures[mcap])
                cpu = statistics.median(f[1] for f in figures[mcap])
                size = statistics.median(f[2] for f in figures[mcap]) / (arguments.duration * 1000)
                medians[mcap] = (wall, cpu)
                print(f"{every:>8} {'with' if mcap else 'without':>9} {wall:>13.0f} {cpu:>12.0f} {size:>16.1f}")
            wall_cost = statistics.median(1 - w[0] / wo[0] for w, wo in zip(figures[True], figures[False]))
            cpu_cost = statistics.median(1 - w[1] / wo[1] for w, wo in zip(figures[True], figures[False]))
            print(f"{every:>8} {'cost':>9} {wall_cost:>12.1%} {cpu_cost:>12.1%}")


if __name__ == "__main__":
    main()
