"""Screenshots of the test display: whole-screen artifacts for people to
look at, and raw pixels of one window for tests to count colours in."""

import os
import subprocess

import harness


def artifact_dir():
    path = os.path.join(harness.build_dir(), "test-artifacts")
    os.makedirs(path, exist_ok=True)
    return path


def save_screenshot(session, name):
    """Saves the whole screen as build/test-artifacts/<name>.png."""
    path = os.path.join(artifact_dir(), name + ".png")
    subprocess.run(["import", "-window", "root", path], env=session.x_env(), check=True, timeout=30,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return path


def window_pixels(session, window_id):
    """The window's contents as packed 8-bit RGB, or b"" when it cannot be read."""
    result = subprocess.run(["import", "-window", str(window_id), "-depth", "8", "rgb:-"], env=session.x_env(),
                            capture_output=True, timeout=30)
    return result.stdout if result.returncode == 0 else b""


def count_colour(pixels, rgb, tolerance=6):
    """How many pixels lie within the tolerance of the colour, per channel."""
    r0, g0, b0 = rgb
    count = 0
    for i in range(0, len(pixels) - 2, 3):
        if abs(pixels[i] - r0) <= tolerance and abs(pixels[i + 1] - g0) <= tolerance \
                and abs(pixels[i + 2] - b0) <= tolerance:
            count += 1
    return count


def colour_box(pixels, width, rgb, tolerance=6):
    """The bounding box (left, top, right, bottom) of the pixels near the
    colour, or None when there are none."""
    r0, g0, b0 = rgb
    box = None
    for i in range(0, len(pixels) - 2, 3):
        if abs(pixels[i] - r0) <= tolerance and abs(pixels[i + 1] - g0) <= tolerance \
                and abs(pixels[i + 2] - b0) <= tolerance:
            x, y = (i // 3) % width, (i // 3) // width
            if box is None:
                box = [x, y, x, y]
            else:
                box = [min(box[0], x), min(box[1], y), max(box[2], x), max(box[3], y)]
    return tuple(box) if box else None
