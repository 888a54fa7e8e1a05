"""Peakwise: a high-performance PyTorch extension for decoding 2D heatmaps into precise keypoint
coordinates."""

import typing

import torch

def keypoints_from_heatmaps(
    heatmaps: torch.Tensor,
    center: torch.Tensor,
    scale: torch.Tensor,
    unbiased: bool = False,
    post_process: str = "default",
    kernel: typing.SupportsInt = 11,
    valid_radius_factor: typing.SupportsFloat = 0.0546875,
    use_udp: bool = False,
    target_type: str = "GaussianHeatmap",
) -> tuple[torch.Tensor, torch.Tensor]:
    """Decode [N, K, H, W] heatmaps into (preds [N, K', 2], maxvals [N, K', 1]); K' is K, or K // 3
    for use_udp with target_type "CombinedTarget"."""
