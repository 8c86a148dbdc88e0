"""Writes the type stub (.pyi) of every extension module from the live module.

IDEs and type checkers cannot look inside extension modules; the native functions
carry their signatures (`__signature__`) and docstrings, so the stubs are read off
the built modules. Most modules need PyTorch or TensorFlow to be imported, which a
build (an isolated one above all) need not have, so the stubs are not written while
building: they are committed next to the Python sources (lumvex/<subpackage>/
<module>.pyi) and installed from there. After a change to a module's functions,
classes or docstrings, write them anew from a development build, where both
frameworks are installed:

    bash scripts/dev stubs                       # build, then write the stubs
    gen_stubs.py [--check] [ROOT]                # with ROOT's development build importable

ROOT is the checkout (the parent of this folder by default); the modules are the
ones its CMakeLists.txt builds. With --check nothing is written: the stubs that
differ from what would be written are listed, and the exit status is 1 if any do.
"""

from __future__ import annotations

import ast
import builtins
import concurrent.futures
import importlib
import inspect
import os
import pathlib
import re
import subprocess
import sys
import types
import typing

HEADER = "# Written by tools/gen_stubs.py from the built module (bash scripts/dev stubs); do not edit.\n"

# The types of the main entry points' parameters and results, written into the stubs where the live function
# has no annotation of its own (its signature stays as the module gives it): by module, then by the function's
# name in the module ("Class.method" for a method), then by parameter ("return": the result).
_TORCH_IMAGES = "numpy.ndarray | torch.Tensor"
_TORCH_TRANSFORM = "Callable[[torch.Tensor], torch.Tensor]"
_KERAS_IMAGES = "numpy.ndarray | tensorflow.Tensor"
_KERAS_TRANSFORM = "Callable[[tensorflow.Tensor], tensorflow.Tensor]"
# What TensorFlow converts of a caller's arrays: a variable is no tf.Tensor, and runs as one.
_KERAS_ARRAYS = "numpy.ndarray | tensorflow.Tensor | tensorflow.Variable"
# A target mask as rows of numbers: the generators convert it as they convert an array, and the Keras saliency
# routine reads it row by row.
_NESTED_MASK = "Sequence[Sequence[float]]"


def _generator_types(
    images: str, transform: str, model: str, optimiser: str, target_mask: str, input_mask: str, alpha_mask: str
) -> dict[str, str]:
    """The generators take the target mask in the forms they convert; the PyTorch one moves the input and alpha
    masks to the run's device as they are given, so there they must be tensors, where the Keras one converts
    them."""
    return {
        "config": "Any",
        "model": model,
        "target_mask": target_mask,
        "input": images,
        "objectives": "Sequence[Callable[..., Any]]",
        "objective_weights": "Sequence[float] | None",
        "transforms": f"Sequence[{transform}]",
        "preprocessing": transform,
        "post_processing": f"Sequence[{transform}]",
        "optim": f"Callable[..., {optimiser}]",
        "alpha_mask": f"{alpha_mask} | None",
        "alpha_slice": "Any",
        "channel_slice": "Any",
        "input_mask": f"{input_mask} | None",
        "type": "str",
        "base_classes": "Sequence[int] | None",
        "base_class_ix": "int | None",
        "logger": "Logger | None",
        "return": "tuple[numpy.ndarray, numpy.ndarray, Logger]",
    }


def _saliency_types(images: str, target_mask: str, substrate_image: str, model: str, result: str) -> dict[str, str]:
    """The saliency routines take the target mask in the forms they read (PyTorch: an array or a tensor), and the
    substrate as a kind's name or an image (PyTorch: a tensor alone)."""
    return {
        "config": "Any",
        "model": model,
        "target_mask": target_mask,
        "input": images,
        "post_processing": "Sequence[Callable[..., Any]] | None",
        "type": "str",
        "base_classes": "Sequence[int] | None",
        "substrate": f"str | {substrate_image}",
        "threshold_mode": "str",
        "interp_mode": "str",
        "max_depth": "int",
        "logger": "Logger | None",
        "return": f"tuple[{result}, {result}, Logger]",
    }


def _transform_list_types(transform: str) -> dict[str, dict[str, str]]:
    """A transform module's level lists and composition: transforms of one image batch of its framework."""
    return {
        "get_transforms": {"return": f"list[{transform}]"},
        "compose": {"transforms": f"Iterable[{transform}] | None", "return": transform},
    }


_LOGGER_RUN = {
    "config": "Any",
    "target_mask": "numpy.ndarray",
    "objectives": "Sequence[Callable[..., Any]]",
    "transforms": "Sequence[Callable[..., Any]]",
    "base_classes": "Sequence[int] | None",
    "base_class_ix": "int | None",
    "type": "str",
}
_STEP = {
    "step": "int",
    "logits": "numpy.ndarray",
    "probs": "numpy.ndarray",
    "losses": "numpy.ndarray | None",
    "lrs": "Sequence[float]",
}

TYPES: dict[str, dict[str, dict[str, str]]] = {
    "lumvex.vision.generation": {
        "generator": _generator_types(
            _TORCH_IMAGES,
            _TORCH_TRANSFORM,
            "torch.nn.Module",
            "torch.optim.Optimizer",
            f"{_TORCH_IMAGES} | {_NESTED_MASK}",
            "torch.Tensor",
            "torch.Tensor",
        ),
    },
    "lumvex.vision.keras_synthesis": {
        "generator": _generator_types(
            _KERAS_IMAGES,
            _KERAS_TRANSFORM,
            "keras.Model",
            "keras.optimizers.Optimizer",
            f"{_KERAS_ARRAYS} | {_NESTED_MASK}",
            _KERAS_ARRAYS,
            _KERAS_IMAGES,
        ),
    },
    "lumvex.vision.saliency": {
        "hierarchical_perturbation": _saliency_types(
            _TORCH_IMAGES, _TORCH_IMAGES, "torch.Tensor", "torch.nn.Module", "torch.Tensor"
        ),
    },
    "lumvex.vision.keras_attribution": {
        "hierarchical_perturbation": _saliency_types(
            _KERAS_IMAGES,
            f"{_KERAS_ARRAYS} | {_NESTED_MASK}",
            f"{_KERAS_ARRAYS} | Sequence[Sequence[Sequence[Sequence[float]]]]",
            "keras.Model",
            "numpy.ndarray",
        ),
    },
    "lumvex.common_utils.run_recorder": {
        "Logger.__init__": {**_LOGGER_RUN, "return": "None"},
        "Logger.update": {**_LOGGER_RUN, "return": "None"},
        "Logger.step_log": {**_STEP, "return_log": "bool", "return": "dict[str, Any] | None"},
        "Logger.verbose_log": {
            **_STEP,
            "transformed_input": "numpy.ndarray",
            "post_proc": "numpy.ndarray",
            "post_proc_alpha_collapsed": "numpy.ndarray",
            "orig_logits": "numpy.ndarray",
            "final": "bool",
            "return": "None",
        },
        # Typed for the run types that have a table (prototype, isolation, sample_isolation), which is what
        # callers read; the (None, None) of the others is in the docstring.
        "Logger.get_table": {"return": "tuple[list[str], numpy.ndarray]"},
        "Logger.finish": {"return": "None"},
    },
    # torch takes no None as a seed, so neither does its set_seed; the Keras one seeds afresh with None.
    "lumvex.common_utils.torch_runtime": {
        "get_device": {"return": 'Literal["cuda", "mps", "cpu"]'},
        "set_seed": {"seed": "int", "return": "None"},
    },
    "lumvex.common_utils.keras_runtime": {
        "get_device": {"return": 'Literal["GPU", "CPU"]'},
        "set_seed": {"seed": "int | None", "return": "None"},
    },
    "lumvex.vision.transforms": _transform_list_types(_TORCH_TRANSFORM),
    "lumvex.vision.keras_augment": _transform_list_types(_KERAS_TRANSFORM),
    "lumvex.vision.torch_zoo": {
        "get_huggingface_timm_model": {
            "model_id": "str",
            "return": "Tuple[List[Callable[..., Any]], torch.nn.Module, List[str]]",
        },
    },
}


def _annotation(a) -> str:
    if a is inspect.Parameter.empty:
        return ""
    if isinstance(a, str):
        return a
    if isinstance(a, typing.ForwardRef):
        return a.__forward_arg__
    return inspect.formatannotation(a)


def _signature(sig: inspect.Signature, types: dict[str, str] | None = None) -> str:
    """The stub's parameter list and result: the live annotations, else those of `types` (see TYPES)."""
    types = types or {}
    unknown = set(types) - {"return"} - set(sig.parameters)
    if unknown:
        raise ValueError(f"TYPES names parameters that the function does not have: {sorted(unknown)}")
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
        ann = _annotation(p.annotation) or types.get(p.name, "")
        if ann:
            text += ": " + ann
        if p.default is not p.empty:
            text += " = ..." if ann else "=..."
        parts.append(text)
    if slash_pending:
        parts.append("/")
    ret = _annotation(sig.return_annotation) or types.get("return", "")
    return "(" + ", ".join(parts) + ")" + (" -> " + ret if ret else "")


def _doc(obj, indent: str) -> str:
    doc = obj.__doc__ if isinstance(getattr(obj, "__doc__", None), str) else None
    if not doc:
        return ""
    doc = inspect.cleandoc(doc).replace("\\", "\\\\").replace('"""', '\\"\\"\\"')
    lines = doc.splitlines()
    body = "\n".join((indent + line) if line else "" for line in lines[1:])
    return indent + '"""' + lines[0] + ("\n" + body + "\n" + indent if len(lines) > 1 else "") + '"""\n'


def _function(name: str, f, indent: str = "", types: dict[str, str] | None = None) -> str:
    try:
        sig = inspect.signature(f)
    except (TypeError, ValueError):
        return f"{indent}def {name}(*args, **kwargs): ...\n"
    doc = _doc(f, indent + "    ")
    head = f"{indent}def {name}{_signature(sig, types)}:"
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
    types = TYPES.get(module_name, {})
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
            members.append(_function(key, value, "    ", types.get(f"{name}.{key}")))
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


def _module_doc(m: types.ModuleType) -> str:
    doc = m.__doc__ if isinstance(m.__doc__, str) else None
    if not doc:
        return ""
    return _doc(m, "") + "\n"


def _names_used(body: str) -> tuple[set[str], set[str], set[str]]:
    """What the stub's code (its docstrings aside) refers to: the names it reads, the names it binds,
    and the dotted paths read from names it does not bind (`torchvision.transforms.Lambda`)."""
    tree = ast.parse(body)
    read, bound, dotted = set(), set(), set()
    for node in ast.walk(tree):
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            bound.add(node.name)
        elif isinstance(node, ast.Name):
            (bound if isinstance(node.ctx, ast.Store) else read).add(node.id)
        elif isinstance(node, ast.Attribute):
            parts = []
            while isinstance(node, ast.Attribute):
                parts.append(node.attr)
                node = node.value
            if isinstance(node, ast.Name):
                dotted.add(".".join([node.id, *reversed(parts)]))
    # Only whole paths: torch.nn.Module, not also torch.nn.
    return read, bound, {p for p in dotted if not any(q.startswith(p + ".") for q in dotted)}


def _module_of(path: str) -> str | None:
    """The longest leading part of a dotted path that names a loaded module."""
    parts = path.split(".")
    for n in range(len(parts), 0, -1):
        if ".".join(parts[:n]) in sys.modules:
            return ".".join(parts[:n])
    return None


def _section(module: str) -> int:
    top = module.partition(".")[0]
    if top in sys.stdlib_module_names:
        return 0
    return 2 if top == "lumvex" else 1


def _member_key(name: str) -> tuple:
    # Constants, then classes, then everything else, as the import sorter orders the names of a from-import.
    kind = 0 if name.isupper() and len(name) > 1 else 1 if name[:1].isupper() else 2
    return kind, name.lower(), name


def _import_block(imports: set[tuple]) -> str:
    """The import statements in the import sorter's order: standard library, third-party, lumvex, each
    section its plain imports first, then its from-imports."""
    sections = []
    for section in range(3):
        plain = sorted(
            (i for i in imports if i[0] == "import" and _section(i[1]) == section),
            key=lambda i: (i[1].lower(), i[1], i[2] or ""),
        )
        # A module's names imported as themselves make one statement; each re-export (`x as x`) its own.
        # Statements of one module follow their first names.
        froms: list[tuple[str, list[str], str | None]] = []
        together: dict[str, list[str]] = {}
        for _, m, n, a in (i for i in imports if i[0] == "from" and _section(i[1]) == section):
            if a is None:
                together.setdefault(m, []).append(n)
            else:
                froms.append((m, [n], a))
        froms += [(m, sorted(names, key=_member_key), None) for m, names in together.items()]
        froms.sort(key=lambda f: (f[0].lower(), f[0], _member_key(f[1][0]), f[2] or ""))
        lines = [f"import {m}" + (f" as {a}" if a else "") for _, m, a in plain]
        lines += [f"from {m} import {', '.join(names)}" + (f" as {a}" if a else "") for m, names, a in froms]
        if lines:
            sections.append("\n".join(lines))
    return "\n\n".join(sections)


def stub(module_name: str) -> str:
    """The stub text of one module, read off the live module.

    The stub imports what its annotations and base classes name, and re-exports (`import x as x`,
    `from m import x as x`) the module's globals that come from elsewhere; a global bound under another
    name (`import numpy as np`) is kept only where the stub's own code uses it, since a stub exports
    no such import.
    """
    m = importlib.import_module(module_name)
    for qualname in TYPES.get(module_name, {}):
        owner, _, name = qualname.rpartition(".")
        if not callable(getattr(getattr(m, owner) if owner else m, name, None)):
            raise ValueError(f"TYPES names {module_name}.{qualname}, which the module does not have")
    imports: set[str] = set()
    reexports: set[tuple] = set()
    aliases: dict[str, str] = {}
    body = []
    for key, value in vars(m).items():
        if key.startswith("_"):
            continue
        if isinstance(value, types.ModuleType):
            parent, _, last = value.__name__.rpartition(".")
            if last != key:
                aliases[key] = value.__name__
            elif parent:
                reexports.add(("from", parent, key, key))
            else:
                reexports.add(("import", key, key))
            continue
        origin = getattr(value, "__module__", None)
        defined_here = origin == module_name and (callable(value) or isinstance(value, type))
        if (
            not defined_here
            and isinstance(origin, str)
            and (callable(value) or isinstance(value, type))
            and getattr(sys.modules.get(origin), key, None) is value
        ):
            reexports.add(("from", origin, key, key))
            continue
        if isinstance(value, type):
            body.append(_class(key, value, module_name, imports))
        elif typing.get_origin(value) is not None:
            # A type alias (RequirementList = List[RequirementSpec]), written as the alias it is: the
            # module's own names without their module, type variables by their names (typing prints ~T).
            text = re.sub(r"~(\w+)", r"\1", _annotation(value).replace(module_name + ".", ""))
            body.append(f"{key} = {text}\n")
        elif isinstance(value, typing.TypeVar):
            imports.add("typing")
            body.append(f"{key} = typing.TypeVar({value.__name__!r})\n")
        elif callable(value) and hasattr(value, "__signature__") or inspect.isfunction(value):
            body.append(_function(key, value, types=TYPES.get(module_name, {}).get(key)))
        else:
            body.append(f"{key}: {_value_type(value, module_name, imports)}\n")
    text = "\n".join(body)
    read, bound, dotted = _names_used(text)
    bound |= {i[-1] for i in reexports} | set(dir(builtins))
    wanted = set(reexports) | {("import", name, None) for name in imports if ("import", name, name) not in reexports}
    for alias, name in aliases.items():
        if alias in read:
            wanted.add(("import", name, alias))
            bound.add(alias)
    for name in sorted(read - bound):
        # The annotations are written as typing prints them (Optional[str], List[int]).
        if name in typing.__all__:
            wanted.add(("from", "typing", name, None))
            bound.add(name)
    # A dotted name in an annotation (torchvision.transforms.transforms.Lambda) needs its module imported.
    for path in sorted(dotted):
        module = None if path.partition(".")[0] in bound else _module_of(path)
        if module is not None and ("import", module, module) not in wanted:
            wanted.add(("import", module, None))
    block = _import_block(wanted)
    return HEADER + _module_doc(m) + "\n" + (block + "\n\n" if block else "") + text


def stub_in_child(module_name: str) -> str:
    """stub() in a fresh interpreter that imports only that module (and what it loads).

    A module that imports every public name of a package binds the package's
    submodules that happen to be loaded already, so a stub read in a process that
    has loaded other modules first could list more of them.
    """
    code = (
        "import sys; sys.path.insert(0, sys.argv[1]); import gen_stubs; "
        "sys.stdout.buffer.write(gen_stubs.stub(sys.argv[2]).encode('utf-8', 'surrogateescape'))"
    )
    lumvex = importlib.import_module("lumvex")
    package_parent = str(pathlib.Path(lumvex.__file__).resolve().parents[1])
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (package_parent, env.get("PYTHONPATH")) if p)
    env.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
    proc = subprocess.run(
        [sys.executable, "-c", code, str(pathlib.Path(__file__).resolve().parent), module_name],
        capture_output=True,
        env=env,
    )
    if proc.returncode != 0:
        raise RuntimeError(
            f"reading the stub of {module_name} failed:\n" + proc.stderr.decode("utf-8", "replace")[-4000:]
        )
    return proc.stdout.decode("utf-8", "surrogateescape")


def modules(root: pathlib.Path) -> list[str]:
    """The extension modules that ROOT/CMakeLists.txt builds, by dotted name, in its order."""
    text = (root / "CMakeLists.txt").read_text(encoding="utf-8")
    return [f"lumvex.{sub}.{name}" for sub, name in re.findall(r"^lumvex_module\((\w+) (\w+)", text, re.M)]


def stub_path(root: pathlib.Path, module_name: str) -> pathlib.Path:
    """Where the committed stub of a module lies: ROOT/lumvex/<subpackage>/<module>.pyi."""
    return root.joinpath(*module_name.split(".")).with_suffix(".pyi")


def main(argv: list[str]) -> int:
    check = "--check" in argv
    args = [a for a in argv if a != "--check"]
    root = pathlib.Path(args[0] if args else pathlib.Path(__file__).resolve().parents[1]).resolve()
    os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
    package = importlib.import_module("lumvex")
    if pathlib.Path(package.__file__).resolve().parent != root / "lumvex":
        print(
            f"gen_stubs: lumvex is imported from {package.__file__}, not from {root}: "
            "run it with the checkout's development build importable (bash scripts/dev stubs)",
            file=sys.stderr,
        )
        return 2
    stale = []
    names = modules(root)
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        texts = list(pool.map(stub_in_child, names))
    for name, text in zip(names, texts, strict=True):
        path = stub_path(root, name)
        current = path.read_text(encoding="utf-8", errors="surrogateescape") if path.exists() else None
        if current == text:
            continue
        stale.append(name)
        if not check:
            with open(path, "w", encoding="utf-8", errors="surrogateescape") as f:
                f.write(text)
    for name in stale:
        print(f"gen_stubs: {'out of date' if check else 'written'}: {stub_path(root, name).relative_to(root)}")
    return 1 if check and stale else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
