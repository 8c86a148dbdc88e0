"""Run configurations as callers build them: plain namespaces with attribute fields."""

from types import SimpleNamespace

USER_DEFAULTS = dict(
    device="cpu",
    verbose=0,
    vorn_logging=False,
    vorn_api_key=None,
    vorn_org_slug=None,
    project_name="tests",
    wandb_api_key=None,
    wandb_entity=None,
)

VISION_DEFAULTS = dict(
    channel_ix=1,
    alpha_only=False,
    lr=0.05,
    isolation_lr=0.05,
    find_lr_steps=0,
    min_lr=1e-4,
    max_lr=1.0,
    find_lr_windows=4,
    stop_lr_early=False,
    mode="pt",
    use_blur=False,
    input_dim=(8, 8),
    blur_max=0.5,
    blur_min=0.1,
    max_steps=4,
    logit_clamp=False,
    always_update=False,
    objective_weight=1.0,
    log_freq=2,
    use_alpha=False,
    target_classes=[[0], [1]],
    class_list=["zero", "one", "two"],
    target_class_ix=[0, 1],
    project_name="tests",
)


def make_config(user=None, vision=None, **top):
    """A run configuration with test defaults; `user` and `vision` override record fields.

    Top-level keywords set fields of the configuration itself (`class_list`,
    `device`, `max_steps`); `class_list` defaults to the vision record's.
    """
    user_config = SimpleNamespace(**{**USER_DEFAULTS, **(user or {})})
    vision_config = SimpleNamespace(**{**VISION_DEFAULTS, **(vision or {})})
    fields = dict(class_list=vision_config.class_list, device=user_config.device, max_steps=vision_config.max_steps)
    fields.update(top)
    return SimpleNamespace(user_config=user_config, vision_config=vision_config, **fields)
