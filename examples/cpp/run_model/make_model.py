# SPDX-License-Identifier: Apache-2.0
"""Builds the model that run_model loads and saves it as TorchScript: a small pose network whose
heatmaps go straight into peakwise's decode operator, torch.ops.peakwise.keypoints_from_heatmaps.

    /usr/bin/python3 make_model.py --out <directory>

writes <directory>/scripted.pt, scripted with the mode's name and the kernel as arguments of
forward, <directory>/image.f32, an example image of [2, 3, 64, 48] float32 values, and
<directory>/traced-<mode>.pt for every mode, traced with that mode's options recorded. Importing
peakwise registers the operator; the saved files hold the operator's name, and a program that
loads them needs the operator library (peakwise::ops), not Python.

The network's weights and its inputs are multiples of small powers of two, so that every sum it
forms is exact in float32: its heatmaps have one answer whichever order torch's kernels add in,
here and in a C++ process, and the decoded keypoints can be compared bit for bit.
"""

import argparse
from pathlib import Path
from typing import Dict, Final, Tuple

import torch  # first: peakwise uses the libraries and tensor types of this torch

import peakwise  # noqa: F401  (registers torch.ops.peakwise)

VALID_RADIUS_FACTOR = 0.0546875
CHANNELS = 6  # six keypoints, or two keypoints of a combined target
# Each mode's options of the operator: post_process, use_udp, target_type.
MODES = {
    "default": ("default", False, "GaussianHeatmap"),
    "null": ("null", False, "GaussianHeatmap"),
    "megvii": ("megvii", False, "GaussianHeatmap"),
    "unbiased": ("unbiased", False, "GaussianHeatmap"),
    "dark-udp": ("default", True, "GaussianHeatmap"),
    "combined-target": ("default", True, "CombinedTarget"),
}


class PoseNetwork(torch.nn.Module):
    """[N, 3, H, W] images to [N, CHANNELS, H, W] heatmaps: a 1 x 1 convolution mixes the colour
    planes into one plane per channel, and a 5 x 5 binomial filter per channel spreads every
    bright pixel into a blob."""

    def __init__(self):
        super().__init__()
        self.mix = torch.nn.Conv2d(3, CHANNELS, 1, bias=False)
        self.spread = torch.nn.Conv2d(CHANNELS, CHANNELS, 5, padding=2, groups=CHANNELS, bias=False)
        mix = torch.tensor([[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0],
                            [0.5, 0.5, 0.0], [0.0, 0.5, 0.5], [0.25, -0.5, 1.0]])
        binomial = torch.tensor([1.0, 4.0, 6.0, 4.0, 1.0]) / 16
        with torch.no_grad():
            self.mix.weight.copy_(mix[:, :, None, None])
            self.spread.weight.copy_(torch.outer(binomial, binomial).expand(CHANNELS, 1, 5, 5))

    def forward(self, image):
        return torch.relu(self.spread(self.mix(image)))


class ScriptedPose(torch.nn.Module):
    """The network and the decode, the mode named by the caller of forward."""

    modes: Dict[str, Tuple[str, bool, str]]
    valid_radius_factor: Final[float]

    def __init__(self, network):
        super().__init__()
        self.network = network
        self.modes = MODES
        self.valid_radius_factor = VALID_RADIUS_FACTOR

    def forward(self, image: torch.Tensor, center: torch.Tensor, scale: torch.Tensor,
                mode: str = "default", kernel_size: int = 11):
        post_process, use_udp, target_type = self.modes[mode]
        return torch.ops.peakwise.keypoints_from_heatmaps(
            self.network(image), center, scale, False, post_process, kernel_size,
            self.valid_radius_factor, use_udp, target_type)


class TracedPose(torch.nn.Module):
    """The network and the decode in one mode, with kernel 11, for tracing."""

    def __init__(self, network, mode):
        super().__init__()
        self.network = network
        self.post_process, self.use_udp, self.target_type = MODES[mode]

    def forward(self, image, center, scale):
        return torch.ops.peakwise.keypoints_from_heatmaps(
            self.network(image), center, scale, False, self.post_process, 11,
            VALID_RADIUS_FACTOR, self.use_udp, self.target_type)


def example_image(samples=2, height=64, width=48, seed=0):
    """A dark image with a few bright pixels of 1/16 steps in every colour plane."""
    generator = torch.Generator().manual_seed(seed)
    levels = torch.randint(0, 16, (samples, 3, height, width), generator=generator)
    bright = torch.rand(samples, 3, height, width, generator=generator) < 0.01
    return torch.where(bright, levels / 16, torch.zeros(())).float()


def save_models(directory):
    directory.mkdir(parents=True, exist_ok=True)
    network = PoseNetwork().eval()
    image = example_image()
    center = torch.tensor([[320.0, 240.0]]).expand(len(image), 2)
    scale = torch.tensor([[0.96, 1.28]]).expand(len(image), 2)
    image.numpy().tofile(directory / "image.f32")
    torch.jit.script(ScriptedPose(network)).save(str(directory / "scripted.pt"))
    for mode in MODES:
        traced = torch.jit.trace(TracedPose(network, mode), (image, center, scale))
        traced.save(str(directory / f"traced-{mode}.pt"))


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", type=Path, required=True, help="directory for the .pt files")
    save_models(parser.parse_args().out)
