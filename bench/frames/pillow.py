#!/usr/bin/python3
"""Times Pillow on the benchmark's screen frame: resize to the half size (584 x 1266) with the box
filter, then JPEG at quality 80. Compare with BM_HalfSizeJpeg_BGRA of frames_bench.

Run with Debian's python3 (python3-pil): /usr/bin/python3 bench/frames/pillow.py
"""
import io
import statistics
import time

from PIL import Image

WIDTH, HEIGHT = 1170, 2532
HALF = (584, 1266)


def screen_frame(seed=3):
    # The same picture as the C++ benchmark's synthetic frame: gradients and a white block.
    image = Image.new("RGB", (WIDTH, HEIGHT))
    pixels = bytearray(WIDTH * HEIGHT * 3)
    bx, by = (seed * 37) % WIDTH, (seed * 53) % HEIGHT
    i = 0
    for y in range(HEIGHT):
        gy = (y * 255) // HEIGHT
        for x in range(WIDTH):
            if bx <= x < bx + WIDTH // 4 and by <= y < by + HEIGHT // 4:
                pixels[i:i + 3] = b"\xff\xff\xff"
            else:
                pixels[i] = (x + y + seed) % 256
                pixels[i + 1] = gy
                pixels[i + 2] = (x * 255) // WIDTH
            i += 3
    return Image.frombytes("RGB", (WIDTH, HEIGHT), bytes(pixels))


def main():
    frame = screen_frame()
    times = []
    size = 0
    for _ in range(30):
        start = time.perf_counter()
        half = frame.resize(HALF, Image.BOX)
        out = io.BytesIO()
        half.save(out, "JPEG", quality=80)
        times.append(time.perf_counter() - start)
        size = out.tell()
    print(f"pillow half-size + JPEG q80 of {WIDTH}x{HEIGHT}: median {statistics.median(times) * 1000:.2f} ms "
          f"(min {min(times) * 1000:.2f} ms), {size} bytes")


if __name__ == "__main__":
    main()
