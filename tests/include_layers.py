#!/usr/bin/python3
"""Keeps the model's folders layered.

Draws the graph of folders from the `#include "..."` lines of every file under
src/ and include/ (an arrow from the including file's folder to the included
file's folder) and fails on an arrow from a lower layer to a higher one, on a
folder that has no layer, on an include that names no file of the tree, and
on a circle.

    tests/include_layers.py [ROOT]       check the tree at ROOT (default: ..)
    tests/include_layers.py --self-check check the checker on small trees
"""

import pathlib
import re
import sys
import tempfile

# Bottom to top. A folder may include its own files and those of any folder
# below it, never one above.
LAYERS = [
    "include",      # the public headers: record layouts, entry-point tables
    "foundation",   # numeric routines, evaluation cache, WGS 84 constants
    "environment",  # flat earth, gravity, magnetic field, atmosphere
    "instance",     # the instance layout: every block of every stage
    "dynamics",     # attitude, actuators, ground contact, rigid body
    "sensors",      # noise, inertial sensors, sensor record, GPS, display record
    "step",         # the output pass, the step, RK4, the reset
    "host",         # the entry points of the host and the tools' library
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
SOURCES = {".h", ".hpp", ".c", ".cpp"}


def folder_of(root, path):
    relative = path.relative_to(root)
    return "include" if relative.parts[0] == "include" else relative.parts[1]


def resolve(root, including, name):
    """The file an include names: beside the including file, under src/, or
    under include/ (the project's include path)."""
    for base in (including.parent, root / "src", root / "include"):
        candidate = base / name
        if candidate.is_file():
            return candidate
    return None


def folder_graph(root):
    """({(from, to): [example lines]}, [errors])"""
    arrows = {}
    errors = []
    files = [p for top in ("src", "include") for p in sorted((root / top).rglob("*"))
             if p.suffix in SOURCES and p.is_file()]
    for path in files:
        source = folder_of(root, path)
        for name in INCLUDE.findall(path.read_text(encoding="utf-8")):
            target_file = resolve(root, path, name)
            if target_file is None:
                errors.append(f"{path.relative_to(root)}: #include \"{name}\" names no file of the tree")
                continue
            target = folder_of(root, target_file)
            if target != source:
                arrows.setdefault((source, target), []).append(
                    f"{path.relative_to(root)} -> {name}")
    return arrows, errors


def circles(arrows):
    """Every strongly connected set of more than one folder (Tarjan)."""
    successors = {}
    for a, b in arrows:
        successors.setdefault(a, set()).add(b)
        successors.setdefault(b, set())
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in sorted(successors[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    for v in sorted(successors):
        if v not in index:
            visit(v)
    return found


def check(root, layers=LAYERS):
    arrows, errors = folder_graph(root)
    rank = {name: i for i, name in enumerate(layers)}
    folders = {f for arrow in arrows for f in arrow}
    folders |= {p.name for p in (root / "src").iterdir() if p.is_dir()}
    for folder in sorted(folders - rank.keys()):
        errors.append(f"src/{folder}/ has no layer: add it to LAYERS in {pathlib.Path(__file__).name}")
    for (source, target), lines in sorted(arrows.items()):
        if source in rank and target in rank and rank[source] < rank[target]:
            errors.append(f"{source} (layer {rank[source]}) includes the higher {target} "
                          f"(layer {rank[target]}): " + "; ".join(lines))
    for component in circles(arrows):
        errors.append("circle between " + ", ".join(component))
    return arrows, errors


def self_check():
    """The checker finds an upward arrow, a circle, an unlayered folder and a
    dangling include, and passes a tree without them."""
    def tree(files):
        root = pathlib.Path(tempfile.mkdtemp())
        for name, text in files.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text)
        return root

    good = tree({"include/api.h": "", "src/low/a.h": '#include "api.h"\n',
                 "src/high/b.cpp": '#include "low/a.h"\n#include "b.h"\n', "src/high/b.h": ""})
    cases = [
        ("good", good, []),
        ("upward", tree({"include/api.h": "", "src/low/a.h": '#include "high/b.h"\n',
                         "src/high/b.h": ""}), ["includes the higher high"]),
        ("circle", tree({"include/api.h": "", "src/low/a.h": '#include "high/b.h"\n',
                         "src/high/b.h": '#include "low/a.h"\n'}), ["circle between high, low"]),
        ("unlayered", tree({"include/api.h": "", "src/other/c.h": ""}), ["src/other/ has no layer"]),
        ("dangling", tree({"include/api.h": "", "src/low/a.h": '#include "low/gone.h"\n'}),
         ["names no file"]),
    ]
    failures = 0
    for name, root, expected in cases:
        _, errors = check(root, ["include", "low", "high"])
        ok = all(any(e in error for error in errors) for e in expected) and (expected or not errors)
        print(f"{'ok' if ok else 'FAILED'}: {name}: {errors}")
        failures += not ok
    return failures


def main(argv):
    if argv[1:] == ["--self-check"]:
        return 1 if self_check() else 0
    root = pathlib.Path(argv[1] if len(argv) > 1 else pathlib.Path(__file__).parent.parent).resolve()
    arrows, errors = check(root)
    for source, target in sorted(arrows, key=lambda a: (LAYERS.index(a[0]) if a[0] in LAYERS else -1, a[1])):
        print(f"{source} -> {target}")
    for error in errors:
        print("error: " + error, file=sys.stderr)
    print(f"{len(arrows)} arrows between {len({f for a in arrows for f in a})} folders, "
          f"{len(errors)} errors")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
