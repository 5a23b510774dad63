"""The output folder: every run's folder and result.json, results.csv, and
what --resume reuses of a campaign already started there.

Every file is written beside its final name and renamed, so that an
interrupted campaign leaves complete files or none.
"""

import csv
import io
import itertools
import json
import math
import os
from pathlib import Path

from .campaign_file import CampaignError, InputFileError, format_value, read_input_file
from .verdicts import check_cells, check_columns, judged_checks, verdict

SUMMARY_COLUMNS = ("simulated_s", "distance_m", "final_north_m", "final_east_m", "final_down_m",
                   "final_heading_deg", "final_speed_m_s", "mean_gps_horizontal_error_m",
                   "max_gps_horizontal_error_m", "mean_gps_vertical_error_m", "wall_s")


def write_atomic(path, data):
    """Writes bytes so that the file appears complete or not at all."""
    path = Path(path)
    temporary = path.with_name(f".{path.name}.partial-{os.getpid()}")
    with open(temporary, "wb") as stream:
        stream.write(data)
    os.replace(temporary, path)


def write_run_files(folder, run):
    """A run's folder: its scenario and the files the scenario names (a terrain grid)."""
    folder.mkdir(parents=True, exist_ok=True)
    write_atomic(folder / "scenario.toml", run.scenario.encode("utf-8"))
    for relative, data in run.files.items():
        (folder / relative).parent.mkdir(parents=True, exist_ok=True)
        write_atomic(folder / relative, data)


def check_output(campaign, runs, out, resume):
    """Checks DIR (new, or with --resume the same campaign).

    Returns the finished results by run name, and by run name why a
    result.json there cannot be reused (such a run runs again)."""
    finished, damaged = {}, {}
    existing = out.exists() and (not out.is_dir() or any(out.iterdir()))
    if existing and not resume:
        raise CampaignError(f"--out {out}: already exists; continue that campaign with --resume, "
                            "or choose another folder")
    if existing:
        copy = out / "campaign.toml"
        try:
            copied = read_input_file(copy)
        except InputFileError as error:
            raise CampaignError(f"--out {out}: --resume: {copy}: "
                                + ("no campaign.toml there, so no campaign to continue" if error.missing
                                   else str(error))) from None
        if copied != campaign.text:
            raise CampaignError(f"{campaign.file}: --resume: the campaign file has changed since {out} was "
                                f"started (its copy is {copy}); restore it, or start again in a new --out")
        for run in runs:
            folder = out / "runs" / run.name
            for relative, data in [("scenario.toml", run.scenario.encode("utf-8")), *run.files.items()]:
                path = folder / relative
                try:
                    same = read_input_file(path) == data
                except InputFileError as error:
                    if error.missing:
                        continue
                    raise CampaignError(f"{campaign.file}: --resume: run {run.name}: {path}: {error}") from None
                if not same:
                    raise CampaignError(f"{campaign.file}: --resume: run {run.name}: {path} differs from the "
                                        "scenario the campaign gives now (its base scenario or terrain grid "
                                        "changed); start again in a new --out")
            result, problem = read_result(folder / "result.json", run)
            if result is not None:
                finished[run.name] = result
            elif problem is not None:
                damaged[run.name] = problem
    return finished, damaged


def write_output(campaign, runs, out, finished=()):
    """The campaign's copy and every run's scenario, before the first run starts.

    A result.json of a run to be run again that is not a file (a folder, say)
    is moved aside, since the run's new one cannot replace it."""
    out.mkdir(parents=True, exist_ok=True)
    write_atomic(out / "campaign.toml", campaign.text)
    for run in runs:
        folder = out / "runs" / run.name
        write_run_files(folder, run)
        result = folder / "result.json"
        if run.name not in finished and result.is_dir() and not result.is_symlink():
            aside = next(folder / name for name in (f"result.json.damaged-{i}" for i in itertools.count(1))
                         if not os.path.lexists(folder / name))
            os.rename(result, aside)


def _is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def result_problem(result, run):
    """Why a result.json cannot stand for a finished run, or None when it can.

    A resumed campaign reuses finished runs as they are: a damaged file
    (edited, truncated, of an older version) would otherwise give a traceback
    or a row with empty figures."""
    if result.get("run") != run.name or result.get("index") != run.index or isinstance(result.get("index"), bool):
        return f"run, index: not those of run {run.name} ({run.index})"
    if not isinstance(result.get("error"), str):
        return "error: not a text"
    if not isinstance(result.get("exit_status"), int) or isinstance(result.get("exit_status"), bool):
        return "exit_status: not an integer"
    if result.get("values") != json.loads(json.dumps(run.values, default=str)):
        return "values: not the run's values"
    if result.get("host") is not None and not isinstance(result.get("host"), str):
        return "host: not a text"
    build = result.get("build")
    if build is not None and (not isinstance(build, dict) or not all(
            build.get(part) is None or isinstance(build.get(part), str) for part in ("ugv_run", "library"))):
        return "build: not the SHA-256 of ugv-run and of the library"
    summary = result.get("summary")
    if not isinstance(summary, dict):
        return "summary: not a JSON object"
    for column in SUMMARY_COLUMNS:
        if column not in summary:
            return f"summary.{column}: missing"
        value = summary[column]
        # A figure is a finite number, or null for a non-finite one (as ugv-run writes it).
        if value is not None and (not _is_number(value) or not math.isfinite(value)):
            return f"summary.{column}: not a number"
    checks = summary.get("checks", [])
    if not isinstance(checks, list):
        return "summary.checks: not a list"
    for number, check in enumerate(checks):
        if (not isinstance(check, dict) or not isinstance(check.get("name"), str)
                or not isinstance(check.get("applicable"), bool) or check.get("passed") not in (True, False, None)):
            return f"summary.checks[{number}]: not a check of ugv-run's"
        figure = check.get("figure")
        if figure is not None and (not _is_number(figure) or not math.isfinite(figure)):
            return f"summary.checks[{number}].figure: not a number"
    if summary.get("verdict") not in (None, "pass", "none", "not_judged"):
        return f"summary.verdict: {summary.get('verdict')!r}, not that of a finished run"
    return None


def read_result(path, run):
    """A finished run's result.json: (the result, None) when it can be
    reused; (None, None) when it is missing or the run failed; (None, why)
    when it is damaged. A run without a reusable result runs again."""
    try:
        text = read_input_file(path)
    except InputFileError as error:
        return None, None if error.missing else str(error)
    try:
        result = json.loads(text.decode("utf-8"))
    except (UnicodeDecodeError, ValueError, RecursionError):
        return None, "not JSON"
    if not isinstance(result, dict):
        return None, "not a JSON object"
    if result.get("status") == "failed" and result.get("run") == run.name:
        return None, None
    if result.get("status") not in ("ok", "ended_early"):
        return None, "status: not ok, ended_early or failed"
    problem = result_problem(result, run)
    return (None, problem) if problem else (result, None)


def store_result(out, run, result, keep_logs):
    """Writes result.json (and the logs) of a finished run."""
    folder = out / "runs" / run.name
    logs = result.pop("logs", None) or {}
    if keep_logs:
        for name, data in logs.items():
            (folder / name).parent.mkdir(parents=True, exist_ok=True)  # autopilot/console.log
            write_atomic(folder / name, data)
    summary = result.get("summary")
    if isinstance(summary, dict):
        # The worker's private folder is gone: name the run folder's files instead.
        summary["scenario_file"] = "scenario.toml"
        summary["output_folder"] = "." if logs and keep_logs else None
        summary["files"] = sorted(name for name in logs if "/" not in name) if keep_logs else []
        if isinstance(summary.get("autopilot"), dict):
            summary["autopilot"]["folder"] = "autopilot" if "autopilot/console.log" in logs else None
    record = {"run": run.name, "index": run.index, "status": result["status"], "error": result["error"],
              "exit_status": result["exit_status"], "values": run.values, "host": result.get("host"),
              "build": result.get("build"), "summary": summary}
    write_atomic(folder / "result.json", (json.dumps(record, indent=2, default=str) + "\n").encode("utf-8"))
    return record


def results_table(campaign, runs, records):
    """results.csv as text: one row per run, in run order.

    A campaign that flies an autopilot has its kind in a column; one whose
    runs were judged has the verdict and two columns per check that applied
    to any run (pass, fail or n/a, and the figure)."""
    stream = io.StringIO()
    writer = csv.writer(stream, lineterminator="\n")
    autopilot = any(run.autopilot for run in runs)
    checks = judged_checks(records[run.name] for run in runs)
    writer.writerow(["run", "status", *campaign.keys, *SUMMARY_COLUMNS, *(["autopilot"] if autopilot else []),
                     *(["verdict", *check_columns(checks)] if checks else []), "error"])
    for run in runs:
        record = records[run.name]
        summary = record.get("summary") or {}
        figures = []
        for column in SUMMARY_COLUMNS:
            # A run that failed a check ran through: its figures stand.
            value = summary.get(column)
            figures.append("" if value is None else repr(float(value)))
        verdicts = [verdict(record), *check_cells(record, checks)] if checks else []
        writer.writerow([run.name, record["status"], *(format_value(run.values[key]) for key in campaign.keys),
                         *figures, *([run.autopilot or ""] if autopilot else []), *verdicts,
                         record.get("error") or ""])
    return stream.getvalue()
