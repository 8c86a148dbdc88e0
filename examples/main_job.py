"""The main job: imports every built module of lumvex and shows what it offers."""
import importlib
import pkgutil

import lumvex

for sub in ("common_utils", "vision"):
    package = importlib.import_module(f"lumvex.{sub}")
    for info in pkgutil.iter_modules(package.__path__):
        module = importlib.import_module(f"lumvex.{sub}.{info.name}")
        names = sorted(n for n in vars(module) if not n.startswith("_"))
        print(f"lumvex.{sub}.{info.name}: {', '.join(names)}")
print("lumvex", lumvex.__version__)
