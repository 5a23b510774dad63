#!/usr/bin/python3
"""The layout of tools/ as its #include lines draw it.

Every C and C++ file under tools/ belongs to the folder of the table below
that holds it (the longest match); each quoted #include is resolved to the
header it names and so to a folder. An include may only go to the file's own
folder or to one the table allows, and the table itself is a tree without a
circle: the links (tools/mavlink, tools/ardupilot) know nothing of ugv-run,
and ugv-run's core knows nothing of its plug-ins.

    /usr/bin/python3 tool_layout.py [REPO]     exit 0, or 1 listing each fault
"""
import re
import sys
from pathlib import Path

# folder -> the folders its files may include from. "include" is the public C
# header, "src" the model's own sources.
ALLOWED = {
    "include": [],
    "src": ["include"],
    "tools/link-socket": [],
    "tools/local-frame": ["src"],  # the model's WGS 84 constants
    "tools/mcap": [],
    "tools/mavlink": ["tools/link-socket", "tools/local-frame", "include"],
    "tools/ardupilot": ["tools/link-socket", "include"],
    "tools/ugv-run/src": ["tools/local-frame", "tools/mcap", "include"],  # the core and main(), which reaches its plug-ins through plugin.h
    "tools/ugv-run/src/sources": ["tools/ugv-run/src", "tools/ugv-run/src/autopilot", "tools/mavlink",
                                  "tools/ardupilot", "tools/link-socket", "include"],  # link-socket: CPU placement
    # starting an autopilot and being its ground station
    "tools/ugv-run/src/autopilot": ["tools/ugv-run/src", "tools/mavlink", "tools/link-socket",
                                    "include"],  # link-socket: the group's CPU placement
    "tools/ugv-run/view": ["tools/ugv-run/src", "tools/mcap", "include"],  # the view and the Foxglove feed
    "tools/ugv-run/tests": [],
    "tools/ugv-run/tests/unit": ["tools/ugv-run/src", "tools/ugv-run/src/autopilot", "tools/mavlink",
                                 "tools/local-frame", "include"],  # unit tests of the core and the autopilot's parts
    "tools/fmu": ["src", "include"],
    "tools/elf-rename-symbol": [],
}

SOURCE_SUFFIXES = {".c", ".cpp", ".h", ".hpp"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def folder_of(path: str) -> str | None:
    matches = [folder for folder in ALLOWED if path == folder or path.startswith(folder + "/")]
    return max(matches, key=len) if matches else None


def circles(table: dict[str, list[str]]) -> list[list[str]]:
    """Circles in the table itself, each as the folders along it."""
    found, state = [], {}

    def visit(folder, trail):
        state[folder] = "open"
        for target in table.get(folder, []):
            if state.get(target) == "open":
                found.append(trail[trail.index(target):] + [target])
            elif target not in state:
                visit(target, trail + [target])
        state[folder] = "done"

    for folder in table:
        if folder not in state:
            visit(folder, [folder])
    return found


def sources(root: Path, top: str):
    for path in sorted((root / top).rglob("*")):
        if path.suffix in SOURCE_SUFFIXES and "node_modules" not in path.parts and path.is_file():
            yield path.relative_to(root).as_posix()


def check(root: Path) -> tuple[list[str], dict[tuple[str, str], int]]:
    """The faults of the tree at `root`, and the includes counted by (from, to) folder."""
    faults = [f"the table has a circle: {' -> '.join(circle)}" for circle in circles(ALLOWED)]
    headers = [p for top in ("include", "src", "tools") if (root / top).is_dir() for p in sources(root, top)]
    edges: dict[tuple[str, str], int] = {}
    for path in sources(root, "tools"):
        source_folder = folder_of(path)
        if source_folder is None:
            faults.append(f"{path}: in no folder of the table")
            continue
        text = (root / path).read_text(encoding="utf-8", errors="replace")
        for name in INCLUDE.findall(text):
            beside = (Path(path).parent / name).as_posix()
            candidates = [beside] if beside in headers else [h for h in headers if h.endswith("/" + name)]
            # A name found in the file's own folder is that header, wherever
            # else the same name is.
            own = [h for h in candidates if folder_of(h) == source_folder]
            targets = {folder_of(h) for h in (own or candidates)}
            if not targets:
                continue  # a system or generated header
            if len(targets) > 1:
                faults.append(f"{path}: \"{name}\" could be the header of {', '.join(sorted(map(str, targets)))}")
                continue
            target = targets.pop()
            if target is None:
                continue  # a header in no folder of the table, reported as such
            edges[(source_folder, target)] = edges.get((source_folder, target), 0) + 1
            if target != source_folder and target not in ALLOWED[source_folder]:
                faults.append(f"{path}: includes \"{name}\" of {target}, which {source_folder} may not use")
    return faults, edges


def main() -> int:
    root = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parents[3])
    faults, edges = check(root)
    for (source, target), count in sorted(edges.items()):
        if source != target:
            print(f"{source} -> {target}: {count} includes")
    for fault in faults:
        print(f"FAIL: {fault}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
