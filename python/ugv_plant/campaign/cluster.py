"""The Dask side of a campaign: a local cluster or a running scheduler, the
runs sent to its workers in groups, and their results as they come back.

Dask is imported only here, and only when a campaign runs.
"""

import hashlib
import os
import sys
import time

from . import builds, worker
from .campaign_file import CampaignError

MAX_RUNS_PER_TASK = 8  # short runs go to the workers in groups (fewer round trips)
# An autopilot's mission takes seconds of wall clock: each is a task of its
# own, so that a worker that dies takes one run with it, not a group.
MAX_AUTOPILOT_RUNS_PER_TASK = 1

# The code a worker executes, sent by value with the tasks: workers need only
# the standard library, not this package.
SHIPPED_MODULES = (worker, builds)

# The cores an autopilot run takes: ugv-run puts itself and the autopilot's
# process group on CPUs of their own, one for ArduPilot (one process, in
# strict turns with ugv-run) and two for PX4 (its threads). The local cluster
# runs as many at once as such shares fit (measured: docs/campaigns.md,
# Autopilot missions per hour).
AUTOPILOT_CORES_PER_RUN = {"ardupilot": 1, "px4": 2}


def local_workers(cores, autopilots=()):
    """The local cluster's default number of workers: one per core, or for a
    campaign that flies autopilots (their kinds) one per share of cores that
    the most demanding kind takes."""
    per_run = max((AUTOPILOT_CORES_PER_RUN.get(kind, 2) for kind in autopilots), default=1)
    return max(1, cores // per_run)


# How long a campaign on a running scheduler waits for its first worker.
WORKER_WAIT_S = 300


def connect(scheduler, workers):
    """A Dask client on the named scheduler (once a worker has joined it) or
    on a new local cluster of `workers` single-threaded processes; returns
    (client, local cluster or None)."""
    import logging

    from distributed import Client, LocalCluster

    if not scheduler:
        cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                               dashboard_address="127.0.0.1:0", silence_logs=logging.ERROR)
        return Client(cluster), cluster
    try:
        client = Client(scheduler, timeout="20s")
    except (OSError, TimeoutError) as error:
        raise CampaignError(f"--scheduler {scheduler}: cannot connect: {error}") from None
    try:
        if not client.scheduler_info().get("workers"):
            print(f"ugv_plant.campaign: waiting for a worker to join {scheduler}", file=sys.stderr)
            try:
                client.wait_for_workers(1, timeout=WORKER_WAIT_S)
            except TimeoutError:
                raise CampaignError(f"--scheduler {scheduler}: no worker joined within {WORKER_WAIT_S} s") \
                    from None
    except BaseException:  # no worker, or Ctrl-C while waiting: the caller gets no client to close
        client.close(timeout=10)
        raise
    return client, None


def disconnect(client, cluster):
    """Closes the client and, when it was started here, the local cluster."""
    if cluster is not None:
        try:
            client.run(worker.quiet_shutdown)
            client.run(worker.quiet_shutdown, nanny=True)
        except Exception:  # a worker is gone already: nothing to quieten there
            pass
        worker.quiet_shutdown()
    client.close(timeout=10)
    if cluster is not None:
        cluster.close(timeout=10)


def _groups(count, threads, limit=MAX_RUNS_PER_TASK):
    """Task groups of run indices: small enough that every worker gets
    several, so that the last ones finish together."""
    size = max(1, min(limit, count // (4 * threads)))
    return [list(range(i, min(i + size, count))) for i in range(0, count, size)]


def _failed_runs(tasks, indices, error):
    """The results of runs whose Dask task raised (e.g. Dask's KilledWorker):
    each failed with that error."""
    return [{"run": tasks[i]["run"], "status": "failed", "exit_status": None, "host": None,
             "error": f"{type(error).__name__}: {error}", "summary": None} for i in indices]


def _task_error(results):
    """The exception of a task that raised, else None. An error comes back
    as (type, exception, traceback), a cancellation as the exception."""
    if isinstance(results, list):
        return None
    return results[1] if isinstance(results, tuple) and len(results) == 3 else results


def run_tasks(client, campaign, tasks):
    """Runs the tasks (runs.worker_task) on the cluster's workers; yields
    the results in batches as they come back, each a list of
    (index into tasks, worker.execute_run's result).

    A run that kills its worker (its memory, say) makes Dask give up on its
    task after a few workers died under it (KilledWorker), and with it on the
    sound runs of its group. So a group whose task raised goes again run by
    run. A run alone can still die with a neighbour: a worker holds more than
    the task it runs, and Dask counts a death against all of them. So a run
    alone that died with its worker goes once more at the end, when nothing
    else of the campaign is on the cluster: dying then, it is the guilty one."""
    import cloudpickle
    from distributed import KilledWorker, as_completed

    for module in SHIPPED_MODULES:
        cloudpickle.register_pickle_by_value(module)
    token = hashlib.sha256(f"{os.getpid()} {time.time()} {campaign.file}".encode()).hexdigest()[:12]
    threads = max(1, sum(client.nthreads().values()))
    stage_of = {}  # task key -> (the runs it holds, "group", "alone" or "isolated")

    def submit(groups, stage):
        futures = client.map(worker.execute_runs, [[tasks[i] for i in group] for group in groups],
                             key=[f"ugv-run-{campaign.name}-{token}-{tasks[group[0]]['run']}"
                                  + ("" if stage == "group" else f"-{stage}") for group in groups],
                             pure=False)
        for future, group in zip(futures, groups):
            stage_of[future.key] = (group, stage)
        return futures

    # Results arrive in batches of whatever finished meanwhile: one round
    # trip per batch, not per run. A task that raised yields its exception
    # as the result.
    limit = MAX_AUTOPILOT_RUNS_PER_TASK if any(task.get("autopilot") for task in tasks) else MAX_RUNS_PER_TASK
    completed = as_completed(submit(_groups(len(tasks), threads, limit), "group"), with_results=True,
                             raise_errors=False)
    suspects = []  # runs that died alone with their worker, to go once more alone on the cluster
    for batch in completed.batches():
        done = []
        for future, results in batch:
            group, stage = stage_of.pop(future.key)
            future.release()  # each result is released once it is handed on
            error = _task_error(results)
            if error is None:
                done += zip(group, results)
            elif stage == "group" and len(group) > 1:
                for retry in submit([[i] for i in group], "alone"):
                    completed.add(retry)
            elif stage != "isolated" and isinstance(error, KilledWorker):
                suspects += group
            else:
                done += zip(group, _failed_runs(tasks, group, error))
        if suspects and completed.is_empty():
            completed.add(submit([[suspects.pop(0)]], "isolated")[0])
        if done:
            yield done
