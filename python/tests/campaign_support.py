"""What the campaign tests share: the environment of the processes they
start, a real Dask cluster of `dask scheduler` and `dask worker` processes
on 127.0.0.1, the results table, and the processes of a run (ugv-run, its
autopilot's supervisor and the autopilot) found through /proc.
"""

import csv
import json
import os
import pathlib
import shutil
import subprocess
import threading
import time

import pytest

PYTHON_DIR = pathlib.Path(__file__).resolve().parents[1]


def environment():
    """The environment of the processes started here: no sanitizer runtime
    forced into Python (ugv-run carries its own in a sanitizer build)."""
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    env["PYTHONPATH"] = str(PYTHON_DIR)
    return env


def table(out):
    with open(out / "results.csv", newline="") as stream:
        rows = list(csv.DictReader(stream))
    return rows


def without_wall_times(rows):
    return [{key: value for key, value in row.items() if key != "wall_s"} for row in rows]


def wait_for(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail(f"timed out after {seconds} s waiting for {what}")
        time.sleep(0.05)


def finished(out):
    return sorted(out.glob("runs/*/result.json"))


class Cluster:
    """`dask scheduler` and `dask worker` processes on 127.0.0.1, any free ports.

    They run without the ugv_plant package: an ugv_plant on their path that
    fails to import stands in front of any installed one, so a campaign whose
    worker code needs the package fails its runs. `environments` gives each
    worker's own variables (an autopilot build folder, say): None removes one."""

    def __init__(self, folder, workers, nanny=False, threads=1, environments=None):
        self.folder = folder
        self.processes = []
        trap = folder / "no-package" / "ugv_plant"
        trap.mkdir(parents=True)
        (trap / "__init__.py").write_text("raise ImportError('a campaign worker must not need ugv_plant')\n")
        self.environment = {**environment(), "PYTHONPATH": str(trap.parent)}
        scheduler_file = folder / "scheduler.json"
        quiet = ["--no-dashboard", "--dashboard-address", "127.0.0.1:0"]  # its HTTP server on any free port
        self.scheduler = self._start(["dask", "scheduler", "--host", "127.0.0.1", "--port", "0", *quiet,
                                      "--scheduler-file", str(scheduler_file)], "scheduler")
        wait_for(lambda: scheduler_file.is_file() and scheduler_file.stat().st_size > 0, 60,
                 "the scheduler's address")
        time.sleep(0.1)  # the file is written in one go, but not atomically
        self.address = json.loads(scheduler_file.read_text())["address"]
        assert self.address.startswith("tcp://127.0.0.1:")
        # No nanny: the process started here is the worker, so killing it kills
        # the worker. With one, a worker that dies is started again.
        self.workers = [self._start(["dask", "worker", self.address, "--host", "127.0.0.1", "--nthreads",
                                     str(threads), *([] if nanny else ["--no-nanny"]), *quiet,
                                     "--local-directory", str(folder)], f"worker{i}",
                                    (environments or {}).get(i))
                        for i in range(workers)]
        from distributed import Client
        with Client(self.address, timeout="30s") as client:
            client.wait_for_workers(workers, timeout=60)

    def _start(self, command, name, changes=None):
        if shutil.which(command[0]) is None:
            pytest.skip("the dask command (Debian python3-distributed) is not installed")
        env = dict(self.environment)
        for key, value in (changes or {}).items():
            if value is None:
                env.pop(key, None)
            else:
                env[key] = value
        log = open(self.folder / f"{name}.log", "w")
        process = subprocess.Popen(command, cwd=self.folder, env=env, stdout=log, stderr=subprocess.STDOUT)
        log.close()
        self.processes.append(process)
        return process

    def stop(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
        for process in self.processes:
            try:
                process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def children(pid):
    """The children of a process (of all its threads: a Dask worker starts
    its runs from its executor threads)."""
    found = []
    try:
        threads = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return found
    for thread in threads:
        try:
            found += [int(child) for child in open(f"/proc/{pid}/task/{thread}/children").read().split()]
        except OSError:
            continue
    return found


def process_group(pid):
    """The process group of a process, or None when it is gone."""
    try:
        text = open(f"/proc/{pid}/stat").read()
    except OSError:
        return None
    return int(text[text.rindex(")") + 2:].split()[2])


def group_members(group):
    """Processes in process group `group` (zombies included)."""
    members = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and process_group(int(entry)) == group:
            members.append(int(entry))
    return members


def run_name(ugv_run):
    """The campaign run a ugv-run process runs: the header of the scenario in its folder."""
    try:
        first = pathlib.Path(f"/proc/{ugv_run}/cwd/scenario.toml").read_text().split("\n", 1)[0]
    except OSError:
        return None
    return first.split()[2] if first.startswith("# Run ") else None


class RunWatch:
    """Watches the runs of the given worker processes from a thread: each
    ugv-run (a child of a worker), its run, and the process group of its
    autopilot (ugv-run's child that leads a group of its own). `stop_runs`
    names runs whose autopilot gets SIGSTOP as soon as it exists (it hangs)."""

    def __init__(self, workers, stop_runs=()):
        self.workers = list(workers)
        self.stop_runs = set(stop_runs)
        self.runs = {}        # ugv-run pid -> (run, worker pid)
        self.groups = {}      # autopilot group -> run
        self.stopped = {}     # run -> autopilot pid stopped
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._watch, daemon=True)
        self._thread.start()

    def _watch(self):
        while not self._done.is_set():
            for worker in self.workers:
                for pid in children(worker):
                    if pid not in self.runs:
                        name = run_name(pid)
                        if name is None:
                            continue
                        self.runs[pid] = (name, worker)
                    name = self.runs[pid][0]
                    for supervisor in children(pid):
                        if process_group(supervisor) != supervisor:
                            continue
                        self.groups.setdefault(supervisor, name)
                        if name in self.stop_runs and name not in self.stopped:
                            autopilot = children(supervisor)
                            if autopilot:
                                os.kill(autopilot[0], 19)  # SIGSTOP
                                self.stopped[name] = autopilot[0]
            time.sleep(0.002 if self.stop_runs - set(self.stopped) else 0.05)

    def running(self, worker):
        """The runs a worker has under way (their ugv-run is alive)."""
        return [name for pid, (name, owner) in list(self.runs.items())
                if owner == worker and process_group(pid) is not None]

    def close(self):
        self._done.set()
        self._thread.join()

    def leftovers(self, seconds=10.0):
        """Every process left of the runs seen, ugv-run's group or its
        autopilot's, once they had `seconds` to go (a killed process is a
        zombie until its new parent reaps it)."""
        deadline = time.monotonic() + seconds
        while True:
            left = {group: members for group in [*self.runs, *self.groups] if (members := group_members(group))}
            if not left or time.monotonic() > deadline:
                return left
            time.sleep(0.1)
