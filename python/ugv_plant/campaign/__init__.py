"""Campaigns: many variations of one scenario, run on a Dask cluster.

    python3 -m ugv_plant.campaign CAMPAIGN.toml [--out DIR] [--scheduler ADDRESS]
        [--workers N] [--resume] [--keep-logs] [--ugv-run PATH] [--library PATH]

A campaign file names a base scenario and the keys to change: every
combination of the `[[sweep]]` values, `runs` samples each, with one draw per
run of every `[[vary]]` key. Each run is one `ugv-run` of its own scenario on a
Dask worker; the results come back to this process, which writes DIR:

    campaign.toml            a copy of the campaign file
    runs/<run>/scenario.toml the exact scenario of the run (ugv-run reproduces it alone)
    runs/<run>/terrain/...   its terrain grid, when it has one
    runs/<run>/result.json   the run's outcome, written when it finishes
    runs/<run>/*.csv         its logs, with --keep-logs
    results.csv              one row per run, in run order
    report.png               the overview: ok and failed runs, final positions, GPS errors
    report-<key>.png         per varied key: each figure that varies against it

Without --scheduler a local cluster of N single-threaded worker processes
(N = the cores this process may use) runs the campaign. Exit status: 0 every
run ok, 1 a run failed or the campaign was interrupted (continue it with
--resume), 2 bad input (nothing is written).

The modules, each importing only those above it:

    campaign_file  the campaign file read and checked, the runs' values and draws
    builds         SHA-256 of ugv-run and of the library per run; runs from mixed builds
    worker         one run on a worker: ugv-run in a private folder (sent by value)
    store          the output folder: run folders, result.json, results.csv, --resume
    runs           each run's scenario, `ugv-run --check` of them all, a run's worker task
    cluster        Dask: local cluster or scheduler, task groups, results as they come
    report         report.png and report-<key>.png
    command_line   the options, the steps in order, progress, messages, exit status
"""

from .command_line import main

__all__ = ["main"]
