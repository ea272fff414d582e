#!/usr/bin/env python3
"""Expected outputs of the radio voice filter, computed independently in plain double arithmetic.

Python floats are IEEE doubles and every operation below rounds on its own (no fused
multiply-add); struct rounds a double to the nearest float32. The inputs come from a small
linear congruential generator that the C++ test repeats: per case, for each block, channel and
frame in that order, state = (state * 1664525 + 1013904223) mod 2**32 and the sample is
((state >> 16) - 32768) * 1.25 (exact in float32, up to +-40960).

Writes expected.txt: a "case RATE CHANNELS BLOCKS SEED" line per case, then one line per block
and channel with the output samples as hex float32 bit patterns. Run: ./radio_eq_reference.py
"""
import math
import os
import struct

RATES = [8000, 16000, 32000, 44100, 48000]
CASES = [(1, 2), (2, 2), (6, 1)]  # (channels, blocks)


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def f32_bits(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


class Section:
    def __init__(self, b0, b1, b2, a1, a2):
        self.b0, self.b1, self.b2, self.a1, self.a2 = b0, b1, b2, a1, a2
        self.x1 = self.x2 = self.y1 = self.y2 = 0.0

    def step(self, x):
        y = self.b0 * x + self.b1 * self.x1 + self.b2 * self.x2 - self.a1 * self.y1 - self.a2 * self.y2
        self.x2, self.x1 = self.x1, x
        self.y2, self.y1 = self.y1, y
        return y


def design(fs):
    """High-pass 220 Hz, low-pass 3600 Hz, peaking 1800 Hz +2 dB (Audio EQ Cookbook)."""
    w = 1382.300767579509 / fs
    c, alpha = math.cos(w), math.sin(w) / 1.414
    a0 = 1 + alpha
    b0 = ((1 + c) * 0.5) / a0
    hp = (b0, -(1 + c) / a0, b0, (-2 * c) / a0, (1 - alpha) / a0)

    w = 22619.46710584651 / fs
    c, alpha = math.cos(w), math.sin(w) / 1.414
    a0 = 1 + alpha
    b0 = ((1 - c) * 0.5) / a0
    lp = (b0, (1 - c) / a0, b0, (-2 * c) / a0, (1 - alpha) / a0)

    w = 11309.733552923255 / fs
    c, alpha = math.cos(w), math.sin(w) / 1.8
    A = 1.1220184543019633
    a0 = 1 + alpha / A
    pk = ((1 + alpha * A) / a0, (-2 * c) / a0, (1 - alpha * A) / a0, (-2 * c) / a0, (1 - alpha / A) / a0)
    return hp, lp, pk


def sample_step(chain, s):
    x = float(s)
    p = chain[2].step(chain[1].step(chain[0].step(x)))
    out = f32((x * 0.2 + p * 0.85) * 0.708)
    if out <= -32767.0:
        out = -32767.0
    if out > 32767.0:
        out = 32767.0
    return out


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    lines = ["# Radio filter outputs from radio_eq_reference.py; hex float32 bits, one line per block and channel."]
    for rate in RATES:
        frames = rate // 100
        hp, lp, pk = design(float(rate))
        for channels, blocks in CASES:
            seed = rate * 10 + channels
            state = seed
            chains = [[Section(*hp), Section(*lp), Section(*pk)] for _ in range(channels)]
            lines.append(f"case {rate} {channels} {blocks} {seed}")
            for _ in range(blocks):
                for ch in range(channels):
                    out = []
                    for _ in range(frames):
                        state = (state * 1664525 + 1013904223) % (1 << 32)
                        s = f32(((state >> 16) - 32768) * 1.25)
                        out.append("%08x" % f32_bits(sample_step(chains[ch], s)))
                    lines.append("".join(out))
    with open(os.path.join(here, "expected.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
