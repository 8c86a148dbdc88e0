"""Turns the ImageNet class list (one description per line) into a C++ array."""

import json
import sys

src, dst = sys.argv[1], sys.argv[2]
with open(src, encoding="ascii") as f:
    lines = [line.rstrip("\n") for line in f if line.strip()]
if len(lines) != 1000:
    raise SystemExit(f"{src}: expected 1000 classes, found {len(lines)}")
with open(dst, "w", encoding="ascii") as out:
    out.write("// Generated from data/imagenet_classes.txt; do not edit.\n")
    out.write("static const char *const kImagenetClasses[1000] = {\n")
    for line in lines:
        out.write("    " + json.dumps(line) + ",\n")
    out.write("};\n")
