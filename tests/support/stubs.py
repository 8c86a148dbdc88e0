"""Checks the committed type stub of an extension module against the live module.

The stubs are committed next to the Python sources (lumvex/<subpackage>/<module>.pyi)
and written by tools/gen_stubs.py; the modules are the ones CMakeLists.txt builds.
"""

from __future__ import annotations

import ast
import difflib
import importlib
import importlib.util
import inspect
import pathlib
import types
import typing

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
REGENERATE = "write the stubs anew with `bash scripts/dev stubs`"


def _generator():
    spec = importlib.util.spec_from_file_location("gen_stubs", ROOT / "tools" / "gen_stubs.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


gen_stubs = _generator()

KIND = {
    "posonlyargs": inspect.Parameter.POSITIONAL_ONLY,
    "args": inspect.Parameter.POSITIONAL_OR_KEYWORD,
    "vararg": inspect.Parameter.VAR_POSITIONAL,
    "kwonlyargs": inspect.Parameter.KEYWORD_ONLY,
    "kwarg": inspect.Parameter.VAR_KEYWORD,
}


def extension_modules() -> list[str]:
    """Every extension module that CMakeLists.txt builds, by dotted name."""
    return gen_stubs.modules(ROOT)


def committed_stub(module_name: str) -> pathlib.Path:
    return gen_stubs.stub_path(ROOT, module_name)


def installed_stub(module_name: str) -> pathlib.Path:
    """The stub beside the module that is imported (the committed one in a development build)."""
    module = importlib.import_module(module_name)
    return pathlib.Path(module.__file__).parent / (module_name.rpartition(".")[2] + ".pyi")


def _annotation_text(a) -> str | None:
    if a is inspect.Parameter.empty:
        return None
    if isinstance(a, str):
        return a
    if isinstance(a, typing.ForwardRef):
        return a.__forward_arg__
    return inspect.formatannotation(a)


def _stub_params(node: ast.FunctionDef) -> list[tuple]:
    a = node.args
    positional = a.posonlyargs + a.args
    first_default = len(positional) - len(a.defaults)
    out = []
    for i, arg in enumerate(positional):
        kind = KIND["posonlyargs"] if i < len(a.posonlyargs) else KIND["args"]
        out.append((arg.arg, kind, i >= first_default, arg.annotation and ast.unparse(arg.annotation)))
    if a.vararg:
        out.append((a.vararg.arg, KIND["vararg"], False, a.vararg.annotation and ast.unparse(a.vararg.annotation)))
    for arg, default in zip(a.kwonlyargs, a.kw_defaults, strict=True):
        out.append((arg.arg, KIND["kwonlyargs"], default is not None, arg.annotation and ast.unparse(arg.annotation)))
    if a.kwarg:
        out.append((a.kwarg.arg, KIND["kwarg"], False, a.kwarg.annotation and ast.unparse(a.kwarg.annotation)))
    return out


def _canonical(annotation: str | None) -> str | None:
    """An annotation's text as the stub's parser prints it back."""
    return annotation and ast.unparse(ast.parse(annotation, mode="eval").body)


def _live_params(f) -> list[tuple]:
    sig = inspect.signature(f)
    return [
        (p.name, p.kind, p.default is not p.empty, _canonical(_annotation_text(p.annotation)))
        for p in sig.parameters.values()
    ]


def _functions(body) -> dict[str, ast.FunctionDef]:
    return {n.name: n for n in body if isinstance(n, ast.FunctionDef)}


def stub_mismatches(module_name: str) -> list[str]:
    """Differences between a module's committed stub and the live module's signatures and docstrings."""
    module = importlib.import_module(module_name)
    stub_path = committed_stub(module_name)
    if not stub_path.exists():
        return [f"{module_name}: no stub at {stub_path}"]
    tree = ast.parse(stub_path.read_text(encoding="utf-8"))
    problems = []
    if (ast.get_docstring(tree) or None) != (inspect.getdoc(module) or None):
        problems.append(f"{module_name}: module docstring differs")

    def compare(name: str, node: ast.FunctionDef, live) -> None:
        # Names, kinds and which have defaults, as the live signature has them; an annotation the live
        # function has is the stub's too, and where it has none the stub may give the type of its own
        # (tools/gen_stubs.py, TYPES).
        stub, known = _stub_params(node), _live_params(live)
        held = [(n, k, d, a if live_a else None) for (n, k, d, a), (_, _, _, live_a) in zip(stub, known, strict=False)]
        if len(stub) != len(known) or held != known:
            problems.append(f"{module_name}.{name}: stub {stub} != live {known}")
        live_return = _annotation_text(inspect.signature(live).return_annotation)
        if live_return is not None and (node.returns and ast.unparse(node.returns)) != _canonical(live_return):
            problems.append(
                f"{module_name}.{name}: stub returns {node.returns and ast.unparse(node.returns)} != live {live_return}"
            )
        doc = inspect.getdoc(live)
        if (ast.get_docstring(node) or None) != (doc or None):
            problems.append(f"{module_name}.{name}: docstring differs")

    stub_functions = _functions(tree.body)
    for name, value in vars(module).items():
        if name.startswith("_") or getattr(value, "__module__", None) != module_name:
            continue
        if isinstance(value, type):
            classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
            if name not in classes:
                problems.append(f"{module_name}.{name}: class missing from the stub")
                continue
            methods = _functions(classes[name].body)
            for key, member in value.__dict__.items():
                if hasattr(member, "__signature__") and key in methods:
                    compare(f"{name}.{key}", methods[key], member)
                elif hasattr(member, "__signature__") and not key.startswith("__"):
                    problems.append(f"{module_name}.{name}.{key}: method missing from the stub")
        elif callable(value) and hasattr(value, "__signature__"):
            if name not in stub_functions:
                problems.append(f"{module_name}.{name}: function missing from the stub")
            else:
                compare(name, stub_functions[name], value)
    for name in stub_functions:
        if not callable(getattr(module, name, None)):
            problems.append(f"{module_name}.{name}: in the stub but not in the module")
    return problems


def check_up_to_date(module_name: str) -> None:
    """The committed stub is what the generator writes of the live module, and it is the one installed."""
    committed = committed_stub(module_name).read_text(encoding="utf-8", errors="surrogateescape")
    written = gen_stubs.stub_in_child(module_name)
    diff = "".join(difflib.unified_diff(committed.splitlines(True), written.splitlines(True), "committed", "live"))
    assert committed == written, f"the stub of {module_name} is out of date: {REGENERATE}\n{diff}"
    assert installed_stub(module_name).read_text(encoding="utf-8", errors="surrogateescape") == committed


def undocumented(module_name: str) -> list[str]:
    """The module itself, and its public functions, classes and methods, that have no docstring."""
    module = importlib.import_module(module_name)
    missing = [] if inspect.getdoc(module) else [module_name]
    for name, value in vars(module).items():
        if name.startswith("_") or getattr(value, "__module__", None) != module_name or not callable(value):
            continue
        if not inspect.getdoc(value):
            missing.append(f"{module_name}.{name}")
        if isinstance(value, type):
            for key, member in value.__dict__.items():
                if key.startswith("_") or not callable(member):
                    continue
                if not inspect.getdoc(member):
                    missing.append(f"{module_name}.{name}.{key}")
    return missing


def stub_annotation(module_name: str, function: str, parameter: str):
    """The type that the committed stub of a module gives a parameter of one of its functions ("return": the
    result), evaluated with the stub's own imports, as a type checker reads it."""
    tree = ast.parse(committed_stub(module_name).read_text(encoding="utf-8"))
    namespace: dict = {}
    imports = [node for node in tree.body if isinstance(node, (ast.Import, ast.ImportFrom))]
    exec(compile(ast.Module(body=imports, type_ignores=[]), str(committed_stub(module_name)), "exec"), namespace)
    (node,) = [n for n in tree.body if isinstance(n, ast.FunctionDef) and n.name == function]
    if parameter == "return":
        annotation = node.returns
    else:
        args = node.args
        (annotation,) = [a.annotation for a in (*args.posonlyargs, *args.args, *args.kwonlyargs) if a.arg == parameter]
    assert annotation is not None, f"the stub of {module_name}.{function} gives {parameter} no type"
    return eval(ast.unparse(annotation), namespace)


def admits(annotation, value) -> bool:
    """Whether `value` is of a type that `annotation` names, as far as the value itself shows it: a union
    by any of its members, None by None, a Literal by its values, a generic by its class (its items are not
    looked at), Any by everything."""
    if annotation is typing.Any:
        return True
    if annotation is None or annotation is type(None):
        return value is None
    origin = typing.get_origin(annotation)
    if origin in (typing.Union, types.UnionType):
        return any(admits(member, value) for member in typing.get_args(annotation))
    if origin is typing.Literal:
        return value in typing.get_args(annotation)
    return isinstance(value, origin or annotation)


def check_typed_as_it_runs(module_name: str, function: str, parameter: str, value, runs: bool, call) -> None:
    """The type that the committed stub gives a parameter admits `value` exactly when the function runs with
    it (`runs`): `call(value)` returns, or else is refused with ValueError or TypeError."""
    assert admits(stub_annotation(module_name, function, parameter), value) is runs
    if runs:
        call(value)
    else:
        with pytest.raises((ValueError, TypeError)):
            call(value)
