"""No import circle in the package: every import of every module, those
inside functions included, read from the source with ast."""

import ast
import pathlib

PACKAGE_DIR = pathlib.Path(__file__).resolve().parents[1] / "ugv_plant"


def module_names(package_dir):
    """Dotted module name -> source file, for every module under package_dir."""
    names = {}
    for path in sorted(package_dir.rglob("*.py")):
        parts = list(path.relative_to(package_dir.parent).with_suffix("").parts)
        if parts[-1] == "__init__":
            parts.pop()
        names[".".join(parts)] = path
    return names


def bound_names(path):
    """The names a module binds at its top level (defined, assigned or imported)."""
    names = set()
    for node in ast.parse(path.read_text(encoding="utf-8"), str(path)).body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            names.update((alias.asname or alias.name).split(".")[0] for alias in node.names)
        elif isinstance(node, (ast.Assign, ast.AnnAssign, ast.AugAssign)):
            targets = node.targets if isinstance(node, ast.Assign) else [node.target]
            names.update(n.id for target in targets for n in ast.walk(target) if isinstance(n, ast.Name))
    return names


def imports_of(name, path, modules):
    """The modules of the tree that a module imports, anywhere in its source.

    `from package import x` imports the submodule x, or else reads x from the
    package's __init__; a submodule that is not in the tree (one written at
    installation) is no edge. A package's own __init__ runs before any module
    in it, but that is no import of the package by the module: only the names
    written count."""
    package = name if path.name == "__init__.py" else name.rpartition(".")[0]
    found = set()
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"), str(path))):
        if isinstance(node, ast.Import):
            found.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            if node.level:
                base = package.split(".")[:len(package.split(".")) - (node.level - 1)]
                origin = ".".join(base + ([node.module] if node.module else []))
            else:
                origin = node.module
            for alias in node.names:
                submodule = f"{origin}.{alias.name}"
                if submodule in modules:
                    found.add(submodule)
                elif origin in modules and (modules[origin].name != "__init__.py"
                                            or alias.name in bound_names(modules[origin])):
                    found.add(origin)
    return {target for target in found if target in modules and target != name}


def import_graph(package_dir):
    modules = module_names(package_dir)
    return {name: imports_of(name, path, modules) for name, path in modules.items()}


def circles(graph):
    """The strongly connected groups of more than one module (Tarjan)."""
    index, low, stack, on_stack, groups = {}, {}, [], set(), []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for target in sorted(graph[node]):
            if target not in index:
                visit(target)
                low[node] = min(low[node], low[target])
            elif target in on_stack:
                low[node] = min(low[node], index[target])
        if low[node] == index[node]:
            group = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                group.append(member)
                if member == node:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return groups


def test_the_package_has_no_import_circle():
    graph = import_graph(PACKAGE_DIR)
    # The walk sees the package: the command line reaches every campaign module.
    assert {"ugv_plant.campaign.runs", "ugv_plant.campaign.cluster", "ugv_plant.campaign.store",
            "ugv_plant.campaign.report"} <= graph["ugv_plant.campaign.command_line"]
    assert graph["ugv_plant.campaign.worker"] == {"ugv_plant.campaign.builds"}
    assert circles(graph) == []


def test_a_circle_through_an_import_inside_a_function_is_found(tmp_path):
    # The shape of the circle the campaign once had: the command line imports
    # the report inside a function, the report imports it back by name.
    package = tmp_path / "pkg"
    (package / "sub").mkdir(parents=True)
    (package / "__init__.py").write_text("")
    (package / "sub" / "__init__.py").write_text("from .main import run\n")
    (package / "sub" / "main.py").write_text("def run():\n    from .report import draw\n")
    (package / "sub" / "report.py").write_text("def draw():\n    from . import main\n")
    (package / "sub" / "plain.py").write_text("import pkg.sub.report\nfrom .. import sub\n"
                                              "from . import run, generated_at_installation\n")
    graph = import_graph(package)
    assert graph["pkg.sub.plain"] == {"pkg.sub.report", "pkg.sub"}
    assert circles(graph) == [["pkg.sub.main", "pkg.sub.report"]]
