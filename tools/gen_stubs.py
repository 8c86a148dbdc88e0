"""Writes a type stub (.pyi) for each extension module from the live module.

IDEs and type checkers cannot look inside extension modules; the native functions
carry their signatures (`__signature__`) and docstrings, so the stubs are read off
the modules themselves once they are built.

    gen_stubs.py PACKAGE OUT STAMP lumvex.<sub>.<module>=<built file> ...

PACKAGE is the source folder of the Python package; its Python files and the built
modules are put together in a scratch folder as they will be installed, and
imported from there. OUT receives lumvex/<subpackage>/<module>.pyi; STAMP is
touched when done. A module that cannot be imported here (its framework is not
installed in the build environment) gets no stub, with a line saying so.
"""
from __future__ import annotations

import importlib
import inspect
import os
import shutil
import tempfile
import sys
import types
import typing

HEADER = "# Generated from the built module when lumvex is built; do not edit.\n"


def _annotation(a) -> str:
    if a is inspect.Parameter.empty:
        return ""
    if isinstance(a, str):
        return a
    if isinstance(a, typing.ForwardRef):
        return a.__forward_arg__
    return inspect.formatannotation(a)


def _signature(sig: inspect.Signature) -> str:
    parts = []
    star_done = False
    slash_pending = False
    for p in sig.parameters.values():
        if p.kind is p.POSITIONAL_ONLY:
            slash_pending = True
        elif slash_pending:
            parts.append("/")
            slash_pending = False
        if p.kind is p.KEYWORD_ONLY and not star_done:
            parts.append("*")
            star_done = True
        text = p.name
        if p.kind is p.VAR_POSITIONAL:
            text = "*" + p.name
            star_done = True
        elif p.kind is p.VAR_KEYWORD:
            text = "**" + p.name
        ann = _annotation(p.annotation)
        if ann:
            text += ": " + ann
        if p.default is not p.empty:
            text += " = ..." if ann else "=..."
        parts.append(text)
    if slash_pending:
        parts.append("/")
    ret = _annotation(sig.return_annotation)
    return "(" + ", ".join(parts) + ")" + (" -> " + ret if ret else "")


def _doc(obj, indent: str) -> str:
    doc = obj.__doc__ if isinstance(getattr(obj, "__doc__", None), str) else None
    if not doc:
        return ""
    doc = inspect.cleandoc(doc).replace("\\", "\\\\").replace('"""', '\\"\\"\\"')
    lines = doc.splitlines()
    body = "\n".join((indent + line) if line else "" for line in lines[1:])
    return indent + '"""' + lines[0] + ("\n" + body + "\n" + indent if len(lines) > 1 else "") + '"""\n'


def _function(name: str, f, indent: str = "") -> str:
    try:
        sig = inspect.signature(f)
    except (TypeError, ValueError):
        return f"{indent}def {name}(*args, **kwargs): ...\n"
    doc = _doc(f, indent + "    ")
    head = f"{indent}def {name}{_signature(sig)}:"
    return head + ("\n" + doc if doc else " ...\n")


def _type_name(t: type, module_name: str) -> str:
    if t.__module__ == "builtins":
        return t.__qualname__
    if t.__module__ == module_name:
        return t.__qualname__
    return f"{t.__module__}.{t.__qualname__}"


def _class(name: str, cls: type, module_name: str, imports: set[str]) -> str:
    bases = []
    for b in cls.__bases__:
        if b is object:
            continue
        if b.__module__ not in ("builtins", module_name):
            imports.add(b.__module__)
        bases.append(_type_name(b, module_name))
    out = f"class {name}" + (f"({', '.join(bases)})" if bases else "") + ":\n"
    doc = _doc(cls, "    ")
    members = []
    for key, value in cls.__dict__.items():
        if key.startswith("__") and key not in ("__init__", "__call__", "__enter__", "__exit__"):
            continue
        if isinstance(value, (staticmethod, classmethod)):
            deco = "staticmethod" if isinstance(value, staticmethod) else "classmethod"
            members.append(f"    @{deco}\n" + _function(key, value.__func__, "    "))
        elif isinstance(value, property):
            members.append("    @property\n" + _function(key, value.fget, "    "))
        elif callable(value) and not isinstance(value, type):
            members.append(_function(key, value, "    "))
        elif not callable(value):
            members.append(f"    {key}: {_value_type(value, module_name, imports)}\n")
    if not members and not doc:
        return out + "    ...\n"
    return out + doc + "".join(members)


def _value_type(value, module_name: str, imports: set[str]) -> str:
    t = type(value)
    if t.__module__ not in ("builtins", module_name):
        imports.add(t.__module__)
    return _type_name(t, module_name)


def stub(module_name: str) -> str:
    m = importlib.import_module(module_name)
    imports: set[str] = set()
    reexports, body = [], []
    for key, value in vars(m).items():
        if key.startswith("_"):
            continue
        if isinstance(value, types.ModuleType):
            if value.__name__.rpartition(".")[2] == key:
                reexports.append(f"import {value.__name__} as {key}" if "." not in value.__name__
                                 else f"from {value.__name__.rpartition('.')[0]} import {key} as {key}")
            else:
                reexports.append(f"import {value.__name__} as {key}")
            continue
        origin = getattr(value, "__module__", None)
        defined_here = origin == module_name and (callable(value) or isinstance(value, type))
        if not defined_here and isinstance(origin, str) and (callable(value) or isinstance(value, type)) \
                and getattr(sys.modules.get(origin), key, None) is value:
            reexports.append(f"from {origin} import {key} as {key}")
            continue
        if isinstance(value, type):
            body.append(_class(key, value, module_name, imports))
        elif isinstance(value, typing.TypeVar):
            imports.add("typing")
            body.append(f"{key} = typing.TypeVar({value.__name__!r})\n")
        elif callable(value) and hasattr(value, "__signature__") or inspect.isfunction(value):
            body.append(_function(key, value))
        else:
            body.append(f"{key}: {_value_type(value, module_name, imports)}\n")
    head = [HEADER, "import typing", "from typing import *"]
    head += [f"import {name}" for name in sorted(imports) if name not in ("typing",)]
    return "\n".join(head + sorted(set(reexports))) + "\n\n" + "\n".join(body)


def stage(package: str, built: dict[str, str], into: str) -> None:
    """The package as installed: its Python files and the built modules."""
    root = os.path.join(into, os.path.basename(package.rstrip(os.sep)))
    for folder, _, files in os.walk(package):
        target = os.path.join(root, os.path.relpath(folder, package))
        os.makedirs(target, exist_ok=True)
        for f in files:
            if f.endswith((".py", ".typed")):
                shutil.copy2(os.path.join(folder, f), target)
    for name, path in built.items():
        shutil.copy2(path, os.path.join(into, *name.split(".")[:-1], os.path.basename(path)))


def main(argv: list[str]) -> int:
    package, out, stamp, *pairs = argv
    built = dict(pair.split("=", 1) for pair in pairs)
    os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
    with tempfile.TemporaryDirectory() as scratch:
        stage(package, built, scratch)
        sys.path.insert(0, scratch)
        for name in built:
            try:
                text = stub(name)
            except Exception as e:  # noqa: BLE001 - a missing framework leaves the stub out
                print(f"gen_stubs: no stub for {name}: {type(e).__name__}: {e}", file=sys.stderr)
                continue
            path = os.path.join(out, *name.split(".")) + ".pyi"
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8", errors="surrogateescape") as f:
                f.write(text)
    with open(stamp, "w") as f:
        f.write("")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
