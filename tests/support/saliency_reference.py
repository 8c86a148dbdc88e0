"""A plain-torch implementation of hierarchical-perturbation saliency, one window at a time.

Each window is scored and credited through a full-size upsampled mask and evaluated by its own
model call: the algorithm as written, with nothing batched or computed on host arrays. The
saliency tests check the routine against it, and the saliency benchmark times it.
"""

import numpy as np
import torch
import torch.nn.functional as F
from torchvision.transforms.functional import gaussian_blur

from support.saliency_windows import all_windows, blur_window, grid, window_cells


def reference(
    config,
    model,
    target_mask,
    image,
    substrate="noise",
    threshold_mode="mid-range",
    interp_mode="bilinear",
    max_depth=-1,
):
    """Returns the logged levels [(step, n_saliency, input_c, logits, final)] and the result pair."""

    def each(x):
        return torch.stack([(i - i.min()) / (i.max() - i.min() + 1e-8) for i in x])

    device = config.device
    image = torch.as_tensor(image, dtype=torch.float32).to(device)
    model.to(device)
    model.eval()
    class_ix = [np.nonzero(np.asarray(t) == 1)[0].tolist() for t in target_mask]
    logged = []
    with torch.no_grad():
        _, channels, height, width = image.shape
        num_cells, max_depth = grid(height, width, max_depth)
        output = model(image)[:, class_ix]
        classes = len(class_ix)
        sal_all = torch.zeros((classes, 1, height, width), device=device)
        depth_sal = torch.zeros((max_depth + 1, classes, 1, height, width), device=device)
        k_size = blur_window(image.shape)
        if isinstance(substrate, str) and substrate == "blur":
            substrate = gaussian_blur(image.clone(), [k_size, k_size]).to(device)
        elif isinstance(substrate, str) and substrate == "noise":
            substrate = torch.rand_like(image).to(device)
        elif isinstance(substrate, str) and substrate == "fade":
            substrate = torch.zeros_like(image).to(device)
        depth = 0
        level = None
        while depth < max_depth:
            masks_list, class_masks, subs_list = [], [], []
            num_cells *= 2
            depth += 1
            if threshold_mode == "mean":
                threshold = torch.mean(sal_all, dim=(2, 3))
            else:
                low, high = torch.amin(sal_all, dim=(2, 3)), torch.amax(sal_all, dim=(2, 3))
                threshold = low + (high - low) / 2
                if threshold_mode == "var":
                    threshold = -torch.var(threshold)
            cw, ch = width // num_cells, height // num_cells
            for x, y in all_windows(num_cells):
                x1, y1, x2, y2 = window_cells(x, y, num_cells)
                mask = torch.zeros((classes, 1, num_cells, num_cells), device=device)
                mask[:, :, y1:y2, x1:x2] = 1.0
                local = F.interpolate(mask, (height, width), mode=interp_mode, align_corners=True) * sal_all
                if threshold_mode == "var":
                    score = -torch.var(torch.amax(local, dim=(2, 3)))
                else:
                    score = torch.amax(torch.relu(local), dim=(2, 3))
                class_mask = (score.flatten() >= threshold.flatten()).int()
                if class_mask.sum() >= 1:
                    class_masks.append(class_mask)
                    masks_list.append(abs(mask - 1))
                    subs = image.clone()
                    rows, cols = slice(y1 * ch, y2 * ch), slice(x1 * cw, x2 * cw)
                    subs[:, :, rows, cols] = substrate[:, :, rows, cols]
                    subs_list.append(subs)
            if not masks_list:
                break
            while masks_list:
                subs_in, class_mask, masks = subs_list.pop(), class_masks.pop(), masks_list.pop()
                masks = F.interpolate(masks, (height, width), mode=interp_mode, align_corners=True)
                drop = torch.relu(output - model(subs_in)[:, class_ix])
                credit = drop.reshape(classes, 1, 1, 1) * torch.abs(masks - 1) * class_mask.reshape(-1, 1, 1, 1)
                sal_all += credit
                depth_sal[depth : depth + 1] += credit
            n_sal = each(torch.prod(depth_sal.clone() + 1, dim=0))
            n_input = each(image).repeat(classes, 1, 1, 1)
            input_c = n_input * n_sal + substrate * (1 - n_sal)
            logits = model(input_c)
            step = int(depth / max_depth * config.max_steps)
            level = (step, n_sal, input_c, logits)
            if depth != max_depth:
                logged.append(level + (False,))
        if level is None:
            n_sal = torch.zeros((classes, 1, height, width))
            input_c = each(image).repeat(classes, 1, 1, 1) * n_sal + substrate * (1 - n_sal)
            level = (0, n_sal, input_c, model(input_c))
        logged.append(level + (True,))
    return logged, (level[2], level[3])
