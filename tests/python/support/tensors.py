# SPDX-License-Identifier: Apache-2.0
"""Calls built from a batch's tensors."""


def replaced(**replacements):
    """Builds the call's (heatmaps, center, scale) from the batch's, each named one replaced by
    what its function makes of it: replaced(center=lambda t: t[:1])."""

    def build(heatmaps, center, scale):
        tensors = {"heatmaps": heatmaps, "center": center, "scale": scale}
        for name, replace in replacements.items():
            tensors[name] = replace(tensors[name])
        return tensors["heatmaps"], tensors["center"], tensors["scale"]

    return build
