# SPDX-License-Identifier: Apache-2.0
"""The decoding modes the tests run: the options that select each one, and the properties that
tests pick modes by. Every test file draws its modes from here: MODES holds each mode once, under
its name; SELECTIONS adds the other way to select one, "unbiased" by unbiased=True.

    smooths   the mode smooths with `kernel`, so it reads the kernel and refuses one it cannot use
    mirrored  the smoothing mirrors each plane at its edges (no margin): the UDP modes
    combined  channels come in triples of heat, x-offset and y-offset maps
"""

from dataclasses import dataclass, field
from types import MappingProxyType

# The keyword defaults of keypoints_from_heatmaps, in the order of its signature.
DEFAULTS = MappingProxyType(
    dict(
        unbiased=False,
        post_process="default",
        kernel=11,
        valid_radius_factor=0.0546875,
        use_udp=False,
        target_type="GaussianHeatmap",
    )
)


@dataclass(frozen=True)
class Mode:
    name: str
    # Only the options that select the mode; everything else keeps its default, so that a test
    # calling with these alone also exercises the defaults the mode reads.
    options: MappingProxyType = field(repr=False)
    smooths: bool = False
    mirrored: bool = False
    combined: bool = False
    # How the options select the mode, where they do not name it.
    selected_by: str = ""

    def __str__(self):
        return f"{self.name} by {self.selected_by}" if self.selected_by else self.name

    @property
    def target_type(self):
        """The target type the call decodes with, named or by default."""
        return self.options.get("target_type", DEFAULTS["target_type"])


def _mode(name, options, **properties):
    return Mode(name, MappingProxyType(options), **properties)


MODES = {
    mode.name: mode
    for mode in [
        _mode("default", {}),
        _mode("null", {"post_process": "null"}),
        _mode("megvii", {"post_process": "megvii"}, smooths=True),
        _mode("unbiased", {"post_process": "unbiased"}, smooths=True),
        _mode("dark-udp", {"use_udp": True}, smooths=True, mirrored=True),
        _mode(
            "combined-target",
            {"use_udp": True, "target_type": "CombinedTarget"},
            smooths=True,
            mirrored=True,
            combined=True,
        ),
    ]
}
# unbiased=True rewrites "default" into "unbiased".
SELECTIONS = (*MODES.values(),
              _mode("unbiased", {"unbiased": True}, smooths=True, selected_by="unbiased=True"))


def modes(**properties):
    """The selections whose properties have the given values, in table order:
    modes(smooths=True)."""
    unknown = set(properties) - {"smooths", "mirrored", "combined"}
    if unknown:
        raise TypeError(f"modes() selects by smooths, mirrored and combined, got {sorted(unknown)}")
    return [
        mode
        for mode in SELECTIONS
        if all(getattr(mode, name) == value for name, value in properties.items())
    ]

