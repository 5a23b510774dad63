"""The command line of a campaign (python3 -m ugv_plant.campaign, see
__init__): the options, the order of the steps, the progress bar and the
closing line, the exit status.

Exit status: 0 every run ok, 1 a run failed, the runs came from more than one
build, the campaign was interrupted (continue it with --resume) or the cluster
cannot be reached; 2 bad input (nothing is written).
"""

import argparse
import os
import shutil
import signal
import sys
import time
from pathlib import Path

from . import cluster as dask_cluster
from .builds import mixed_builds
from .campaign_file import CampaignError, load_base_scenario, load_campaign
from .report import write_report
from .runs import build_runs, check_runs, worker_task
from .store import check_output, results_table, store_result, write_atomic, write_output
from .verdicts import junit_report


def default_ugv_run():
    """ugv-run of the checkout this package sits in, else an installed one."""
    package = Path(__file__).resolve().parents[1]  # the ugv_plant folder
    checkout = package.parent.parent
    candidates = []
    if (checkout / "CMakeLists.txt").is_file():
        candidates.append(checkout / "build" / "bin" / "ugv-run")
    # Installed: PREFIX/bin/ugv-run beside PREFIX/lib/python3/dist-packages/ugv_plant.
    candidates += [ancestor / "bin" / "ugv-run" for ancestor in list(package.parents)[:5]]
    for candidate in candidates:
        if candidate.is_file() and os.access(candidate, os.X_OK):
            return candidate
    found = shutil.which("ugv-run")
    return Path(found) if found else None


class ProgressBar:
    """A one-line bar on standard error, only when that is a terminal."""

    def __init__(self, total):
        self.total = total
        self.enabled = sys.stderr.isatty() and total > 0
        self.last = 0.0
        self.drawn = False

    def update(self, done, failed, force=False):
        now = time.monotonic()
        if not self.enabled or (not force and now - self.last < 0.1):
            return
        self.last = now
        self.drawn = True
        width = 40
        filled = int(width * done / self.total)
        failures = f", {failed} failed" if failed else ""
        sys.stderr.write(f"\r[{'#' * filled}{'.' * (width - filled)}] {done}/{self.total} runs{failures}")
        sys.stderr.flush()

    def close(self):
        if self.drawn:
            sys.stderr.write("\r\033[K")
            sys.stderr.flush()


# The failed runs named on standard error at the end, at most.
MAX_FAILURES_NAMED = 10


def _on_terminate(_signal, _frame):
    raise KeyboardInterrupt


def execute(client, campaign, pending, out, options, timing):
    """Runs the pending runs on the cluster and stores each result as it
    comes; returns their records by run name.

    Sets timing["runs_s"], from the first submission to the last result."""
    records = {}
    progress = ProgressBar(len(pending))
    failed = 0
    start = time.monotonic()
    try:
        tasks = [worker_task(run, options.ugv_run, options.library, options.keep_logs, options.run_timeout)
                 for run in pending]
        progress.update(0, 0, force=True)
        for batch in dask_cluster.run_tasks(client, campaign, tasks):
            for index, result in batch:
                run = pending[index]
                records[run.name] = store_result(out, run, result, options.keep_logs)
                failed += records[run.name]["status"] == "failed"
            progress.update(len(records), failed)
        timing["runs_s"] = time.monotonic() - start
    finally:
        progress.close()
    return records


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python3 -m ugv_plant.campaign",
        description="Runs every variation of a scenario that a campaign file describes on a Dask cluster "
                    "and writes a results table and a report.")
    parser.add_argument("campaign", metavar="CAMPAIGN.toml", help="the campaign file")
    parser.add_argument("--out", metavar="DIR", help="output folder (default: campaigns/<name>)")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="a running Dask scheduler, e.g. tcp://10.0.0.5:8786 (default: a local cluster)")
    parser.add_argument("--workers", metavar="N", type=int,
                        help="worker processes of the local cluster (default: the cores available; for a "
                             "campaign that flies PX4, one per two cores)")
    parser.add_argument("--resume", action="store_true",
                        help="continue an interrupted campaign in DIR: finished runs are kept")
    parser.add_argument("--keep-logs", action="store_true", help="bring back every run's CSV logs")
    parser.add_argument("--ugv-run", metavar="PATH", type=Path,
                        help="ugv-run to use, the same path on every worker (default: the checkout's build, "
                             "else the installed one)")
    parser.add_argument("--library", metavar="PATH", type=Path,
                        help="vehicle library for ugv-run (default: ugv-run's own, the one beside it)")
    parser.add_argument("--run-timeout", metavar="S", type=float,
                        help="wall-clock bound of each run, s: a run still going then is stopped and fails "
                             "(default: 60 s plus the scenario's duration)")
    parser.add_argument("--junit", metavar="FILE", type=Path,
                        help="also write a JUnit XML report, one test case per run")
    options = parser.parse_args(argv)
    signal.signal(signal.SIGTERM, _on_terminate)
    try:
        return run_campaign(options)
    except KeyboardInterrupt:
        print("ugv_plant.campaign: interrupted", file=sys.stderr)
        return 1


def run_campaign(options):
    try:
        if options.workers is not None and (options.workers < 1 or options.scheduler):
            raise CampaignError("--workers: a positive number, for the local cluster only (not with --scheduler)")
        if options.run_timeout is not None and not (options.run_timeout > 0 and options.run_timeout < float("inf")):
            raise CampaignError("--run-timeout: a positive number of seconds")
        if options.junit is not None and not options.junit.parent.is_dir():
            raise CampaignError(f"--junit {options.junit}: not a file in an existing folder")
        options.ugv_run = options.ugv_run or default_ugv_run()
        if options.ugv_run is None or not options.ugv_run.is_file():
            raise CampaignError(f"--ugv-run {options.ugv_run or ''}: ugv-run not found; build it "
                                "(cmake --workflow --preset build) or name it with --ugv-run")
        options.ugv_run = options.ugv_run.resolve()
        if options.library is not None:
            if not options.library.is_file():
                raise CampaignError(f"--library {options.library}: no such file")
            options.library = options.library.resolve()
        campaign = load_campaign(options.campaign)
        base = load_base_scenario(campaign)
        runs = build_runs(campaign, base)
        check_runs(campaign, runs, options.ugv_run)
        out = Path(options.out) if options.out else Path("campaigns") / campaign.name
        finished, damaged = check_output(campaign, runs, out, options.resume)
        if options.workers is None:
            cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
            options.workers = dask_cluster.local_workers(cores, {run.autopilot for run in runs if run.autopilot})
    except CampaignError as error:
        print(f"ugv_plant.campaign: {error}".replace("\n", "\nugv_plant.campaign: "), file=sys.stderr)
        return 2
    for number, (name, problem) in enumerate(damaged.items()):
        if number == 10:
            print(f"ugv_plant.campaign: --resume: and {len(damaged) - 10} more damaged result.json; "
                  "those runs run again too", file=sys.stderr)
            break
        print(f"ugv_plant.campaign: --resume: {out / 'runs' / name / 'result.json'}: {problem}; "
              f"run {name} runs again", file=sys.stderr)

    pending = [run for run in runs if run.name not in finished]
    timing = {"cluster_s": 0.0, "runs_s": 0.0}
    start = time.monotonic()
    client = local_cluster = None
    try:
        # The cluster is reached before anything is written: an unreachable
        # scheduler leaves no folder behind.
        if pending:
            client, local_cluster = dask_cluster.connect(options.scheduler, options.workers)
        timing["cluster_s"] = time.monotonic() - start
        write_output(campaign, runs, out, finished)
        records = execute(client, campaign, pending, out, options, timing) if pending else {}
    except KeyboardInterrupt:
        done = sum((out / "runs" / run.name / "result.json").is_file() for run in runs)
        print(f"ugv_plant.campaign: interrupted; {done} of {len(runs)} runs finished in {out}; "
              "continue with --resume", file=sys.stderr)
        return 1
    except CampaignError as error:
        print(f"ugv_plant.campaign: {error}", file=sys.stderr)
        return 1
    finally:
        if client is not None:
            dask_cluster.disconnect(client, local_cluster)
    records.update(finished)

    write_atomic(out / "results.csv", results_table(campaign, runs, records).encode("utf-8"))
    pictures = write_report(out / "report.png", campaign, runs, records)
    if options.junit is not None:
        write_atomic(options.junit, junit_report(campaign, runs, records))

    failed = sum(records[run.name]["status"] == "failed" for run in runs)
    simulated = sum((records[run.name].get("summary") or {}).get("simulated_s", 0.0) for run in pending
                    if records[run.name]["status"] != "failed")
    reused = f", {len(finished)} reused" if finished else ""
    checks = sum(records[run.name].get("error", "").startswith("check failed:") for run in runs)
    check_note = f" ({checks} of them a check)" if checks else ""
    rate = simulated / timing["runs_s"] if timing["runs_s"] > 0 else 0.0
    missions = ""
    if any(run.autopilot for run in pending) and timing["runs_s"] > 0:
        missions = f", {len(pending) / timing['runs_s'] * 3600.0:.0f} missions per wall hour"
    print(f"campaign {campaign.name}: {len(runs)} runs, {failed} failed{check_note}{reused}, "
          f"{timing['cluster_s'] + timing['runs_s']:.2f} s wall clock (cluster start {timing['cluster_s']:.2f} s), "
          f"{rate:.0f} simulated s per wall s{missions}; {out / 'results.csv'}, {out / 'report.png'}"
          + (f" and {len(pictures) - 1} picture{'s' if len(pictures) > 2 else ''} of the keys beside it"
             if len(pictures) > 1 else ""))
    failures = [run for run in runs if records[run.name]["status"] == "failed"]
    for run in failures[:MAX_FAILURES_NAMED]:
        print(f"ugv_plant.campaign: run {run.name} failed: {records[run.name]['error']}", file=sys.stderr)
    if len(failures) > MAX_FAILURES_NAMED:
        print(f"ugv_plant.campaign: and {len(failures) - MAX_FAILURES_NAMED} more failed runs "
              f"(the error column of {out / 'results.csv'})", file=sys.stderr)
    mixed = mixed_builds(runs, records)
    if mixed:
        print(f"ugv_plant.campaign: {mixed}", file=sys.stderr)
    return 1 if failed or mixed else 0
