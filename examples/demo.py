# SPDX-License-Identifier: Apache-2.0
"""Decodes a synthetic batch of pose heatmaps with every mode of peakwise.

Two people stand in crops of a 640 x 480 image, each drawn as 17 Gaussian blobs (sigma 2) at
sub-pixel positions on 64 x 48 heatmaps, with a little noise. Every mode decodes the batch that
suits it: "default", "null", "megvii" and "unbiased" read heatmaps laid out so that heatmap x = 0
and x = W are the crop's edges, "dark-udp" and "combined-target" heatmaps whose pixel centres 0 and
W - 1 are the edges, and "combined-target" has two offset maps beside every heat channel. The
script prints, per mode, every keypoint against its true image position, then the mean error of
each mode, and writes a picture of the heatmaps with the true and the decoded keypoints over them.
"""

import argparse
import math
from pathlib import Path
from typing import NamedTuple

import cv2
import numpy as np
import torch  # loads the libraries peakwise links against

import peakwise

KEYPOINT_NAMES = (
    "nose", "left_eye", "right_eye", "left_ear", "right_ear",
    "left_shoulder", "right_shoulder", "left_elbow", "right_elbow", "left_wrist", "right_wrist",
    "left_hip", "right_hip", "left_knee", "right_knee", "left_ankle", "right_ankle",
)
LIMBS = (
    (0, 1), (0, 2), (1, 3), (2, 4), (5, 6), (5, 7), (7, 9), (6, 8), (8, 10),
    (5, 11), (6, 12), (11, 12), (11, 13), (13, 15), (12, 14), (14, 16),
)

HEATMAP_WIDTH, HEATMAP_HEIGHT = 48, 64
SIGMA = 2.0
NOISE = 0.01
# A scale of 1 stands for 200 image pixels; a 192 x 256 crop is (0.96, 1.28).
PIXELS_PER_SCALE = 200.0
VALID_RADIUS_FACTOR = 0.0546875
VALID_RADIUS = HEATMAP_HEIGHT * VALID_RADIUS_FACTOR

# Joint positions as fractions of the crop's width and height (the person faces the camera, so
# the left joints lie on the right). The second person waves with the right arm and steps out.
STANDING = np.array([
    (0.500, 0.140), (0.531, 0.118), (0.468, 0.121), (0.571, 0.133), (0.427, 0.131),
    (0.633, 0.252), (0.366, 0.248), (0.702, 0.391), (0.297, 0.388), (0.741, 0.523),
    (0.268, 0.507), (0.584, 0.532), (0.418, 0.529), (0.603, 0.712), (0.409, 0.709),
    (0.612, 0.883), (0.398, 0.879),
])
WAVING = STANDING.copy()
WAVING[[8, 10, 14, 16]] = [(0.262, 0.213), (0.238, 0.079), (0.352, 0.698), (0.301, 0.861)]

# (pose, crop center in image pixels, crop width in image pixels); every crop is 3 wide, 4 high.
PEOPLE = (
    (STANDING, (212.6, 251.3), 192.0),
    (WAVING, (448.2, 236.9), 240.0),
)


class Mode(NamedTuple):
    label: str
    layout: str  # which heatmap batch it decodes: "plain", "udp" or "combined"
    options: dict
    summary: str


class Decoded(NamedTuple):
    mode: Mode
    preds: np.ndarray  # [N, K, 2] image coordinates
    scores: np.ndarray  # [N, K]
    errors: np.ndarray  # [N, K] distance to the true position, in image pixels


MODES = tuple(Mode(*fields) for fields in (
    ("default", "plain", {}, "quarter-pixel shift toward the higher neighbour"),
    ("null", "plain", {"post_process": "null"}, "integer peak, no refinement"),
    ("megvii", "plain", {"post_process": "megvii"},
     "smoothed, quarter-pixel shift plus half a pixel (on these heatmaps a bias of half a "
     "heatmap pixel), score = peak / 255 + 0.5"),
    ("unbiased", "plain", {"post_process": "unbiased"},
     "smoothed, one Newton step on the log heatmap"),
    ("dark-udp", "udp", {"use_udp": True, "target_type": "GaussianHeatmap"},
     "unbiased data processing, Newton step on the smoothed log heatmap"),
    # The offset maps are smoothed with the kernel itself: the default of 11 reaches well past
    # their valid radius of 3.5 heatmap pixels and shrinks every offset, 5 keeps them.
    ("combined-target", "combined",
     {"use_udp": True, "target_type": "CombinedTarget", "kernel": 5,
      "valid_radius_factor": VALID_RADIUS_FACTOR},
     "unbiased data processing, peak of the smoothed heat channel moved by the offset maps"),
))

ZOOM = 5
# Brightest heatmap value shown, dim enough for the markers to stand out on a peak.
HEATMAP_BRIGHTEST = 140
GAP = 8
TITLE_HEIGHT = 22
TRUE_COLOUR = (90, 255, 90)
DECODED_COLOUR = (70, 70, 255)
LIMB_COLOUR = (200, 160, 60)
TEXT_COLOUR = (235, 235, 235)


def crop_origin(center, scale):
    return np.asarray(center) - np.asarray(scale) * PIXELS_PER_SCALE / 2


def heatmap_extent(layout):
    """Heatmap coordinates of the crop's right and bottom edges in a layout."""
    if layout == "plain":
        return np.array([HEATMAP_WIDTH, HEATMAP_HEIGHT], dtype=np.float64)
    return np.array([HEATMAP_WIDTH - 1, HEATMAP_HEIGHT - 1], dtype=np.float64)


def image_to_heatmap(points, center, scale, layout):
    fractions = (points - crop_origin(center, scale)) / (np.asarray(scale) * PIXELS_PER_SCALE)
    return fractions * heatmap_extent(layout)


def displacements(points):
    """Pixel minus point, along x and along y: two [len(points), H, W] arrays."""
    ys, xs = np.mgrid[0:HEATMAP_HEIGHT, 0:HEATMAP_WIDTH]
    return xs[None] - points[:, 0, None, None], ys[None] - points[:, 1, None, None]


def gaussian_planes(points):
    """One blob per point: [len(points), H, W], peak 1 at the point."""
    dx, dy = displacements(points)
    return np.exp(-(dx * dx + dy * dy) / (2 * SIGMA * SIGMA))


def combined_target_planes(points):
    """Heat channel, then x and y offset maps per point: (true - pixel) / valid radius inside the
    valid radius, 0 outside."""
    heat = gaussian_planes(points)
    dx, dy = displacements(points)
    inside = dx * dx + dy * dy <= VALID_RADIUS * VALID_RADIUS
    offset_x = np.where(inside, -dx / VALID_RADIUS, 0.0)
    offset_y = np.where(inside, -dy / VALID_RADIUS, 0.0)
    return np.stack([heat, offset_x, offset_y], axis=1).reshape(-1, HEATMAP_HEIGHT, HEATMAP_WIDTH)


def build_batch(rng):
    """True image positions [N, 17, 2], centers and scales [N, 2], and one heatmap batch per
    layout."""
    truth, centers, scales = [], [], []
    planes = {"plain": [], "udp": [], "combined": []}
    for pose, center, crop_width in PEOPLE:
        scale = np.array([crop_width, crop_width * 4 / 3]) / PIXELS_PER_SCALE
        # A little jitter keeps every joint off the pixel grid of both layouts.
        fractions = pose + rng.uniform(-0.004, 0.004, pose.shape)
        image_points = crop_origin(center, scale) + fractions * scale * PIXELS_PER_SCALE
        truth.append(image_points)
        centers.append(center)
        scales.append(scale)
        planes["plain"].append(gaussian_planes(fractions * heatmap_extent("plain")))
        planes["udp"].append(gaussian_planes(fractions * heatmap_extent("udp")))
        planes["combined"].append(combined_target_planes(fractions * heatmap_extent("udp")))
    heatmaps = {}
    for layout, per_person in planes.items():
        stacked = np.stack(per_person)
        stacked = stacked + rng.normal(0.0, NOISE, stacked.shape)
        heatmaps[layout] = torch.from_numpy(stacked.astype(np.float32))
    return (np.array(truth), torch.tensor(np.array(centers), dtype=torch.float32),
            torch.tensor(np.array(scales), dtype=torch.float32), heatmaps)


def decode_all(truth, heatmaps, centers, scales):
    results = []
    for mode in MODES:
        preds, maxvals = peakwise.keypoints_from_heatmaps(
            heatmaps[mode.layout], centers, scales, **mode.options)
        preds = preds.numpy()
        errors = np.linalg.norm(preds - truth, axis=-1)
        results.append(Decoded(mode, preds, maxvals[..., 0].numpy(), errors))
    return results


def describe_call(options):
    return ", ".join(f"{name}={value!r}" for name, value in options.items()) or "defaults"


def print_tables(truth, results):
    for result in results:
        mode = result.mode
        print(f"\n== {mode.label} ({describe_call(mode.options)})\n   {mode.summary}")
        print(f"{'person':>6}  {'keypoint':<15}{'true x':>9}{'true y':>9}"
              f"{'decoded x':>11}{'decoded y':>11}{'error':>8}{'score':>8}")
        for person in range(truth.shape[0]):
            for k, name in enumerate(KEYPOINT_NAMES):
                (tx, ty), (dx, dy) = truth[person, k], result.preds[person, k]
                print(f"{person + 1:>6}  {name:<15}{tx:9.2f}{ty:9.2f}{dx:11.2f}{dy:11.2f}"
                      f"{result.errors[person, k]:8.2f}{result.scores[person, k]:8.3f}")
    print("\nMean error in image pixels (max in brackets):")
    for result in results:
        print(f"  {result.mode.label:<17}{result.errors.mean():6.2f}  ({result.errors.max():.2f})")


def heatmap_image(planes):
    """Max over channels, zoomed, as a grey BGR image."""
    peak = np.clip(planes.max(axis=0), 0.0, None)
    grey = (peak / max(float(peak.max()), 1e-6) * HEATMAP_BRIGHTEST).astype(np.uint8)
    grey = cv2.resize(grey, None, fx=ZOOM, fy=ZOOM, interpolation=cv2.INTER_NEAREST)
    return cv2.cvtColor(grey, cv2.COLOR_GRAY2BGR)


def to_display(heatmap_points):
    """Display pixels, so that heatmap pixel i lands on the middle of its zoomed block."""
    return (heatmap_points + 0.5) * ZOOM - 0.5


def display_pixel(point):
    return tuple(int(round(v)) for v in point)


def draw_person(canvas, truth, decoded):
    for a, b in LIMBS:
        cv2.line(canvas, display_pixel(decoded[a]), display_pixel(decoded[b]), LIMB_COLOUR, 1,
                 cv2.LINE_AA)
    for point in truth:
        draw_true_marker(canvas, display_pixel(point))
    for point in decoded:
        draw_decoded_marker(canvas, display_pixel(point))


def draw_true_marker(canvas, pixel):
    cv2.circle(canvas, pixel, 5, TRUE_COLOUR, 1, cv2.LINE_AA)


def draw_decoded_marker(canvas, pixel):
    cv2.drawMarker(canvas, pixel, DECODED_COLOUR, cv2.MARKER_CROSS, 7, 1)


def draw_text(canvas, words, origin, size):
    cv2.putText(canvas, words, origin, cv2.FONT_HERSHEY_SIMPLEX, size, TEXT_COLOUR, 1,
                cv2.LINE_AA)


def mode_panel(result, heatmaps, truth, centers, scales):
    layout = result.mode.layout
    planes = heatmaps[layout].numpy()
    people = []
    for person in range(truth.shape[0]):
        shown = planes[person, ::3] if layout == "combined" else planes[person]
        canvas = heatmap_image(shown)
        center, scale = centers[person], scales[person]
        draw_person(canvas,
                    to_display(image_to_heatmap(truth[person], center, scale, layout)),
                    to_display(image_to_heatmap(result.preds[person], center, scale, layout)))
        people.append(canvas)
    spacer = np.full((people[0].shape[0], GAP // 2, 3), 40, np.uint8)
    body = np.hstack([people[0]] + [part for canvas in people[1:] for part in (spacer, canvas)])
    title = np.full((TITLE_HEIGHT, body.shape[1], 3), 30, np.uint8)
    draw_text(title, f"{result.mode.label}: mean error {result.errors.mean():.2f} image px",
              (6, 16), 0.5)
    return np.vstack([title, body])


def write_picture(path, truth, results, heatmaps, centers, scales, columns=3):
    """One panel per mode, with every person of the batch side by side, and a legend."""
    panels = [mode_panel(result, heatmaps, truth, centers.numpy(), scales.numpy())
              for result in results]
    height, width = panels[0].shape[:2]
    rows = math.ceil(len(panels) / columns)
    legend_height = 26
    picture = np.full((rows * (height + GAP) + GAP + legend_height,
                       columns * (width + GAP) + GAP, 3), 20, np.uint8)
    for i, panel in enumerate(panels):
        top = GAP + (i // columns) * (height + GAP)
        left = GAP + (i % columns) * (width + GAP)
        picture[top:top + height, left:left + width] = panel
    legend_y = picture.shape[0] - 10
    draw_true_marker(picture, (GAP + 6, legend_y - 4))
    draw_text(picture, "true position", (GAP + 16, legend_y), 0.45)
    draw_decoded_marker(picture, (GAP + 120, legend_y - 4))
    draw_text(picture, "decoded (limbs drawn between decoded joints); background: max over heat "
                       f"channels, one heatmap pixel = {ZOOM} x {ZOOM}", (GAP + 130, legend_y),
              0.45)
    path.parent.mkdir(parents=True, exist_ok=True)
    if not cv2.imwrite(str(path), picture):
        raise SystemExit(f"could not write {path}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", type=Path, default=Path("demo.png"),
                        help="where to write the picture (default: demo.png)")
    parser.add_argument("--seed", type=int, default=7, help="seed of the jitter and the noise")
    args = parser.parse_args()

    truth, centers, scales, heatmaps = build_batch(np.random.default_rng(args.seed))
    print(f"{len(PEOPLE)} people, {len(KEYPOINT_NAMES)} keypoints, heatmaps "
          f"{HEATMAP_HEIGHT} x {HEATMAP_WIDTH}, blobs of sigma {SIGMA}, noise of sigma {NOISE}")
    for person, (center, scale) in enumerate(zip(centers.tolist(), scales.tolist()), start=1):
        print(f"  person {person}: center ({center[0]:.1f}, {center[1]:.1f}), "
              f"scale ({scale[0]:.2f}, {scale[1]:.2f}) = a {scale[0] * PIXELS_PER_SCALE:.0f} x "
              f"{scale[1] * PIXELS_PER_SCALE:.0f} px crop")
    results = decode_all(truth, heatmaps, centers, scales)
    print_tables(truth, results)
    write_picture(args.output, truth, results, heatmaps, centers, scales)
    print(f"\nThe picture is at {args.output.resolve()}")


if __name__ == "__main__":
    main()
