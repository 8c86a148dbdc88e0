"""Generation, saliency, transforms, objectives, model loading, label sets and Vega-Lite charts."""
