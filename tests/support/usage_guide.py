"""The usage guide (docs/usage.md) as its tests read and run it. No framework is imported here.

Programs. Every fenced Python block of the guide follows a marker comment that says how it is run:

    <!-- test: file run_config.py -->   a module the programs import, written beside each of them
    <!-- test: torch prototype -->      a program of the PyTorch test process, named "prototype"
    <!-- test: keras saliency -->       a program of the TensorFlow test process

`run_program` runs one as a script in a fresh interpreter whose working directory is a fresh folder,
as a reader would after saving it next to the guide's modules: Weights & Biases offline, the remote
job service at the address given, one compute thread per framework (the guide's models are tiny, and
the suite runs in parallel), and none of the reader's own keys or settings.

Configuration reference. `reference()` reads the guide's tables of the records `config`,
`config.user_config` and `config.vision_config`: every field with the entry points that the guide
says read it. `TracedRecord` makes records that note every field read from them, so that a test can
run an entry point and compare what it read with what the guide says.
"""

import os
import re
import subprocess
import sys
from dataclasses import dataclass, field
from pathlib import Path
from types import SimpleNamespace

GUIDE = Path(__file__).resolve().parents[2] / "docs" / "usage.md"

_MARKER = re.compile(r"<!--\s*test:\s*(\S+)\s+(\S+)\s*-->")
_FENCE = re.compile(r"^```(\S*)")

# Settings of the reader's environment that would change what a program does.
_READER_SETTINGS = (
    "WANDB_API_KEY",
    "VORN_API_KEY",
    "TQDM_DISABLE",
    "full_verbosity_key_marker",
    "FULL_VERBOSITY_KEY_MARKER",
    "log_level",
    "LOG_LEVEL",
    "vorn_api_url_base",
    "VORN_API_URL_BASE",
    "WANDB_DIR",
)

# Lines of a tqdm progress bar: "... | 12/100 [00:01<00:09, ...]".
PROGRESS_BAR = re.compile(r"\|\s*\d+/\d+ \[")


@dataclass
class Block:
    """One fenced Python block: its marker's kind ("file", "torch", "keras"; None without a marker),
    its name (a file name for "file") and its code; `line` is the fence's line in the guide."""

    kind: str | None
    name: str | None
    code: str
    line: int


def blocks(text: str | None = None) -> list[Block]:
    """Every fenced Python block of the guide, in order."""
    lines = (GUIDE.read_text(encoding="utf-8") if text is None else text).splitlines()
    found, i = [], 0
    while i < len(lines):
        fence = _FENCE.match(lines[i])
        if not fence:
            i += 1
            continue
        start, language = i, fence.group(1)
        i += 1
        while i < len(lines) and not lines[i].startswith("```"):
            i += 1
        if i == len(lines):
            raise AssertionError(f"{GUIDE.name}:{start + 1}: a code block is not closed")
        if language == "python":
            above = next((line for line in reversed(lines[:start]) if line.strip()), "")
            marker = _MARKER.search(above)
            kind, name = marker.groups() if marker else (None, None)
            found.append(Block(kind, name, "\n".join(lines[start + 1 : i]) + "\n", start + 1))
        i += 1
    return found


def programs(kind: str) -> dict[str, Block]:
    """The programs of one framework ("torch" or "keras"), by name."""
    return {b.name: b for b in blocks() if b.kind == kind}


def run_program(
    block: Block, folder: Path, job_service_url: str, extra_env: dict | None = None, timeout: float = 900
) -> subprocess.CompletedProcess:
    """Runs `block` as `<name>.py` in `folder`, beside the guide's modules; fails with its output unless
    it exits with status 0."""
    for module in (b for b in blocks() if b.kind == "file"):
        (folder / module.name).write_text(module.code, encoding="utf-8")
    script = folder / f"{block.name}.py"
    script.write_text(block.code, encoding="utf-8")
    env = {k: v for k, v in os.environ.items() if k not in _READER_SETTINGS}
    env.update(WANDB_MODE="offline", WANDB_SILENT="true", TF_CPP_MIN_LOG_LEVEL="2", vorn_api_url_base=job_service_url)
    for name in ("OMP_NUM_THREADS", "MKL_NUM_THREADS", "TF_NUM_INTRAOP_THREADS", "TF_NUM_INTEROP_THREADS"):
        env.setdefault(name, "1")
    env.update(extra_env or {})
    result = subprocess.run(
        [sys.executable, str(script)], cwd=folder, env=env, capture_output=True, text=True, timeout=timeout
    )
    if result.returncode != 0:
        raise AssertionError(
            f"the guide's program {block.kind} {block.name} (docs/usage.md:{block.line}) failed "
            f"with status {result.returncode}\n--- stdout\n{result.stdout}\n--- stderr\n"
            f"{result.stderr[-6000:]}"
        )
    return result


def output_lines(result: subprocess.CompletedProcess) -> list[str]:
    return [line.strip() for line in result.stdout.splitlines() if line.strip()]


def file_names(folder: Path) -> set[str]:
    """The names of the files in `folder` (none when it does not exist)."""
    return {p.name for p in folder.iterdir()} if folder.is_dir() else set()


# --- what the programs leave behind ---

STEPS = (1, 25, 50, 75, 100)  # the steps a run of the guide's max_steps 100 and log_freq 25 writes images of
LEVELS = (33, 66, 100)  # a 32-pixel image has 3 levels, written as shares of config.max_steps 100


def images(prefix, steps, labels, suffixes=("",)):
    """The names of the image files of a run of type `prefix`: every step, target label and suffix."""
    return {
        f"{prefix}_{s}_{ix}_{label}{suffix}.png"
        for s in steps
        for ix, label in enumerate(labels)
        for suffix in suffixes
    }


def recorded_nowhere_else(folder, server):
    """A files-only run: no Weights & Biases run, and nothing sent to the remote service."""
    assert not (folder / "wandb").exists()
    assert server.requests() == []


def check_recorded_everywhere(folder, result, server, labels, steps):
    """A run recorded into files, an offline Weights & Biases run and one remote job: the job opened with
    the run configuration and the guide's access key, its report address in the info lines, every step
    from 1 to `steps` sent, the image files uploaded, and the job closed."""
    from support.job_server import BATCH, END, START, UPLOAD

    assert images("prototype", STEPS, labels) <= file_names(folder / "vorn_files")
    assert list((folder / "wandb").glob("offline-run-*/run-*.wandb"))
    start = server.bodies(START)
    assert len(start) == 1 and start[0]["config"]["type"] == "prototype"
    assert start[0]["config"]["target class labels"] == labels
    assert server.requests(path=START)[0].headers["x-api-key"] == "my-access-key"
    assert f"View the report at: {server.url}/report/job-1" in result.stderr
    uploads = server.uploads()
    assert len(server.requests(path=UPLOAD)) == len(uploads) >= len(labels) * len(STEPS)
    assert all(data.startswith(b"\x89PNG") for data in uploads.values())
    assert set(range(1, steps + 1)) <= set(server.accepted_steps())
    assert all(r.status == 200 for r in server.requests(path=BATCH))
    assert len(server.requests(path=END)) == 1


class FakeWandb:
    """Stands in for Weights & Biases in the test process: takes every call and keeps nothing."""

    def __getattr__(self, name):
        return lambda *args, **kwargs: None


# --- the configuration reference ---

RECORDS = ("config", "config.user_config", "config.vision_config")
_HEADING = re.compile(r"^###\s+`([^`]+)`\s*$")
_FIELD = re.compile(r"^`(\w+)`$")


def reference(text: str | None = None) -> dict[str, dict[str, list[str]]]:
    """The guide's configuration tables: record -> field -> the readers of its "read by" cell."""
    lines = (GUIDE.read_text(encoding="utf-8") if text is None else text).splitlines()
    tables: dict[str, dict[str, list[str]]] = {}
    record = None
    for line in lines:
        if line.startswith("#"):
            heading = _HEADING.match(line)
            record = heading.group(1) if heading and heading.group(1) in RECORDS else None
            continue
        if record is None or not line.startswith("|"):
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        name = _FIELD.match(cells[0])
        if name:
            tables.setdefault(record, {})[name.group(1)] = [r.strip() for r in cells[-1].split(",")]
    return tables


# Entry points as the "read by" cells name them, each with the framework it belongs to.
_READERS = {
    "all": {
        ("generator", "torch"),
        ("generator", "keras"),
        ("saliency", "torch"),
        ("saliency", "keras"),
        ("Logger", "torch"),
        ("Logger", "keras"),
    },
    "generators": {("generator", "torch"), ("generator", "keras")},
    "generator (PyTorch)": {("generator", "torch")},
    "generator (Keras)": {("generator", "keras")},
    "saliency": {("saliency", "torch"), ("saliency", "keras")},
    "saliency (PyTorch)": {("saliency", "torch")},
    "saliency (Keras)": {("saliency", "keras")},
    "Logger": {("Logger", "torch"), ("Logger", "keras")},
}


def documented_readers(framework: str) -> dict[str, dict[str, set[str]]]:
    """record -> field -> the entry points ("generator", "saliency", "Logger") of `framework` that the
    guide says read it. A reader the vocabulary does not know fails."""
    out: dict[str, dict[str, set[str]]] = {}
    for record, fields in reference().items():
        for name, readers in fields.items():
            entries: set[str] = set()
            for reader in readers:
                assert reader in _READERS, f"{record}.{name}: unknown reader {reader!r} (known: {sorted(_READERS)})"
                entries |= {entry for entry, fw in _READERS[reader] if fw == framework}
            out.setdefault(record, {})[name] = entries
    return out


_reads: dict[int, set[str]] = {}


class TracedRecord(SimpleNamespace):
    """A record that notes the name of every field read from it (`reads(record)`).

    The notes live outside the record, so that `vars()` and `copy.copy` of it (which the run recorder
    makes of the vision record) hold its fields alone."""

    def __getattribute__(self, name):
        if not name.startswith("_"):
            _reads.setdefault(id(self), set()).add(name)
        return object.__getattribute__(self, name)


def reads(record: TracedRecord) -> set[str]:
    return set(_reads.get(id(record), set()))


def traced_config(config) -> SimpleNamespace:
    """A copy of `config` (three records) whose records note their reads; `traced_reads` reads the notes."""
    user = TracedRecord(**vars(config.user_config))
    vision = TracedRecord(**vars(config.vision_config))
    top = {k: v for k, v in vars(config).items() if k not in ("user_config", "vision_config")}
    traced = TracedRecord(user_config=user, vision_config=vision, **top)
    for record in (traced, user, vision):
        _reads.pop(id(record), None)
    return traced


def traced_reads(traced) -> dict[str, set[str]]:
    """record -> fields read so far from a configuration made by `traced_config`."""
    user = object.__getattribute__(traced, "user_config")
    vision = object.__getattribute__(traced, "vision_config")
    return {"config": reads(traced), "config.user_config": reads(user), "config.vision_config": reads(vision)}


@dataclass
class ReadCheck:
    """Collects, per entry point, the fields its runs read, and compares them with the guide."""

    framework: str
    seen: dict[str, dict[str, set[str]]] = field(default_factory=dict)

    def add(self, entry: str, traced) -> None:
        for record, names in traced_reads(traced).items():
            self.seen.setdefault(entry, {}).setdefault(record, set()).update(names)

    def undocumented(self) -> list[str]:
        """Fields an entry point read that the guide does not list for it (or for the Logger it makes)."""
        documented = documented_readers(self.framework)
        missing = []
        for entry, records in self.seen.items():
            for record, names in records.items():
                for name in sorted(names):
                    readers = documented.get(record, {}).get(name, set())
                    if entry not in readers and "Logger" not in readers:
                        missing.append(f"{entry} read {record}.{name}")
        return missing

    def unread(self) -> list[str]:
        """Readers the guide names for a field that none of the runs of that entry point read."""
        stale = []
        for record, fields in documented_readers(self.framework).items():
            for name, readers in fields.items():
                for entry in sorted(readers):
                    # Every generator and saliency call makes a Logger: its reads show in theirs.
                    runs = list(self.seen) if entry == "Logger" else [entry]
                    if not any(name in self.seen.get(run, {}).get(record, set()) for run in runs):
                        stale.append(f"no {entry} run read {record}.{name}")
        return stale
