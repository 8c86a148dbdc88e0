"""Generation, saliency, transforms, objectives, model loading, label sets and chart specifications."""
