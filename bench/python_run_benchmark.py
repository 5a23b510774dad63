#!/usr/bin/python3
"""Time per step of ugv_plant.Model.run against the bare step.

The bare step is ugv_bench's BM_Step/curve (Google Benchmark: the curve left
0.6, right 0.4 through the entry points with the three record copies, in C).
Model.run drives the same curve with the compiled helper and through ctypes,
once with the inputs written once and once with per-step inputs (commands of
shape (n, 16) and terrain of shape (n,)). Each figure is the median of five
runs.

    bench/python_run_benchmark.py [BUILD_DIR] [STEPS]    defaults: build 200000
"""

import json
import pathlib
import statistics
import subprocess
import sys
import time

import numpy as np

REPOSITORY = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPOSITORY / "python"))

import ugv_plant  # noqa: E402

REPETITIONS = 5


def bare_step_ns(build):
    output = subprocess.run(
        [str(build / "bin" / "ugv_bench"), "--benchmark_filter=BM_Step/curve$",
         f"--benchmark_repetitions={REPETITIONS}", "--benchmark_format=json"],
        check=True, capture_output=True, text=True).stdout
    runs = [b for b in json.loads(output)["benchmarks"] if b.get("aggregate_name") == "median"]
    return runs[0]["real_time"]


def model_run_ns(library, run_helper, steps, per_step):
    commands = [0.6, 0.4]
    terrain = 0.0
    if per_step:
        commands = np.zeros((steps, 16))
        commands[:, 0] = 0.6
        commands[:, 1] = 0.4
        terrain = np.zeros(steps)
    times = []
    with ugv_plant.Model(library, run_helper=run_helper) as model:
        if run_helper is None and model.run_helper_path is None:
            raise SystemExit(f"no run helper beside {library}: build it first")
        for _ in range(REPETITIONS):
            model.reset()
            model.run(2000, commands=[0.6, 0.4], terrain=0.0, data=[1.0])  # as the bare step's warm-up
            start = time.perf_counter()
            model.run(steps, commands=commands, terrain=terrain)
            times.append(time.perf_counter() - start)
    return statistics.median(times) / steps * 1e9


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else REPOSITORY / "build").resolve()
    steps = int(sys.argv[2]) if len(sys.argv) > 2 else 200000
    library = build / "lib" / "libugv_plant.so"
    bare = bare_step_ns(build)
    print(f"{'':40} {'ns/step':>8} {'x bare step':>11}")
    print(f"{'bare step (ugv_bench BM_Step/curve)':40} {bare:8.0f} {1.0:11.2f}")
    for label, run_helper, per_step in (
            ("Model.run, helper, inputs once", None, False),
            ("Model.run, helper, per-step inputs", None, True),
            ("Model.run, ctypes, inputs once", False, False),
            ("Model.run, ctypes, per-step inputs", False, True)):
        ns = model_run_ns(library, run_helper, steps, per_step)
        print(f"{label:40} {ns:8.0f} {ns / bare:11.2f}")


if __name__ == "__main__":
    main()
