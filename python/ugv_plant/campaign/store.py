"""The output folder: every run's folder and result.json, results.csv, and
what --resume reuses of a campaign already started there.

Every file is written beside its final name and renamed, so that an
interrupted campaign leaves complete files or none.
"""

import csv
import io
import json
import os
from pathlib import Path

from .campaign_file import CampaignError, format_value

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
    """Checks DIR (new, or with --resume the same campaign); returns the finished results by run name."""
    finished = {}
    existing = out.exists() and (not out.is_dir() or any(out.iterdir()))
    if existing and not resume:
        raise CampaignError(f"--out {out}: already exists; continue that campaign with --resume, "
                            "or choose another folder")
    if existing:
        copy = out / "campaign.toml"
        if not copy.is_file():
            raise CampaignError(f"--out {out}: --resume: no campaign.toml there, so no campaign to continue")
        if copy.read_bytes() != campaign.text:
            raise CampaignError(f"{campaign.file}: --resume: the campaign file has changed since {out} was "
                                f"started (its copy is {copy}); restore it, or start again in a new --out")
        for run in runs:
            folder = out / "runs" / run.name
            for relative, data in [("scenario.toml", run.scenario.encode("utf-8")), *run.files.items()]:
                path = folder / relative
                if path.is_file() and path.read_bytes() != data:
                    raise CampaignError(f"{campaign.file}: --resume: run {run.name}: {path} differs from the "
                                        "scenario the campaign gives now (its base scenario or terrain grid "
                                        "changed); start again in a new --out")
            result = read_result(folder / "result.json", run.name)
            if result is not None:
                finished[run.name] = result
    return finished


def write_output(campaign, runs, out):
    """The campaign's copy and every run's scenario, before the first run starts."""
    out.mkdir(parents=True, exist_ok=True)
    write_atomic(out / "campaign.toml", campaign.text)
    for run in runs:
        write_run_files(out / "runs" / run.name, run)


def read_result(path, name):
    """A finished result.json, or None when it is missing, unreadable or not a success."""
    try:
        result = json.loads(path.read_text(encoding="utf-8"))
    except (OSError, ValueError):
        return None
    if not isinstance(result, dict) or result.get("run") != name or result.get("status") not in ("ok", "ended_early"):
        return None
    if not isinstance(result.get("summary"), dict):
        return None
    return result


def store_result(out, run, result, keep_logs):
    """Writes result.json (and the logs) of a finished run."""
    folder = out / "runs" / run.name
    logs = result.pop("logs", None) or {}
    if keep_logs:
        for name, data in logs.items():
            write_atomic(folder / name, data)
    summary = result.get("summary")
    if isinstance(summary, dict):
        # The worker's private folder is gone: name the run folder's files instead.
        summary["scenario_file"] = "scenario.toml"
        summary["output_folder"] = "." if logs and keep_logs else None
        summary["files"] = sorted(logs) if keep_logs else []
    record = {"run": run.name, "index": run.index, "status": result["status"], "error": result["error"],
              "exit_status": result["exit_status"], "values": run.values, "host": result.get("host"),
              "build": result.get("build"), "summary": summary}
    write_atomic(folder / "result.json", (json.dumps(record, indent=2, default=str) + "\n").encode("utf-8"))
    return record


def results_table(campaign, runs, records):
    """results.csv as text: one row per run, in run order."""
    stream = io.StringIO()
    writer = csv.writer(stream, lineterminator="\n")
    writer.writerow(["run", "status", *campaign.keys, *SUMMARY_COLUMNS, "error"])
    for run in runs:
        record = records[run.name]
        summary = record.get("summary") or {}
        figures = []
        for column in SUMMARY_COLUMNS:
            value = summary.get(column) if record["status"] != "failed" else None
            figures.append("" if value is None else repr(float(value)))
        writer.writerow([run.name, record["status"], *(format_value(run.values[key]) for key in campaign.keys),
                         *figures, record.get("error") or ""])
    return stream.getvalue()
