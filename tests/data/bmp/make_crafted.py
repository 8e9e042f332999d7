#!/usr/bin/env python3
"""make_crafted.py [OUT_DIR]: writes the crafted bitmaps of this folder (default: beside this
script), each with a layout that real writers produce but the plain 54-byte bottom-up form does
not have. The pixels are those of ffmpeg-bgr24.bmp (a 13 x 7 crop of kodim23), read from this
folder, cropped to the width each case needs; every other byte is fixed here, so the files are
the same on every run. Only the standard library is used.
"""

import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = sys.argv[1] if len(sys.argv) > 1 else HERE


def read_rows(path):
    """The rows of a 54-byte bottom-up 24-bit bitmap, top row first, without their pad bytes."""
    data = open(path, "rb").read()
    off, = struct.unpack_from("<I", data, 10)
    width, height = struct.unpack_from("<ii", data, 18)
    assert data[:2] == b"BM" and height > 0
    stride = (width * 3 + 3) // 4 * 4
    rows = [data[off + r * stride:off + r * stride + width * 3] for r in range(height)]
    return width, rows[::-1]


def filler(count, seed):
    """`count` bytes, none of them zero, that differ from seed to seed."""
    return bytes((seed + 37 * i) % 255 + 1 for i in range(count))


def info_header(size, width, height, image_bytes, ppm=2835):
    """A BITMAPINFOHEADER of `size` bytes: the 40 standard bytes, then for 52 and more the RGB
    masks, for 56 and more the alpha mask, for 108 and more a colour space, end points and
    gamma of a calibrated RGB space, zeros past that."""
    header = struct.pack("<IiiHHIIiiII", size, width, height, 1, 24, 0, image_bytes, ppm, ppm,
                         0, 0)
    if size >= 52:
        header += struct.pack("<III", 0x00FF0000, 0x0000FF00, 0x000000FF)
    if size >= 56:
        header += struct.pack("<I", 0xFF000000)
    if size >= 108:
        header += struct.pack("<I", 0)  # LCS_CALIBRATED_RGB
        header += struct.pack("<9i", 26214, 13107, 1311, 11796, 23593, 3932, 6229, 2621, 32768)
        header += struct.pack("<3I", 0x23333, 0x23333, 0x23333)  # gamma 2.2 in 16.16
    assert len(header) <= size
    return header + bytes(size - len(header))


def bitmap(name, width, rows, info_size=40, top_down=False, gap=b"", pad=None, trailing=b"",
           ppm=2835, plain=False):
    """Writes OUT/name, bfSize its whole length. `pad(r)` gives the pad bytes of stored row r
    (zeros by default). `plain` leaves biSizeImage and the resolution 0, so that the headers
    are those of the plain 54-byte form but for bfSize."""
    stride = (width * 3 + 3) // 4 * 4
    stored = rows if top_down else rows[::-1]
    pixels = b""
    for r, row in enumerate(stored):
        row = row[:width * 3]
        padding = pad(r) if pad else bytes(stride - len(row))
        assert len(padding) == stride - len(row)
        pixels += row + padding
    offset = 14 + info_size + len(gap)
    total = offset + len(pixels) + len(trailing)
    height = -len(rows) if top_down else len(rows)
    info = info_header(info_size, width, height, 0 if plain else len(pixels), 0 if plain else ppm)
    data = b"BM" + struct.pack("<IHHI", total, 0, 0, offset) + info + gap + pixels + trailing
    assert len(data) == total
    with open(os.path.join(OUT, name), "wb") as out:
        out.write(data)


def main():
    width, rows = read_rows(os.path.join(HERE, "ffmpeg-bgr24.bmp"))
    assert width == 13
    os.makedirs(OUT, exist_ok=True)
    # Rows stored top row first (negative height); 12 columns, so no pad bytes at all.
    bitmap("crafted-top-down.bmp", 12, rows, top_down=True)
    # The pixels 23 bytes past the headers, a 52-byte info header with its masks, the gap between
    # them filled (an application's private data, say).
    bitmap("crafted-gap.bmp", 13, rows, info_size=52, gap=filler(23, 5))
    # The plain form but for the pad bytes: 11 columns, 3 pad bytes a row, none of them zero and
    # no two rows alike.
    bitmap("crafted-padding.bmp", 11, rows, pad=lambda r: filler(3, 11 * r + 3), plain=True)
    # The plain form but for 41 bytes after the last row, counted in bfSize.
    bitmap("crafted-trailing.bmp", 13, rows, trailing=b"trailer written after the pixels\x00" +
           filler(8, 90), plain=True)
    # Everything at once: a 108-byte header, top-down, a gap, non-zero pad bytes, bytes after the
    # pixels (counted in bfSize), 96 dpi.
    bitmap("crafted-v4-all.bmp", 13, rows, info_size=108, top_down=True, gap=filler(6, 50),
           pad=lambda r: filler(1, 7 * r + 1), trailing=filler(17, 200), ppm=3780)


if __name__ == "__main__":
    main()
