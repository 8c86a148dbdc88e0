"""Runs one framework's entry points on configurations that note their reads, for the usage guide's tests of
its configuration reference (tests/test_usage_guide.py and its TensorFlow twin). No framework is imported here:
the caller hands in its framework's entry points and model."""

import os

import numpy as np

from support.configs import make_config
from support.job_server import ExitHooks
from support.usage_guide import FakeWandb, ReadCheck, traced_config

# What differs between the frameworks' runs: the image layout (batches of two 8 x 8 images, three colour
# channels and an alpha channel after them) and the fields a Keras run needs set.
LAYOUTS = {
    "torch": dict(start=(2, 3, 8, 8), rgba=(2, 4, 8, 8), colour=np.s_[:, :3], alpha=np.s_[:, 3:], user={}, vision={}),
    "keras": dict(
        start=(2, 8, 8, 3),
        rgba=(2, 8, 8, 4),
        colour=np.s_[..., :3],
        alpha=np.s_[..., 3:],
        user={"device": "CPU"},
        vision={"channel_ix": 3, "mode": "tf"},
        # The saliency routine reads images channels second, and its images are recorded so (channel_ix 1).
        saliency_vision={"mode": "tf"},
    ),
}


def tracked_runs(
    framework, monkeypatch, job_service, generator, hierarchical_perturbation, add_alpha, net, saliency_net=None
):
    """Runs the generator and the saliency routine of `framework` ("torch" or "keras"), each on a fresh
    `net()` (the saliency routine on `saliency_net()` when given: a model of channels-second images), along every path that reads a field of its own: probe, blur, alpha, isolations, baseline, a
    falling target probability, the remote service, Weights & Biases, the full recording level. Returns the
    ReadCheck of what they read; the caller works in a scratch folder."""
    import lumvex.common_utils.job_reporter as job_reporter
    import lumvex.common_utils.run_recorder as run_recorder

    layout = LAYOUTS[framework]
    monkeypatch.setenv("vorn_api_url_base", job_service.url)
    monkeypatch.setattr(job_reporter, "atexit", ExitHooks())
    monkeypatch.setenv("full_verbosity_key_marker", "FULL")
    # Weights & Biases as a stand-in (the guide's programs run the real one): a run with a key writes
    # its key into the environment, which the fixture gives back afterwards.
    monkeypatch.setattr(run_recorder, "wandb", FakeWandb())
    for name in ("WANDB_API_KEY", "WANDB_SILENT"):
        monkeypatch.setenv(name, os.environ.get(name, ""))
    check = ReadCheck(framework)
    mask = np.eye(3)[[0, 1]]
    start = np.random.default_rng(0).random(layout["start"], dtype=np.float32)
    rgba = np.random.default_rng(1).random(layout["rgba"], dtype=np.float32)
    colour, alpha = layout["colour"], layout["alpha"]
    everywhere = dict(
        verbose=4, vorn_logging=True, vorn_api_key="key-FULL", vorn_org_slug="org", wandb_api_key="offline"
    )
    runs = [
        (dict(), dict(), {}),
        (dict(verbose=2), dict(use_blur=True, find_lr_steps=4, find_lr_windows=2, max_steps=6), {}),
        (dict(verbose=1), dict(logit_clamp=True), dict(type="isolation", base_classes=[0], base_class_ix=0)),
        (dict(verbose=1), dict(), dict(type="sample_isolation", base_class_ix=7)),
        (dict(verbose=1), dict(), dict(type="baseline")),
        (dict(verbose=1), dict(max_steps=3), dict(objective_weights=[-1.0])),
        (
            dict(verbose=1),
            dict(alpha_only=True, use_alpha=True),
            dict(input=rgba, channel_slice=colour, alpha_slice=alpha, transforms=[add_alpha(colour, alpha)]),
        ),
        (everywhere, dict(), {}),
    ]
    for user, vision, call in runs:
        config = traced_config(make_config({**layout["user"], **user}, {**layout["vision"], **vision}))
        call = {"input": start, **call}
        logger = generator(config, net(), mask, call.pop("input"), **call)[2]
        logger.finish()
        check.add("generator", config)
    saliency_vision = layout.get("saliency_vision", layout["vision"])
    image = start[:1] if saliency_net is None else np.transpose(start[:1], (0, 3, 1, 2))
    for user in (dict(verbose=1), everywhere):
        config = traced_config(make_config(user, {**saliency_vision, "use_alpha": True}))
        model = net() if saliency_net is None else saliency_net()
        hierarchical_perturbation(config, model, mask, image, substrate="fade")[2].finish()
        check.add("saliency", config)
    return check
