"""What a campaign worker does with one run: ugv-run in a private folder.

No file system is shared: the scenario (and its terrain grid and mission
file) comes with the task, and the summary (and, when asked for, the logs)
goes back with the result. The client sends this module, and the builds
module it imports, to the workers by value (cluster.SHIPPED_MODULES), so a
worker needs nothing of the package: only Python's standard library, ugv-run
and the vehicle library at the paths the client names (the same build on
every machine) and, for a scenario that flies an autopilot, that autopilot's
SITL build named by the worker's own environment (PX4_SITL_DIR,
ARDUPILOT_SITL_DIR: each machine keeps its own). Whatever else this module
comes to import must be shipped the same way.

ugv-run runs in a process group of its own and dies with the worker thread
that started it (PR_SET_PDEATHSIG): a worker that is killed takes its runs
with it, and ugv-run's own supervisor then kills the autopilot's group. A run
that outlives its wall-clock bound gets SIGTERM (ugv-run then stops its
autopilot and keeps its logs) and, after a grace, SIGKILL of its group.
"""

import ctypes
import json
import os
import signal
import socket
import subprocess
import tempfile

from . import builds

LOG_FILES = ("display.csv", "sensors.csv", "gps.csv", "inputs.csv", "run.mcap")

# The autopilot's files brought back with the logs (its own binary logs stay:
# they are large and ugv-run's logs hold the truth).
AUTOPILOT_FILES = ("autopilot/console.log", "autopilot/messages.csv")

# Without --keep-logs no log is brought back, so ugv-run writes no rows and no
# run.mcap (the summary covers every step whatever the log spacing).
NO_LOG_ROWS = "1000000000"

# ugv-run's exit statuses: a failed check (the logs and the summary kept) and
# a run the command source ended early (an autopilot that died, fell silent,
# refused the mission).
EXIT_CHECK_FAILED = 1
EXIT_ENDED_EARLY = 4

# The autopilot builds a worker machine keeps: the environment variable that
# names the folder and what such a folder holds (as ugv-run's --autopilot-dir).
AUTOPILOT_BUILDS = {
    "px4": ("PX4", "PX4_SITL_DIR", ("bin/px4", "etc"), "bin/px4"),
    "ardupilot": ("ArduPilot", "ARDUPILOT_SITL_DIR", ("ardurover", "rover.parm", "rover-skid.parm"), "ardurover"),
}

# After SIGTERM at the bound, ugv-run stops its autopilot and writes its logs
# and summary; this long it may take before its group gets SIGKILL.
TERMINATE_GRACE_S = 15.0

PR_SET_PDEATHSIG = 1  # <linux/prctl.h>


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


def number_text(value):
    """A figure or limit in a message: four significant digits."""
    return f"{value:.4g}"


def check_text(check):
    """One check of ugv-run's summary in a message: name, figure and limit."""
    unit = check.get("unit") or ""
    figure, limit = check.get("figure"), check.get("limit")
    if unit == "count":
        parts = [f"{figure:g}" if isinstance(figure, (int, float)) else "not measured"]
        if isinstance(limit, (int, float)):
            parts.append(f"limit {limit:g}")
    else:
        parts = [f"{number_text(figure)} {unit}" if isinstance(figure, (int, float)) else "not measured"]
        if isinstance(limit, (int, float)):
            parts.append(f"limit {number_text(limit)} {unit}")
    return f"{check.get('name')} ({', '.join(parts)})"


def failed_checks(summary):
    """The checks of a summary that failed, in ugv-run's order."""
    checks = summary.get("checks") if isinstance(summary, dict) else None
    return [check for check in checks or [] if isinstance(check, dict) and check.get("passed") is False]


def check_failure_text(summary):
    """The error of a run that failed checks: "check failed: waypoints (0.296 m, limit 0.01 m), ..."."""
    return "check failed: " + ", ".join(check_text(check) for check in failed_checks(summary))


def _autopilot_build(kind, host):
    """The worker's own build folder of the autopilot `kind` and the program
    to take the digest of; or (None, the reason this worker cannot fly it)."""
    name, variable, parts, program = AUTOPILOT_BUILDS[kind]
    folder = os.environ.get(variable)
    if not folder:
        return None, None, (f"no {name} build on the worker on {host}: set {variable} to the folder of its SITL "
                            f"build in the environment of the dask worker")
    missing = [part for part in parts if not os.path.exists(os.path.join(folder, part))]
    if missing:
        return None, None, (f"{variable}={folder} on {host} is no {name} SITL build: it has no "
                            + ", ".join(missing))
    return folder, os.path.join(folder, program), None


def _dies_with_this_thread():
    """A preexec_fn that makes ugv-run get SIGKILL when the thread that starts
    it ends (the worker killed, its machine going down), so that no run, and
    through ugv-run's supervisor no autopilot, outlives its worker.

    Everything it calls is looked up before the fork."""
    parent = os.getpid()
    try:
        prctl = ctypes.CDLL(None, use_errno=True).prctl
    except (OSError, AttributeError):  # no prctl (not Linux): the process group alone
        return None
    option, kill = ctypes.c_int(PR_SET_PDEATHSIG), ctypes.c_ulong(int(signal.SIGKILL))
    zero = ctypes.c_ulong(0)

    def setup():
        prctl(option, kill, zero, zero, zero)
        if os.getppid() != parent:  # the worker died before the call
            os._exit(127)
    return setup


def _signal_group(process, number):
    try:
        os.killpg(process.pid, number)
    except (ProcessLookupError, PermissionError):
        pass


def _run_bounded(command, folder, bound):
    """Runs ugv-run in its own process group within `bound` seconds of wall
    clock; returns (return code, standard error, how it was stopped or None)."""
    process = subprocess.Popen(command, cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, process_group=0, preexec_fn=_dies_with_this_thread())
    stopped = None
    try:
        _, stderr = process.communicate(timeout=bound)
    except subprocess.TimeoutExpired:
        _signal_group(process, signal.SIGTERM)
        stopped = "SIGTERM"
        try:
            _, stderr = process.communicate(timeout=TERMINATE_GRACE_S)
        except subprocess.TimeoutExpired:
            _signal_group(process, signal.SIGKILL)
            stopped = "SIGKILL"
            _, stderr = process.communicate()
    finally:
        if process.poll() is None:  # an exception here (KeyboardInterrupt): nothing is left running
            _signal_group(process, signal.SIGKILL)
            process.wait()
    # Whatever ugv-run left in its group (a wrapper's children) goes with it.
    _signal_group(process, signal.SIGKILL)
    return process.returncode, stderr or b"", stopped


def _bound_text(bound, stopped, summary):
    """The error of a run stopped at its wall-clock bound."""
    text = f"no result within the wall-clock bound of {bound:g} s: ugv-run "
    if stopped == "SIGKILL":
        text += f"did not stop within {TERMINATE_GRACE_S:g} s of SIGTERM and was killed with its process group"
    else:
        text += "was stopped with SIGTERM"
    if summary is not None:
        text += f" after {summary.get('simulated_s')} s simulated"
        autopilot = summary.get("autopilot")
        if isinstance(autopilot, dict) and autopilot.get("phase"):
            text += f" (autopilot: {autopilot['phase']})"
    elif stopped == "SIGTERM":
        text += " before its first step (no logs)"
    return text


def execute_run(task):
    """Runs one campaign run; never raises for a failed run.

    `task` is a dict: `run` (name), `scenario` (TOML text), `files` (relative
    path -> bytes, e.g. the terrain grid, the mission file), `ugv_run`,
    `library` (None: ugv-run's own default), `keep_logs`, `autopilot` (the
    kind the scenario flies, else None) and `timeout_s` (the wall-clock bound).
    Returns a dict with `run`, `status` (ok, ended_early or failed),
    `exit_status`, `error`, `summary` (ugv-run's JSON summary or None), `host`,
    `build` (SHA-256 of the ugv-run program, of the library the run loaded
    and of the autopilot program) and, with keep_logs, `logs` (file name ->
    bytes).
    """
    host = socket.gethostname()
    result = {"run": task["run"], "status": "failed", "exit_status": None, "error": "",
              "summary": None, "host": host, "logs": {}}
    command = [task["ugv_run"], "scenario.toml", "--out", "logs", "--summary-json", "summary.json",
               "--quiet", "--no-progress"]
    autopilot_program = None
    if task.get("autopilot"):
        folder, autopilot_program, problem = _autopilot_build(task["autopilot"], host)
        if problem:
            result["error"] = problem
            return result
        command += ["--autopilot-dir", folder]
    with tempfile.TemporaryDirectory(prefix="ugv-campaign-run-", dir=_scratch_root()) as folder:
        with open(os.path.join(folder, "scenario.toml"), "w", encoding="utf-8") as stream:
            stream.write(task["scenario"])
        for name, data in task["files"].items():
            path = os.path.join(folder, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as stream:
                stream.write(data)
        if not task.get("keep_logs"):
            command += ["--every", NO_LOG_ROWS, "--no-mcap"]
        if task.get("library"):
            command += ["--library", task["library"]]
        bound = task.get("timeout_s")
        try:
            status, stderr, stopped = _run_bounded(command, folder, bound)
        except OSError as error:
            result["error"] = f"cannot start {task['ugv_run']} on {host}: {error.strerror}"
            return result
        result["exit_status"] = status
        summary_path = os.path.join(folder, "summary.json")
        summary = None
        if os.path.isfile(summary_path):
            try:
                with open(summary_path, encoding="utf-8") as stream:
                    summary = json.load(stream)
            except (OSError, ValueError):
                summary = None
        if not isinstance(summary, dict):
            summary = None
        if summary is not None:
            result["summary"] = summary
            library = os.path.join(folder, summary.get("library") or "")
            result["build"] = builds.run_build(task["ugv_run"], library, autopilot_program)
        flies_autopilot = summary is not None and isinstance(summary.get("autopilot"), dict)
        if stopped:
            result["error"] = _bound_text(bound, stopped, summary)
        elif summary is not None and status == 0:
            result["status"] = "ok"
        elif summary is not None and status == EXIT_CHECK_FAILED and summary.get("verdict") == "fail":
            result["error"] = check_failure_text(summary)
        elif summary is not None and status == EXIT_ENDED_EARLY:
            # An autopilot's mission that did not run to its end is no pass.
            reason = summary.get("ended_early") or ""
            result["status"] = "failed" if flies_autopilot else "ended_early"
            result["error"] = f"ended early: {reason}" if flies_autopilot else reason
        elif status < 0:
            result["error"] = f"ugv-run was killed by signal {-status}"
        else:
            result["error"] = _last_error(stderr, status)
        if task.get("keep_logs"):
            result["logs"] = _logs(folder)
    return result


def _logs(folder):
    """The run's logs and its autopilot's files: from the run folder, or from
    its staging folder when ugv-run was killed before it put it in place."""
    staged = sorted(name for name in os.listdir(folder) if name.startswith(".logs.partial-"))
    logs = {}
    for name in LOG_FILES + AUTOPILOT_FILES:
        for place in ["logs", *staged]:
            path = os.path.join(folder, place, name)
            if os.path.isfile(path):
                with open(path, "rb") as stream:
                    logs[name] = stream.read()
                break
    return logs


def execute_runs(tasks):
    """Several runs one after the other: one Dask task for a few short runs."""
    return [execute_run(task) for task in tasks]


def quiet_shutdown():
    """Silences Dask's own logs in this process: a local cluster's shutdown is
    not the user's concern (its workers may report their scheduler gone)."""
    import logging
    for name in ("distributed", "tornado", "asyncio"):
        logging.getLogger(name).setLevel(logging.CRITICAL + 1)
