# SPDX-License-Identifier: Apache-2.0
import numpy as np
import pytest
import torch


@pytest.fixture
def batch():
    """Two samples of three 7 x 6 channels with distinct peaks, and their centers and scales."""
    rng = np.random.default_rng(20240531)
    heatmaps = torch.from_numpy(rng.random((2, 3, 7, 6), dtype=np.float32))
    center = torch.tensor([[100.0, 150.0], [64.5, 31.25]])
    scale = torch.tensor([[1.0, 1.25], [0.5, 0.75]])
    return heatmaps, center, scale
