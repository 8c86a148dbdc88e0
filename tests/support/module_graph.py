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
        loads = words[words.index("LOADS") + 1:] if "LOADS" in words else []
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


def loaded(module: str) -> set[str]:
    """The package modules that importing `module` loads, in a fresh interpreter."""
    code = ("import json, sys, importlib; importlib.import_module(sys.argv[1]); "
            "print(json.dumps(sorted(k for k in sys.modules if k.split('.')[0] == 'lumvex')))")
    env = dict(os.environ, TF_CPP_MIN_LOG_LEVEL="3")
    proc = subprocess.run([sys.executable, "-c", code, module], capture_output=True, text=True, env=env,
                          timeout=300)
    assert proc.returncode == 0, proc.stderr[-4000:]
    return set(json.loads(proc.stdout.splitlines()[-1])) - _PACKAGES - {module}
