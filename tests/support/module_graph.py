"""The package's module graph as CMakeLists.txt declares it, and what importing a module really loads."""

from __future__ import annotations

import ast
import json
import os
import re
import subprocess
import sys

from support.stubs import ROOT

# Packages that any import of a submodule loads on the way.
_PACKAGES = {"lumvex", "lumvex.common_utils", "lumvex.vision"}
_LINE = re.compile(r"^lumvex_module\((\w+) (\w+)([^)]*)\)", re.M)


# The Python modules of the package that extension modules load: settings, monitoring, utilities.
OUTSIDE = ("lumvex.env", "lumvex.common_utils.monitoring", "lumvex.common_utils.utils")


def _python_imports(module: str) -> set[str]:
    """The package modules a Python module of the package imports at its top level."""
    tree = ast.parse(ROOT.joinpath(*module.split(".")).with_suffix(".py").read_text(encoding="utf-8"))
    names = set()
    for node in tree.body:
        if isinstance(node, ast.ImportFrom) and node.module:
            names.add(node.module)
        elif isinstance(node, ast.Import):
            names.update(alias.name for alias in node.names)
    return {n for n in names if n.split(".")[0] == "lumvex"} - _PACKAGES


def declared() -> dict[str, set[str]]:
    """Each extension module's neighbours (the package modules it loads), by dotted name, and
    the package modules each Python module of OUTSIDE imports."""
    graph = {m: _python_imports(m) for m in OUTSIDE}
    for sub, name, rest in _LINE.findall((ROOT / "CMakeLists.txt").read_text(encoding="utf-8")):
        words = rest.split()
        loads = words[words.index("LOADS") + 1 :] if "LOADS" in words else []
        graph[f"lumvex.{sub}.{name}"] = {f"lumvex.{m}" for m in loads}
    return graph


def extension_modules(graph: dict[str, set[str]]) -> list[str]:
    return [m for m in graph if m not in OUTSIDE]


def expected(module: str, graph: dict[str, set[str]]) -> set[str]:
    """Every package module that importing `module` loads: its neighbours, theirs, and so on."""
    seen: set[str] = set()
    pending = [module]
    while pending:
        for neighbour in graph.get(pending.pop(), set()):
            if neighbour not in seen:
                seen.add(neighbour)
                pending.append(neighbour)
    return seen


# Run in a fresh interpreter: imports one module and prints, as JSON, every package module loaded and, for
# each package module loaded on the way, the package modules that its own loading imported (asked for by
# name, whether or not they were loaded already). Which module is loading is tracked by wrapping the loaders
# of the package's modules; what it asks for, by wrapping the import function that both Python code and the
# extension modules' imports (PyImport_Import) go through.
_CHILD = r"""
import builtins, importlib, importlib.util, json, sys

PACKAGES = set(json.loads(sys.argv[2]))
loading = []  # the package modules being loaded, innermost last
links = {}


def tracked(name):
    return name.split(".")[0] == "lumvex" and name not in PACKAGES


class Loading:
    def __init__(self, loader, name):
        self.loader, self.name = loader, name

    def __getattr__(self, attr):
        return getattr(self.loader, attr)

    def _within(self, step, *args):
        loading.append(self.name)
        try:
            return step(*args)
        finally:
            loading.pop()

    def create_module(self, spec):
        return self._within(self.loader.create_module, spec)

    def exec_module(self, module):
        return self._within(self.loader.exec_module, module)


class Tracker:
    @staticmethod
    def find_spec(name, path=None, target=None):
        if not tracked(name):
            return None
        for finder in sys.meta_path:
            if finder is Tracker or not hasattr(finder, "find_spec"):
                continue
            spec = finder.find_spec(name, path, target)
            if spec is not None:
                if spec.loader is not None:
                    spec.loader = Loading(spec.loader, name)
                return spec
        return None


def link(name):
    if loading and tracked(name) and name != loading[-1]:
        links.setdefault(loading[-1], set()).add(name)


original_import = builtins.__import__


def tracking_import(name, globals=None, locals=None, fromlist=(), level=0):
    if level:
        name = importlib.util.resolve_name("." * level + name, (globals or {}).get("__package__"))
        level = 0
    link(name)
    module = original_import(name, globals, locals, fromlist, level)
    for item in fromlist or ():
        if f"{name}.{item}" in sys.modules:
            link(f"{name}.{item}")
    return module


sys.meta_path.insert(0, Tracker)
builtins.__import__ = tracking_import
importlib.import_module(sys.argv[1])
print(json.dumps({"loaded": sorted(k for k in sys.modules if tracked(k)),
                  "links": {k: sorted(v) for k, v in links.items()}}))
"""


def _load(module: str) -> dict:
    env = dict(os.environ, TF_CPP_MIN_LOG_LEVEL="3")
    proc = subprocess.run(
        [sys.executable, "-c", _CHILD, module, json.dumps(sorted(_PACKAGES))],
        capture_output=True,
        text=True,
        env=env,
        timeout=300,
    )
    assert proc.returncode == 0, proc.stderr[-4000:]
    return json.loads(proc.stdout.splitlines()[-1])


def loaded(module: str) -> tuple[set[str], set[str]]:
    """What importing `module` does, in a fresh interpreter: the package modules that its own loading
    imports first-hand (its direct links), and every package module that the import loads."""
    result = _load(module)
    return set(result["links"].get(module, [])), set(result["loaded"]) - {module}
