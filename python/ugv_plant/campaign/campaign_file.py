"""The campaign file read and checked: its tables and keys, the runs they
give and each run's values and draws.

Nothing here runs a program or writes a file: whether the runs' values fit
the scenario format is for `ugv-run --check` to say (see runs).
"""

import hashlib
import itertools
import json
import math
import os
import re
import stat
import statistics
import tomllib
from dataclasses import dataclass, field
from pathlib import Path

CAMPAIGN_KEYS = ("name", "description", "scenario", "seed", "runs")
DISTRIBUTIONS = ("uniform", "normal", "choice", "integer")
NAME_PATTERN = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]*")


# The largest input file the campaign reads (the campaign file, the base
# scenario, a terrain grid): the same limit as ugv-run's own for a grid.
MAX_INPUT_BYTES = 64 * 1024 * 1024


class CampaignError(Exception):
    """Bad input: the message names the campaign file and the key (and the run)."""


class InputFileError(Exception):
    """An input file that cannot be read; the message says why, never what is in it."""

    def __init__(self, reason, missing=False):
        super().__init__(reason)
        self.missing = missing


_FILE_KINDS = ((stat.S_ISDIR, "a folder"), (stat.S_ISFIFO, "a FIFO"), (stat.S_ISCHR, "a character device"),
               (stat.S_ISBLK, "a block device"), (stat.S_ISSOCK, "a socket"))


def read_input_file(path, limit=MAX_INPUT_BYTES):
    """The bytes of a regular file of at most `limit` bytes.

    Opened without blocking, so that a FIFO with no writer cannot hang the
    campaign, and checked after opening (what is checked is what is read): a
    FIFO, a device or a folder is refused, as is a file over the limit (an
    endless device would otherwise fill the memory). Raises InputFileError."""
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    except OSError as error:
        raise InputFileError(f"cannot read it: {error.strerror}",
                             missing=isinstance(error, FileNotFoundError)) from None
    try:
        status = os.fstat(descriptor)
        if not stat.S_ISREG(status.st_mode):
            kind = next((name for test, name in _FILE_KINDS if test(status.st_mode)), "not a file")
            raise InputFileError(f"not a regular file ({kind})")
        if status.st_size > limit:
            raise InputFileError(f"{status.st_size} bytes, more than the limit of {limit} bytes "
                                 f"({limit // (1024 * 1024)} MiB)")
        blocks, size = [], 0
        while True:
            block = os.read(descriptor, min(1 << 20, limit + 1 - size))
            if not block:
                return b"".join(blocks)
            size += len(block)
            if size > limit:  # it grew while read
                raise InputFileError(f"more than the limit of {limit} bytes ({limit // (1024 * 1024)} MiB)")
            blocks.append(block)
    except OSError as error:
        raise InputFileError(f"cannot read it: {error.strerror}") from None
    finally:
        os.close(descriptor)


@dataclass
class Parameter:
    key: str
    parts: list
    kind: str          # sweep, uniform, normal, choice or integer
    values: list       # sweep and choice: the values; uniform, integer: [low, high]; normal: [mean, sd]


@dataclass
class Run:
    index: int
    name: str
    values: dict                       # key -> value, in campaign key order
    scenario: str = ""                 # TOML text (runs.build_runs)
    files: dict = field(default_factory=dict)  # path relative to the run folder -> bytes (runs.build_runs)
    sources: dict = field(default_factory=dict)  # path relative to the run folder -> (file it copies, where named)
    autopilot: str = None              # the autopilot kind the scenario flies, else None (runs.build_runs)
    duration: float = None             # the scenario's duration, s (runs.build_runs)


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
    if vary.kind == "integer":
        low, high = vary.values
        return low + min(int(u * (high - low + 1)), high - low)
    return vary.values[min(int(u * len(vary.values)), len(vary.values) - 1)]


def format_value(value):
    """A key's value as a results.csv cell (lists and tables as compact JSON)."""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float, str)):
        return value if isinstance(value, str) else repr(value)
    return json.dumps(value, separators=(",", ":"), default=str)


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
                            "(allowed: key and one of uniform, normal, choice, integer)")
    kinds = [kind for kind in DISTRIBUTIONS if kind in entry]
    if len(kinds) != 1:
        raise CampaignError(f"{where}: [[vary]] needs exactly one of uniform = [low, high], "
                            "normal = [mean, sd], choice = [...], integer = [low, high]")
    kind = kinds[0]
    values = entry[kind]
    if kind == "choice":
        if not isinstance(values, list) or not values:
            raise CampaignError(f"{where}: choice: expected a non-empty list of values")
        return Parameter(key, parts, kind, values)
    if kind == "integer":
        # Whole numbers from low to high, both included (a noise seed, an index).
        if (not isinstance(values, list) or len(values) != 2
                or not all(isinstance(v, int) and not isinstance(v, bool) for v in values)):
            raise CampaignError(f"{where}: integer: expected [low, high], two integers")
        if values[0] > values[1]:
            raise CampaignError(f"{where}: integer: low {values[0]} is above high {values[1]}")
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
        text = read_input_file(path)
    except InputFileError as error:
        raise CampaignError(f"{path}: the campaign file: {error}") from None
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
        text = read_input_file(campaign.scenario_file).decode("utf-8")
    except InputFileError as error:
        raise CampaignError(f"{campaign.file}: campaign.scenario: {campaign.scenario_file}: {error}") from None
    except UnicodeDecodeError:
        raise CampaignError(f"{campaign.file}: campaign.scenario: {campaign.scenario_file} is not UTF-8 text") \
            from None
    try:
        return tomllib.loads(text)
    except tomllib.TOMLDecodeError as error:
        raise CampaignError(f"{campaign.file}: campaign.scenario: {campaign.scenario_file}: not valid TOML: "
                            f"{error}") from None

