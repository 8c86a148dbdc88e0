"""The user settings every benchmark's run configuration holds: quiet logging, nothing sent anywhere."""

from types import SimpleNamespace


def user_config(device="cpu", verbose=0):
    """User settings on `device` at `verbose`, with the job service and Weights & Biases off."""
    return SimpleNamespace(
        device=device,
        verbose=verbose,
        vorn_logging=False,
        vorn_api_key=None,
        vorn_org_slug=None,
        project_name="bench",
        wandb_api_key=None,
        wandb_entity=None,
    )
