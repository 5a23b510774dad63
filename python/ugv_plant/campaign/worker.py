"""What a campaign worker does with one run: ugv-run in a private folder.

No file system is shared: the scenario (and its terrain grid) comes with the
task, and the summary (and, when asked for, the logs) goes back with the
result. The client sends this module, and the builds module it imports, to
the workers by value (cluster.SHIPPED_MODULES), so a worker needs nothing of
the package: only Python's standard library, ugv-run and the vehicle library
at the paths the client names (the same build on every machine). Whatever
else this module comes to import must be shipped the same way.
"""

import json
import os
import socket
import subprocess
import tempfile

from . import builds

LOG_FILES = ("display.csv", "sensors.csv", "gps.csv", "inputs.csv", "run.mcap")

# Without --keep-logs no log is brought back, so ugv-run writes no rows and no
# run.mcap (the summary covers every step whatever the log spacing).
NO_LOG_ROWS = "1000000000"

# ugv-run's exit status for a run the command source ended early (logs kept).
EXIT_ENDED_EARLY = 4


def _scratch_root():
    """The Dask worker's own folder, else the system's temporary folder.

    A worker that is killed mid-run cannot remove its run's folder; inside the
    worker's folder, Dask removes it when the next worker starts there."""
    try:
        from distributed import get_worker
        return get_worker().local_directory
    except (ImportError, ValueError):
        return None


def _last_error(stderr, status):
    """The message of a failed ugv-run: its last non-empty line of standard error."""
    lines = [line.strip() for line in stderr.decode("utf-8", "replace").splitlines() if line.strip()]
    if not lines:
        return f"ugv-run ended with status {status} and no message"
    message = lines[-1]
    return message[len("ugv-run: "):] if message.startswith("ugv-run: ") else message


def execute_run(task):
    """Runs one campaign run; never raises for a failed run.

    `task` is a dict: `run` (name), `scenario` (TOML text), `files` (relative
    path -> bytes, e.g. the terrain grid), `ugv_run`, `library` (None: ugv-run's
    own default) and `keep_logs`. Returns a dict with `run`, `status` (ok,
    ended_early or failed), `exit_status`, `error`, `summary` (ugv-run's JSON
    summary or None), `host`, `build` (SHA-256 of the ugv-run program and of
    the library the run loaded) and, with keep_logs, `logs` (file name -> bytes).
    """
    result = {"run": task["run"], "status": "failed", "exit_status": None, "error": "",
              "summary": None, "host": socket.gethostname(), "logs": {}}
    with tempfile.TemporaryDirectory(prefix="ugv-campaign-run-", dir=_scratch_root()) as folder:
        with open(os.path.join(folder, "scenario.toml"), "w", encoding="utf-8") as stream:
            stream.write(task["scenario"])
        for name, data in task["files"].items():
            path = os.path.join(folder, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as stream:
                stream.write(data)
        command = [task["ugv_run"], "scenario.toml", "--out", "logs", "--summary-json", "summary.json",
                   "--quiet", "--no-progress"]
        if not task.get("keep_logs"):
            command += ["--every", NO_LOG_ROWS, "--no-mcap"]
        if task.get("library"):
            command += ["--library", task["library"]]
        try:
            process = subprocess.run(command, cwd=folder, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        except OSError as error:
            result["error"] = f"cannot start {task['ugv_run']} on {result['host']}: {error.strerror}"
            return result
        result["exit_status"] = process.returncode
        summary_path = os.path.join(folder, "summary.json")
        if process.returncode in (0, EXIT_ENDED_EARLY) and os.path.isfile(summary_path):
            with open(summary_path, encoding="utf-8") as stream:
                result["summary"] = json.load(stream)
            library = os.path.join(folder, result["summary"].get("library") or "")
            result["build"] = builds.run_build(task["ugv_run"], library)
            result["status"] = "ok" if process.returncode == 0 else "ended_early"
            if process.returncode == EXIT_ENDED_EARLY:
                result["error"] = result["summary"].get("ended_early") or ""
            if task.get("keep_logs"):
                for name in LOG_FILES:
                    path = os.path.join(folder, "logs", name)
                    if os.path.isfile(path):
                        with open(path, "rb") as stream:
                            result["logs"][name] = stream.read()
        elif process.returncode < 0:
            result["error"] = f"ugv-run was killed by signal {-process.returncode}"
        else:
            result["error"] = _last_error(process.stderr, process.returncode)
    return result


def execute_runs(tasks):
    """Several runs one after the other: one Dask task for a few short runs."""
    return [execute_run(task) for task in tasks]


def quiet_shutdown():
    """Silences Dask's own logs in this process: a local cluster's shutdown is
    not the user's concern (its workers may report their scheduler gone)."""
    import logging
    for name in ("distributed", "tornado", "asyncio"):
        logging.getLogger(name).setLevel(logging.CRITICAL + 1)
