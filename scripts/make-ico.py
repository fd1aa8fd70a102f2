#!/usr/bin/env python3
"""Writes the Windows icon file (.ico) of the program from the built-in icon.

    make-ico.py <icon.png> <out.ico>

The window and the tray show resources/icon.png (64 x 64, RGBA); Explorer,
the taskbar and the title bar want the same drawing at 16, 24, 32 and 48
pixels too. Each smaller size is the average of the source pixels it covers
(weighted by their alpha, so transparent pixels lend no colour to the edge),
and every image is stored as PNG inside the .ico, which Windows reads since
Vista. The 64-pixel image is the source file itself, byte for byte.

Only the standard library is used, so the cross build needs nothing but a
Python interpreter on the build machine.
"""
import os
import struct
import sys
import zlib

SIZES = (16, 24, 32, 48)
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def read_png_rgba(data):
    """Pixels of an 8-bit RGBA, non-interlaced PNG: (width, height, rows of bytes)."""
    if not data.startswith(PNG_SIGNATURE):
        raise ValueError("not a PNG file")
    pos, idat, header = 8, [], None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
        elif kind == b"IEND":
            break
    if header is None:
        raise ValueError("PNG without IHDR")
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour != 6 or interlace != 0:
        raise ValueError("only 8-bit RGBA PNG without interlacing is read")
    raw = zlib.decompress(b"".join(idat))
    stride = width * 4
    rows, prev, at = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            a = line[i - 4] if i >= 4 else 0
            b = prev[i]
            c = prev[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 0xFF
            elif kind != 0:
                raise ValueError("unknown PNG filter %d" % kind)
        rows.append(bytes(line))
        prev = line
    return width, height, rows


def write_png_rgba(width, height, rows):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + row for row in rows)
    return (PNG_SIGNATURE + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def scale_down(width, height, rows, size):
    """The image at size x size: each target pixel averages the source area it covers."""
    out = []
    for ty in range(size):
        y0, y1 = ty * height / size, (ty + 1) * height / size
        row = bytearray()
        for tx in range(size):
            x0, x1 = tx * width / size, (tx + 1) * width / size
            acc = [0.0, 0.0, 0.0, 0.0]
            area = 0.0
            for sy in range(int(y0), min(height, int(y1 + 0.999999))):
                wy = min(y1, sy + 1) - max(y0, sy)
                for sx in range(int(x0), min(width, int(x1 + 0.999999))):
                    w = (min(x1, sx + 1) - max(x0, sx)) * wy
                    if w <= 0:
                        continue
                    r, g, b, a = rows[sy][sx * 4:sx * 4 + 4]
                    acc[0] += r * a * w
                    acc[1] += g * a * w
                    acc[2] += b * a * w
                    acc[3] += a * w
                    area += w
            alpha = acc[3] / area
            if acc[3] > 0:
                rgb = [min(255, int(acc[i] / acc[3] + 0.5)) for i in range(3)]
            else:
                rgb = [0, 0, 0]
            row += bytes(rgb + [min(255, int(alpha + 0.5))])
        out.append(bytes(row))
    return out


def make_ico(png):
    width, height, rows = read_png_rgba(png)
    images = [(s, write_png_rgba(s, s, scale_down(width, height, rows, s))) for s in SIZES if s < width]
    images.append((width, png))
    # ICONDIR, then one ICONDIRENTRY per image (a size of 256 is written as 0),
    # then the images.
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = len(head) + 16 * len(images)
    entries, blobs = b"", b""
    for size, blob in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(blob), offset)
        offset += len(blob)
        blobs += blob
    return head + entries + blobs


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: make-ico.py <icon.png> <out.ico>\n")
        return 2
    with open(argv[1], "rb") as f:
        png = f.read()
    ico = make_ico(png)
    tmp = argv[2] + ".tmp"
    with open(tmp, "wb") as f:
        f.write(ico)
    # Replaced in one step, so an interrupted build never leaves half a file.
    os.replace(tmp, argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
