# SPDX-License-Identifier: Apache-2.0
"""Peakwise: a high-performance PyTorch extension for decoding 2D heatmaps into precise keypoint coordinates."""

import typing

import torch

# The project's version, as pip reports it.
__version__: str

# The absolute path of the library that registers the operator
# torch.ops.peakwise.keypoints_from_heatmaps, which this module calls: for
# torch.ops.load_library in a process that runs a saved model, and for C++ programs.
operator_library: str

# Editors show this docstring, not the module's: it is the module's text, and the tests hold the
# two together.
def keypoints_from_heatmaps(
    heatmaps: torch.Tensor,
    center: torch.Tensor,
    scale: torch.Tensor,
    unbiased: bool = False,
    post_process: str = "default",
    # Any number that int() truncates, as help() shows it; a Python float (11.0, np.float64) is
    # refused at run time with TypeError, which no annotation can say.
    kernel: typing.SupportsInt = 11,
    valid_radius_factor: typing.SupportsFloat = 0.0546875,
    use_udp: bool = False,
    target_type: str = "GaussianHeatmap",
) -> tuple[torch.Tensor, torch.Tensor]:
    """
    Decode heatmaps to keypoints using sub-pixel refinement.

    Args:
        heatmaps (torch.Tensor): A 4D float32 tensor of shape [Batch, Keypoints, Height, Width].
        center (torch.Tensor): A 2D float32 tensor of shape [Batch, 2] containing center coordinates.
        scale (torch.Tensor): A 2D float32 tensor of shape [Batch, 2] containing scale values.
        unbiased (bool, optional): Whether to use unbiased decoding. Defaults to False.
        post_process (str, optional): Post-processing method ("default", "unbiased", "megvii"). Defaults to "default".
        kernel (int, optional): Gaussian blur kernel size. Must be odd. Defaults to 11.
        valid_radius_factor (float, optional): Valid radius factor for UDP. Defaults to 0.0546875.
        use_udp (bool, optional): Whether to use UDP (Unbiased Data Processing). Defaults to False.
        target_type (str, optional): Target type ("GaussianHeatmap", "CombinedTarget"). Defaults to "GaussianHeatmap".

    Returns:
        tuple[torch.Tensor, torch.Tensor]: A tuple containing:
            - preds: A 3D tensor of shape [Batch, Keypoints, 2] with the predicted (x, y) coordinates.
            - maxvals: A 3D tensor of shape [Batch, Keypoints, 1] with the peak confidence scores.
    """
