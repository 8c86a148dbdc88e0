"""What both digit jobs show of a run: image grids, the entanglement table and its chart as a picture."""

import io
import json
from pathlib import Path

import numpy as np
from PIL import Image

from lumvex.vision.plot_specs import entanglement_chart_and_matrix


def save_montage(images, path, columns=5, scale=6, gap=2):
    """Grey images in a grid, as one PNG on a white ground.

    Each image holds values in [0, 1] and one channel, first or last ((1, H, W) or (H, W, 1)).
    """
    tiles = [np.squeeze(np.asarray(image)) for image in images]
    height, width = tiles[0].shape
    rows = -(-len(tiles) // columns)
    sheet = Image.new("L", (columns * (width * scale + gap) + gap, rows * (height * scale + gap) + gap), 255)
    for i, tile in enumerate(tiles):
        pixels = (np.clip(tile, 0, 1) * 255).astype(np.uint8)
        picture = Image.fromarray(pixels).resize((width * scale, height * scale), Image.NEAREST)
        sheet.paste(
            picture, (gap + (i % columns) * (width * scale + gap), gap + (i // columns) * (height * scale + gap))
        )
    sheet.save(path)


def print_entanglement(logger, labels):
    """Each prototype's probability of its own class and the other class it is most entangled with."""
    columns, table = logger.get_table()
    col = {name: i for i, name in enumerate(columns)}
    n = len(labels)
    probs = np.array(table[:, col["probs"]], dtype=float).reshape(n, n)
    entanglement = np.array(table[:, col["entanglement"]], dtype=float).reshape(n, n)
    print("\nprototype   p(own class)   most entangled other class")
    for t, label in enumerate(labels):
        others = [k for k in range(n) if k != t]
        k = max(others, key=lambda k: entanglement[t, k])
        print(f"{label:>9}   {probs[t, t]:12.3f}   {labels[k]} ({entanglement[t, k]:+.2f})")


def save_entanglement_chart(rows_path, path, scale=1):
    """The entanglement chart and matrix of a prototype run, drawn from its chart rows as a PNG.

    `rows_path` is the JSON file of chart rows the run recorder writes
    (vorn_files/prototype_prototype_entanglement.json); vl-convert renders the chart module's
    Vega-Lite definition, and the picture is kept with a 256-colour palette, which a chart fits.
    """
    import vl_convert

    rows = json.loads(Path(rows_path).read_text())
    png = vl_convert.vegalite_to_png(entanglement_chart_and_matrix(rows), scale=scale)
    picture = Image.open(io.BytesIO(png)).convert("RGB")
    picture.quantize(256, method=Image.Quantize.MEDIANCUT).save(path, optimize=True)
