"""The runs of a campaign: each run's scenario (the base scenario with the
run's values, and its copies of the terrain grid and the mission file), every scenario checked by
`ugv-run --check` before anything runs, and the task a worker gets for a run.
"""

import concurrent.futures
import os
import re
import subprocess
import tempfile
from pathlib import Path

from .campaign_file import CampaignError, InputFileError, format_value, read_input_file
from .store import write_run_files

CHECK_CHUNK = 400  # scenario files per `ugv-run --check` call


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
            node[part] = _copy(value)  # the run's own: its file names are rewritten to its copies
            return
        if isinstance(node, dict) and part not in node:
            node[part] = {}
        node = node[part]


# The files a scenario names (relative to the scenario file) that every run
# carries a copy of in its folder: (the scenario's key, the copy's folder).
COPIED_FILES = (("terrain.file", "terrain"), ("autopilot.mission", "mission"))


def _named_file(document, key):
    """The table of a scenario that names the file of `key`, else None."""
    table_name, name = key.split(".")
    table = document.get(table_name)
    if not isinstance(table, dict) or not isinstance(table.get(name), str):
        return None
    if key == "terrain.file" and table.get("kind") != "grid":
        return None
    return table


def build_runs(campaign, base):
    """Every run with the TOML text of its scenario and the files it refers to."""
    import tomli_w

    copies = {}  # source path -> bytes (read once)
    runs = []
    try:
        base_name = campaign.scenario_file.relative_to(campaign.file.parent)
    except ValueError:
        base_name = campaign.scenario_file
    for run in campaign.runs():
        document = _copy(base)
        for parameter in campaign.parameters:
            set_key(document, parameter, run.values[parameter.key], campaign.file)
        for key, folder in COPIED_FILES:
            table = _named_file(document, key)
            if table is None:
                continue
            # A file named by the campaign is relative to the campaign file,
            # one named by the base scenario to the scenario; the run carries a copy.
            name = key.split(".")[1]
            by_campaign = key in run.values
            origin = campaign.file.parent if by_campaign else campaign.scenario_file.parent
            source = Path(table[name])
            source = source if source.is_absolute() else origin / source
            if source not in copies:
                try:
                    copies[source] = read_input_file(source)
                except InputFileError as error:
                    raise CampaignError(f"{_file_key(campaign, run, key, by_campaign)}: {source}: {error}") \
                        from None
            relative = f"{folder}/{source.name}"
            table[name] = relative
            run.files[relative] = copies[source]
            run.sources[relative] = (source, key, by_campaign)
        autopilot = document.get("autopilot")
        if isinstance(autopilot, dict) and isinstance(autopilot.get("kind"), str):
            run.autopilot = autopilot["kind"]
        duration = document.get("duration")
        run.duration = float(duration) if isinstance(duration, (int, float)) and not isinstance(duration, bool) \
            else None
        header = [f"# Run {run.name} of campaign {campaign.name}: {base_name} with"]
        header += [f"#   {key} = {format_value(value)}" for key, value in run.values.items()]
        if not run.values:
            header[0] += " no change"
        run.scenario = "\n".join(header) + "\n\n" + tomli_w.dumps(document)
        runs.append(run)
    return runs


def _file_key(campaign, run, key, by_campaign):
    """Where a run's terrain grid or mission file is named: the campaign's key, else the base scenario's."""
    if by_campaign:
        return f"{campaign.file}: {key}: run {run.name} ({key} = {format_value(run.values[key])})"
    return f"{campaign.file}: campaign.scenario: {campaign.scenario_file}: {key}"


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
            write_run_files(run_folder, run)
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
                # An error inside the run's copy of its terrain grid or mission
                # file: named by the file it copies, and without the file's
                # text, which may be any file's (a value in quotes is left out).
                relative = next((name for name in run.sources if rest.startswith(name + ":")), "")
                detail = rest[len(relative) + 1:] if relative else rest
                row, _, detail = detail.partition(":") if detail[:1].isdigit() else ("", "", detail)
                detail = re.sub(r"'.*'", "the value", detail.strip())
                source, key, by_campaign = run.sources.get(relative, (relative, "terrain.file", False))
                where = _file_key(campaign, run, key, by_campaign)
                if key == "autopilot.mission" and not by_campaign:
                    # Where a mission's places lie depends on the run's origin.
                    where += f": run {name}{_values_note(run)}"
                text = f"{where}: {source}{':' + row if row else ''}: {detail}"
                group = (str(source), row, detail)
            groups.setdefault(group, [text, 0])[1] += 1
        messages = []
        for text, count in list(groups.values())[:10]:
            messages.append(text + (f" (and {count - 1} more run{'s' if count > 2 else ''})" if count > 1 else ""))
        if len(groups) > 10:
            messages.append(f"... and {len(groups) - 10} more kinds of error")
        raise CampaignError("\n".join(messages))



# The default wall-clock bound of a run: the whole run at real time, which is
# half the slowest lockstep speed measured (PX4, 15 missions at once on 15
# shared cores: 1.8 to 2.0 x real time over the whole run), plus this much
# for the start: ugv-run waits up to 60 s for an autopilot to connect.
START_ALLOWANCE_S = 60.0
SLOWEST_SPEED = 1.0  # simulated s per wall-clock s


def default_bound(run):
    """The wall-clock bound of a run without --run-timeout, s."""
    return START_ALLOWANCE_S + (run.duration or 0.0) / SLOWEST_SPEED


def worker_task(run, ugv_run, library, keep_logs, timeout_s=None):
    """What a worker needs for one run (see worker.execute_run): no file
    system is shared, so the scenario and its files travel with the task."""
    return {"run": run.name, "scenario": run.scenario, "files": run.files, "ugv_run": str(ugv_run),
            "library": str(library) if library else None, "keep_logs": keep_logs, "autopilot": run.autopilot,
            "timeout_s": timeout_s if timeout_s is not None else default_bound(run)}
