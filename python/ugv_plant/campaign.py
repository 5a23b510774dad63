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
    report.png               final positions, GPS errors, each figure against each key

Without --scheduler a local cluster of N single-threaded worker processes
(N = the cores this process may use) runs the campaign. Exit status: 0 every
run ok, 1 a run failed or the campaign was interrupted (continue it with
--resume), 2 bad input (nothing is written).
"""

import argparse
import concurrent.futures
import csv
import hashlib
import io
import itertools
import json
import math
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import tomllib
from dataclasses import dataclass, field
from pathlib import Path

from . import campaign_worker

SUMMARY_COLUMNS = ("simulated_s", "distance_m", "final_north_m", "final_east_m", "final_down_m",
                   "final_heading_deg", "final_speed_m_s", "mean_gps_horizontal_error_m",
                   "max_gps_horizontal_error_m", "mean_gps_vertical_error_m", "wall_s")
CAMPAIGN_KEYS = ("name", "description", "scenario", "seed", "runs")
DISTRIBUTIONS = ("uniform", "normal", "choice")
NAME_PATTERN = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]*")
CHECK_CHUNK = 400  # scenario files per `ugv-run --check` call
MAX_RUNS_PER_TASK = 8  # short runs go to the workers in groups (fewer round trips)


class CampaignError(Exception):
    """Bad input: the message names the campaign file and the key (and the run)."""


@dataclass
class Parameter:
    key: str
    parts: list
    kind: str          # sweep, uniform, normal or choice
    values: list       # sweep and choice: the values; uniform: [low, high]; normal: [mean, sd]


@dataclass
class Run:
    index: int
    name: str
    values: dict                       # key -> value, in campaign key order
    scenario: str = ""                 # TOML text
    files: dict = field(default_factory=dict)  # path relative to the run folder -> bytes


@dataclass
class Campaign:
    file: Path
    text: bytes
    name: str
    scenario_file: Path
    seed: int
    runs_per_point: int
    sweeps: list
    varies: list

    @property
    def parameters(self):
        return self.sweeps + self.varies

    @property
    def keys(self):
        return [parameter.key for parameter in self.parameters]

    @property
    def run_count(self):
        return math.prod(len(sweep.values) for sweep in self.sweeps) * self.runs_per_point

    def run_name(self, index):
        return str(index).zfill(max(4, len(str(self.run_count - 1))))

    def runs(self):
        """Every run with its values, in run order (the last sweep varies fastest)."""
        points = itertools.product(*(sweep.values for sweep in self.sweeps))
        index = 0
        for point in points:
            for _ in range(self.runs_per_point):
                values = {sweep.key: value for sweep, value in zip(self.sweeps, point)}
                for vary in self.varies:
                    values[vary.key] = draw(self.seed, index, vary)
                yield Run(index, self.run_name(index), values)
                index += 1


def unit_draw(seed, index, key):
    """A number in (0, 1) that depends only on the seed, the run index and the key.

    The bits come from SHA-256, so draws are the same on every machine and
    Python version, whatever ran before and however many workers there are.
    """
    digest = hashlib.sha256(f"ugv-plant campaign\0{seed}\0{index}\0{key}".encode()).digest()
    return ((int.from_bytes(digest[:8], "big") >> 11) + 0.5) / 2.0 ** 53


def draw(seed, index, vary):
    u = unit_draw(seed, index, vary.key)
    if vary.kind == "uniform":
        low, high = vary.values
        return float(low + (high - low) * u)
    if vary.kind == "normal":
        mean, sd = vary.values
        return float(statistics.NormalDist(mean, sd).inv_cdf(u)) if sd > 0 else float(mean)
    return vary.values[min(int(u * len(vary.values)), len(vary.values) - 1)]


def format_value(value):
    """A key's value as a results.csv cell (lists and tables as compact JSON)."""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float, str)):
        return value if isinstance(value, str) else repr(value)
    return json.dumps(value, separators=(",", ":"), default=str)


# ---------------------------------------------------------------------------
# Reading and checking the campaign file


def _is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _parse_key(where, key):
    if not isinstance(key, str) or not key:
        raise CampaignError(f"{where}: key: expected a dotted key into the scenario, e.g. \"driver.speed\"")
    parts = key.split(".")
    if any(not part or not re.fullmatch(r"[A-Za-z0-9_-]+", part) for part in parts):
        raise CampaignError(f"{where}: key {key!r}: expected names (or list indices) joined by dots, "
                            "e.g. \"origin.latitude\"")
    return parts


def _read_parameter(file, section, index, entry):
    where = f"{file}: {section}[{index}]"
    if not isinstance(entry, dict):
        raise CampaignError(f"{where}: expected a table ([[{section}]])")
    key = entry.get("key")
    parts = _parse_key(where, key)
    where = f"{file}: {key}"
    if section == "sweep":
        unknown = sorted(set(entry) - {"key", "values"})
        if unknown:
            raise CampaignError(f"{where}: unknown key {unknown[0]!r} in [[sweep]] (allowed: key, values)")
        values = entry.get("values")
        if not isinstance(values, list) or not values:
            raise CampaignError(f"{where}: [[sweep]] needs values = [...], a non-empty list")
        return Parameter(key, parts, "sweep", values)
    unknown = sorted(set(entry) - {"key", *DISTRIBUTIONS})
    if unknown:
        raise CampaignError(f"{where}: unknown key {unknown[0]!r} in [[vary]] "
                            "(allowed: key and one of uniform, normal, choice)")
    kinds = [kind for kind in DISTRIBUTIONS if kind in entry]
    if len(kinds) != 1:
        raise CampaignError(f"{where}: [[vary]] needs exactly one of uniform = [low, high], "
                            "normal = [mean, sd], choice = [...]")
    kind = kinds[0]
    values = entry[kind]
    if kind == "choice":
        if not isinstance(values, list) or not values:
            raise CampaignError(f"{where}: choice: expected a non-empty list of values")
        return Parameter(key, parts, kind, values)
    names = "[low, high]" if kind == "uniform" else "[mean, sd]"
    if (not isinstance(values, list) or len(values) != 2 or not all(map(_is_number, values))
            or not all(math.isfinite(v) for v in values)):
        raise CampaignError(f"{where}: {kind}: expected {names}, two finite numbers")
    if kind == "uniform" and values[0] > values[1]:
        raise CampaignError(f"{where}: uniform: low {values[0]} is above high {values[1]}")
    if kind == "normal" and values[1] < 0:
        raise CampaignError(f"{where}: normal: the standard deviation must not be negative")
    return Parameter(key, parts, kind, values)


def load_campaign(path):
    path = Path(path)
    try:
        text = path.read_bytes()
    except OSError as error:
        raise CampaignError(f"{path}: cannot read the campaign file: {error.strerror}") from None
    try:
        document = tomllib.loads(text.decode("utf-8"))
    except (UnicodeDecodeError, tomllib.TOMLDecodeError) as error:
        raise CampaignError(f"{path}: not valid TOML: {error}") from None
    unknown = sorted(set(document) - {"campaign", "sweep", "vary"})
    if unknown:
        raise CampaignError(f"{path}: {unknown[0]}: unknown key (allowed at the top: [campaign], "
                            "[[sweep]], [[vary]])")
    table = document.get("campaign")
    if not isinstance(table, dict):
        raise CampaignError(f"{path}: campaign: missing: a [campaign] table with name and scenario")
    unknown = sorted(set(table) - set(CAMPAIGN_KEYS))
    if unknown:
        raise CampaignError(f"{path}: campaign.{unknown[0]}: unknown key (allowed: {', '.join(CAMPAIGN_KEYS)})")
    name = table.get("name")
    if not isinstance(name, str) or not NAME_PATTERN.fullmatch(name):
        raise CampaignError(f"{path}: campaign.name: expected a name of letters, digits, '.', '_' and '-' "
                            "(it names the output folder)")
    scenario = table.get("scenario")
    if not isinstance(scenario, str) or not scenario:
        raise CampaignError(f"{path}: campaign.scenario: missing: the base scenario file, relative to "
                            "the campaign file")
    seed = table.get("seed", 0)
    if not isinstance(seed, int) or isinstance(seed, bool) or seed < 0:
        raise CampaignError(f"{path}: campaign.seed: expected a non-negative integer")
    runs = table.get("runs", 1)
    if not isinstance(runs, int) or isinstance(runs, bool) or runs < 1:
        raise CampaignError(f"{path}: campaign.runs: expected a positive integer (samples per grid point)")

    sweeps, varies = [], []
    for section, target in (("sweep", sweeps), ("vary", varies)):
        entries = document.get(section, [])
        if not isinstance(entries, list):
            raise CampaignError(f"{path}: {section}: expected a list of tables ([[{section}]])")
        for index, entry in enumerate(entries):
            target.append(_read_parameter(path, section, index, entry))
    seen = {}
    for parameter in sweeps + varies:
        for other, other_parts in seen.items():
            shorter = min(len(parameter.parts), len(other_parts))
            if parameter.parts[:shorter] == other_parts[:shorter]:
                what = "is given twice" if other == parameter.key else f"overlaps {other}"
                raise CampaignError(f"{path}: {parameter.key}: {what}")
        seen[parameter.key] = parameter.parts
    scenario_file = Path(scenario) if Path(scenario).is_absolute() else path.parent / scenario
    return Campaign(path, text, name, scenario_file, seed, runs, sweeps, varies)


def load_base_scenario(campaign):
    try:
        text = campaign.scenario_file.read_text(encoding="utf-8")
    except OSError as error:
        raise CampaignError(f"{campaign.file}: campaign.scenario: cannot read {campaign.scenario_file}: "
                            f"{error.strerror}") from None
    except UnicodeDecodeError:
        raise CampaignError(f"{campaign.file}: campaign.scenario: {campaign.scenario_file} is not UTF-8 text") \
            from None
    try:
        return tomllib.loads(text)
    except tomllib.TOMLDecodeError as error:
        raise CampaignError(f"{campaign.file}: campaign.scenario: {campaign.scenario_file}: not valid TOML: "
                            f"{error}") from None


def set_key(document, parameter, value, campaign_file):
    """Sets a dotted key in a scenario document; missing tables are created."""
    node = document
    for depth, part in enumerate(parameter.parts):
        last = depth == len(parameter.parts) - 1
        here = ".".join(parameter.parts[:depth])
        if isinstance(node, list):
            if not part.isdigit() or int(part) >= len(node):
                raise CampaignError(f"{campaign_file}: {parameter.key}: {here} is a list of {len(node)} "
                                    f"entries; {part!r} is not an index into it")
            part = int(part)
        elif not isinstance(node, dict):
            raise CampaignError(f"{campaign_file}: {parameter.key}: {here} is a value in the scenario, "
                                "not a table")
        if last:
            node[part] = value
            return
        if isinstance(node, dict) and part not in node:
            node[part] = {}
        node = node[part]


def build_runs(campaign, base):
    """Every run with the TOML text of its scenario and the files it refers to."""
    import tomli_w

    grids = {}  # source path -> bytes (read once)
    runs = []
    try:
        base_name = campaign.scenario_file.relative_to(campaign.file.parent)
    except ValueError:
        base_name = campaign.scenario_file
    for run in campaign.runs():
        document = _copy(base)
        for parameter in campaign.parameters:
            set_key(document, parameter, run.values[parameter.key], campaign.file)
        terrain = document.get("terrain")
        if isinstance(terrain, dict) and terrain.get("kind") == "grid" and isinstance(terrain.get("file"), str):
            # A grid named by the campaign is relative to the campaign file, one
            # named by the base scenario to the scenario; the run carries a copy.
            origin = campaign.file.parent if "terrain.file" in run.values else campaign.scenario_file.parent
            source = Path(terrain["file"])
            source = source if source.is_absolute() else origin / source
            if source not in grids:
                try:
                    grids[source] = source.read_bytes()
                except OSError:
                    grids[source] = None
            if grids[source] is not None:
                relative = f"terrain/{source.name}"
                terrain["file"] = relative
                run.files[relative] = grids[source]
            else:
                terrain["file"] = str(source.resolve())  # ugv-run --check names what is missing
        header = [f"# Run {run.name} of campaign {campaign.name}: {base_name} with"]
        header += [f"#   {key} = {format_value(value)}" for key, value in run.values.items()]
        if not run.values:
            header[0] += " no change"
        run.scenario = "\n".join(header) + "\n\n" + tomli_w.dumps(document)
        runs.append(run)
    return runs


def _copy(value):
    if isinstance(value, dict):
        return {key: _copy(item) for key, item in value.items()}
    if isinstance(value, list):
        return [_copy(item) for item in value]
    return value


def _related_key(campaign, error_key):
    """The campaign key that an error about `error_key` of a run's scenario is about."""
    parts = error_key.replace("[", ".").replace("]", "").split(".")
    for parameter in campaign.parameters:
        shorter = min(len(parts), len(parameter.parts))
        if parts[:shorter] == parameter.parts[:shorter]:
            return parameter.key
    return None


def _values_note(run, width=40):
    """ (key = value, ...) of a run, each value cut to `width` characters."""
    if not run.values:
        return ""
    items = []
    for key, value in run.values.items():
        text = format_value(value)
        items.append(f"{key} = {text if len(text) <= width else text[:width - 3] + '...'}")
    return " (" + ", ".join(items) + ")"


def check_runs(campaign, runs, ugv_run):
    """Runs `ugv-run --check` on every run's scenario; raises CampaignError with every problem."""
    with tempfile.TemporaryDirectory(prefix="ugv-campaign-check-") as folder:
        paths = []
        for run in runs:
            run_folder = Path(folder) / run.name
            _write_run_files(run_folder, run)
            paths.append(str(run_folder / "scenario.toml"))
        chunks = [paths[i:i + CHECK_CHUNK] for i in range(0, len(paths), CHECK_CHUNK)]

        def check(chunk):
            try:
                return subprocess.run([str(ugv_run), "--check", "--quiet", *chunk], capture_output=True,
                                      text=True, stdin=subprocess.DEVNULL)
            except OSError as error:
                raise CampaignError(f"--ugv-run {ugv_run}: cannot run it: {error.strerror}") from None

        with concurrent.futures.ThreadPoolExecutor(max_workers=min(len(chunks), os.cpu_count() or 1)) as pool:
            results = list(pool.map(check, chunks))
        lines = []
        for result in results:
            if result.returncode not in (0, 2):
                raise CampaignError(f"--ugv-run {ugv_run}: --check ended with status {result.returncode}: "
                                    f"{result.stderr.strip()}")
            lines += [line for line in result.stderr.splitlines() if line.strip()]
        if not lines:
            return
        by_name = {run.name: run for run in runs}
        prefix = "ugv-run: " + folder + "/"
        groups = {}  # what went wrong (without the run) -> (first message, count)
        for line in lines:
            if not line.startswith(prefix):
                groups.setdefault(line, [line, 0])[1] += 1
                continue
            name, _, rest = line[len(prefix):].partition("/")
            run = by_name[name]
            match = re.fullmatch(r"scenario\.toml(?::\d+)?: (?:([A-Za-z0-9_.\[\]-]+): )?(.*)", rest)
            if match:
                error_key, message = match.group(1) or "", match.group(2)
                key = _related_key(campaign, error_key) if error_key else None
                if key is not None:
                    detail = (f"{error_key}: " if error_key != key else "") + message
                    text = (f"{campaign.file}: {key}: run {name} ({key} = {format_value(run.values[key])}): "
                            f"{detail}")
                    group = (key, detail)
                else:
                    # About a key the campaign does not set, such as one that
                    # another value of the run made necessary: give the values.
                    detail = (f"{error_key}: " if error_key else "") + message
                    text = (f"{campaign.file}: campaign.scenario: {campaign.scenario_file}: run {name}"
                            f"{_values_note(run)}: {detail}")
                    group = (None, detail)
            else:
                # An error inside the run's copy of its terrain grid.
                text = f"{campaign.file}: run {name}: terrain grid {rest}"
                group = (None, re.sub(r"^[^:]*", "", rest))
            groups.setdefault(group, [text, 0])[1] += 1
        messages = []
        for text, count in list(groups.values())[:10]:
            messages.append(text + (f" (and {count - 1} more run{'s' if count > 2 else ''})" if count > 1 else ""))
        if len(groups) > 10:
            messages.append(f"... and {len(groups) - 10} more kinds of error")
        raise CampaignError("\n".join(messages))


# ---------------------------------------------------------------------------
# The output folder


def write_atomic(path, data):
    """Writes bytes so that the file appears complete or not at all."""
    path = Path(path)
    temporary = path.with_name(f".{path.name}.partial-{os.getpid()}")
    with open(temporary, "wb") as stream:
        stream.write(data)
    os.replace(temporary, path)


def _write_run_files(folder, run):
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
            result = _read_result(folder / "result.json", run.name)
            if result is not None:
                finished[run.name] = result
    return finished


def write_output(campaign, runs, out):
    """The campaign's copy and every run's scenario, before the first run starts."""
    out.mkdir(parents=True, exist_ok=True)
    write_atomic(out / "campaign.toml", campaign.text)
    for run in runs:
        _write_run_files(out / "runs" / run.name, run)


def _read_result(path, name):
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


def mixed_builds(runs, records):
    """A message when the finished runs came from more than one build, else None.

    A table is reproducible only from one build; workers with other copies of
    ugv-run or of the library (or a resumed campaign on a rebuilt tree) would
    mix their outcomes in it silently."""
    builds = {}
    for run in runs:
        record = records[run.name]
        build = record.get("build")
        if record["status"] != "failed" and isinstance(build, dict):
            key = (build.get("ugv_run"), build.get("library"))
            builds.setdefault(key, []).append((run.name, record.get("host")))
    if len(builds) < 2:
        return None
    parts = []
    for (program, library), members in builds.items():
        names = ", ".join(name for name, _ in members[:3]) + (", ..." if len(members) > 3 else "")
        hosts = ", ".join(sorted({str(host) for _, host in members}))
        parts.append(f"{len(members)} runs ({names}) on {hosts} with ugv-run {str(program)[:12]} and library "
                     f"{str(library)[:12]}")
    return (f"the runs come from {len(builds)} different builds (SHA-256 of ugv-run and of the library): "
            + "; ".join(parts) + ". Install the same build on every worker and run the campaign again")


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


# ---------------------------------------------------------------------------
# Running


def default_ugv_run():
    """ugv-run of the checkout this package sits in, else an installed one."""
    package = Path(__file__).resolve().parent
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


def _on_terminate(_signal, _frame):
    raise KeyboardInterrupt


def connect(scheduler, workers):
    """A Dask client on the named scheduler or on a new local cluster."""
    import logging

    from distributed import Client, LocalCluster

    if scheduler:
        try:
            client = Client(scheduler, timeout="20s")
        except (OSError, TimeoutError) as error:
            raise CampaignError(f"--scheduler {scheduler}: cannot connect: {error}") from None
        return client, None
    cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                           dashboard_address="127.0.0.1:0", silence_logs=logging.ERROR)
    return Client(cluster), cluster


def disconnect(client, cluster):
    """Closes the client and, when it was started here, the local cluster."""
    if cluster is not None:
        try:
            client.run(campaign_worker.quiet_shutdown)
            client.run(campaign_worker.quiet_shutdown, nanny=True)
        except Exception:  # a worker is gone already: nothing to quieten there
            pass
        campaign_worker.quiet_shutdown()
    client.close(timeout=10)
    if cluster is not None:
        cluster.close(timeout=10)


def execute(client, campaign, pending, out, options, timing):
    """Runs the pending runs on the cluster; returns their records by run name.

    Sets timing["runs_s"], from the first submission to the last result."""
    import cloudpickle
    from distributed import as_completed

    # Workers need only the standard library, ugv-run and the vehicle library.
    cloudpickle.register_pickle_by_value(campaign_worker)
    records = {}
    progress = ProgressBar(len(pending))
    failed = 0
    start = time.monotonic()
    try:
        token = hashlib.sha256(f"{os.getpid()} {time.time()} {campaign.file}".encode()).hexdigest()[:12]
        tasks = [{"run": run.name, "scenario": run.scenario, "files": run.files, "ugv_run": str(options.ugv_run),
                  "library": str(options.library) if options.library else None, "keep_logs": options.keep_logs}
                 for run in pending]
        # Groups small enough that every worker gets several, so that the
        # last ones finish together.
        threads = max(1, sum(client.nthreads().values()))
        size = max(1, min(MAX_RUNS_PER_TASK, len(pending) // (4 * threads)))
        groups = [list(range(i, min(i + size, len(pending)))) for i in range(0, len(pending), size)]
        futures = client.map(campaign_worker.execute_runs, [[tasks[i] for i in group] for group in groups],
                             key=[f"ugv-run-{campaign.name}-{token}-{pending[group[0]].name}" for group in groups],
                             pure=False)
        by_key = {future.key: [pending[i] for i in group] for future, group in zip(futures, groups)}
        # Results arrive in batches of whatever finished meanwhile: one round
        # trip per batch, not per run. A task that raised (e.g. its workers
        # kept dying, Dask's KilledWorker) yields its exception as the result.
        completed = as_completed(futures, with_results=True, raise_errors=False)
        del futures  # each result is released once it is stored
        progress.update(0, 0, force=True)
        for batch in completed.batches():
            for future, results in batch:
                group = by_key[future.key]
                if not isinstance(results, list):
                    # An error comes as (type, exception, traceback), a cancellation as the exception.
                    error = results[1] if isinstance(results, tuple) and len(results) == 3 else results
                    results = [{"run": run.name, "status": "failed", "exit_status": None, "host": None,
                                "error": f"{type(error).__name__}: {error}", "summary": None} for run in group]
                future.release()
                for run, result in zip(group, results):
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
                        help="worker processes of the local cluster (default: the cores available)")
    parser.add_argument("--resume", action="store_true",
                        help="continue an interrupted campaign in DIR: finished runs are kept")
    parser.add_argument("--keep-logs", action="store_true", help="bring back every run's CSV logs")
    parser.add_argument("--ugv-run", metavar="PATH", type=Path,
                        help="ugv-run to use, the same path on every worker (default: the checkout's build, "
                             "else the installed one)")
    parser.add_argument("--library", metavar="PATH", type=Path,
                        help="vehicle library for ugv-run (default: ugv-run's own, the one beside it)")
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
        if options.workers is None:
            options.workers = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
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
        finished = check_output(campaign, runs, out, options.resume)
    except CampaignError as error:
        print(f"ugv_plant.campaign: {error}".replace("\n", "\nugv_plant.campaign: "), file=sys.stderr)
        return 2

    pending = [run for run in runs if run.name not in finished]
    timing = {"cluster_s": 0.0, "runs_s": 0.0}
    start = time.monotonic()
    client = cluster = None
    try:
        # The cluster is reached before anything is written: an unreachable
        # scheduler leaves no folder behind.
        if pending:
            client, cluster = connect(options.scheduler, options.workers)
            if options.scheduler and not client.scheduler_info().get("workers"):
                print(f"ugv_plant.campaign: waiting for a worker to join {options.scheduler}", file=sys.stderr)
                try:
                    client.wait_for_workers(1, timeout=300)
                except TimeoutError:
                    raise CampaignError(f"--scheduler {options.scheduler}: no worker joined within 300 s") \
                        from None
        timing["cluster_s"] = time.monotonic() - start
        write_output(campaign, runs, out)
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
            disconnect(client, cluster)
    records.update(finished)

    write_atomic(out / "results.csv", results_table(campaign, runs, records).encode("utf-8"))
    from .campaign_report import write_report
    write_report(out / "report.png", campaign, runs, records)

    failed = sum(records[run.name]["status"] == "failed" for run in runs)
    simulated = sum((records[run.name].get("summary") or {}).get("simulated_s", 0.0) for run in pending
                    if records[run.name]["status"] != "failed")
    reused = f", {len(finished)} reused" if finished else ""
    rate = simulated / timing["runs_s"] if timing["runs_s"] > 0 else 0.0
    print(f"campaign {campaign.name}: {len(runs)} runs, {failed} failed{reused}, "
          f"{timing['cluster_s'] + timing['runs_s']:.2f} s wall clock (cluster start {timing['cluster_s']:.2f} s), "
          f"{rate:.0f} simulated s per wall s; {out / 'results.csv'}, {out / 'report.png'}")
    if failed:
        for run in runs:
            if records[run.name]["status"] == "failed":
                print(f"ugv_plant.campaign: run {run.name} failed: {records[run.name]['error']}", file=sys.stderr)
                break
    mixed = mixed_builds(runs, records)
    if mixed:
        print(f"ugv_plant.campaign: {mixed}", file=sys.stderr)
    return 1 if failed or mixed else 0


if __name__ == "__main__":
    sys.exit(main())
