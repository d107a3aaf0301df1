#!/usr/bin/env python3
"""What a user might write instead: numpy reads the scan, levels it through its
edge averages and maps it onto 256 greys as stm2bmp does, and Pillow writes an
8-bit palette BMP. For the benchmark's comparison.

usage: peer_numpy.py SIZE   (in a folder holding tz1, a SIZE x SIZE forward image first)
"""
import sys

import numpy as np
from PIL import Image

size = int(sys.argv[1])
z = np.fromfile("tz1", dtype=">u2", count=size * size).reshape(size, size).astype(np.int64)
gradient = np.float32((z[-1].sum() // size - z[0].sum() // size) / size)
gradient2 = np.float32((z[:-1, -1].sum() // (size - 1) - z[:-1, 0].sum() // (size - 1)) / size)
rows = np.trunc(np.arange(1, size + 1) * np.float64(gradient)).astype(np.int64)
columns = np.trunc(np.arange(size) * np.float64(gradient2)).astype(np.int64)
levelled = ((z - rows[:, None] - columns[None, :]) % 65536).astype(np.uint16)
levelled.astype(">u2").tofile("level.bin")
low, high = int(levelled.min()), int(levelled.max())
span = max(high - low, 1)
greys = np.minimum(255, (levelled.astype(np.int64) - low) * 280 // span).astype(np.uint8)
greys.tofile("temp.bin")
Image.fromarray(greys[::-1]).save("stm1f.bmp")
