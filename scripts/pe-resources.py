#!/usr/bin/env python3
"""Prints the resources of a Windows executable (PE32+) as plain lines, for
scripts/check-exe.sh to look at:

    icon-group <name>: <W>x<H> ...           one line per icon group
    version-fixed: <a>.<b>.<c>.<d>           FILEVERSION of the version information
    version-string: <key>=<value>            each value of its string table
    manifest: <line>                         each line of the application manifest

Only the standard library: every machine that builds the program has Python.
"""
import struct
import sys

RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 14, 16, 24


def sections(pe):
    if pe[:2] != b"MZ":
        raise ValueError("not an executable")
    at = struct.unpack_from("<I", pe, 0x3C)[0]
    if pe[at:at + 4] != b"PE\0\0":
        raise ValueError("no PE header")
    count, opt_size = struct.unpack_from("<H12xH", pe, at + 6)
    opt = at + 24
    if struct.unpack_from("<H", pe, opt)[0] != 0x20B:
        raise ValueError("not PE32+")
    rsrc_rva = struct.unpack_from("<I", pe, opt + 112 + 2 * 8)[0]  # data directory 2
    table = []
    for i in range(count):
        s = opt + opt_size + 40 * i
        vsize, va, rawsize, raw = struct.unpack_from("<IIII", pe, s + 8)
        table.append((va, max(vsize, rawsize), raw))
    return rsrc_rva, table


def at_rva(table, rva):
    for va, size, raw in table:
        if va <= rva < va + size:
            return raw + rva - va
    raise ValueError("address %#x is in no section" % rva)


def resources(pe):
    """(type, name, bytes) of every resource; types and names are ints or texts."""
    rsrc_rva, table = sections(pe)
    if not rsrc_rva:
        return []
    base = at_rva(table, rsrc_rva)

    def entries(off):
        named, ids = struct.unpack_from("<HH", pe, base + off + 12)
        for i in range(named + ids):
            key, value = struct.unpack_from("<II", pe, base + off + 16 + 8 * i)
            if key & 0x80000000:
                n = key & 0x7FFFFFFF
                length = struct.unpack_from("<H", pe, base + n)[0]
                key = pe[base + n + 2:base + n + 2 + 2 * length].decode("utf-16-le")
            yield key, value

    out = []
    for rtype, v1 in entries(0):
        for name, v2 in entries(v1 & 0x7FFFFFFF):
            for _lang, v3 in entries(v2 & 0x7FFFFFFF):
                data_rva, size = struct.unpack_from("<II", pe, base + (v3 & 0x7FFFFFFF))
                start = at_rva(table, data_rva)
                out.append((rtype, name, pe[start:start + size]))
    return out


def version_lines(data):
    """FILEVERSION and the string table of a VS_VERSIONINFO block: a tree of
    nodes, each a length, a value length, a type (1: text), a key, its value
    and its children, every part aligned to four bytes."""
    lines = []

    def walk(off, end, path):
        while off + 6 <= end:
            length, value_len, kind = struct.unpack_from("<HHH", data, off)
            if length == 0:
                break
            key_end = off + 6
            while data[key_end:key_end + 2] != b"\0\0":
                key_end += 2
            key = data[off + 6:key_end].decode("utf-16-le")
            value_at = (key_end + 2 + 3) & ~3
            value_size = 2 * value_len if kind == 1 else value_len
            if path == [] and value_len >= 52:
                ms, ls = struct.unpack_from("<II", data, value_at + 8)
                lines.append("version-fixed: %d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF))
            if len(path) == 3 and path[1] == "StringFileInfo":
                text = data[value_at:value_at + value_size].decode("utf-16-le").rstrip("\0")
                lines.append("version-string: %s=%s" % (key, text))
            walk((value_at + value_size + 3) & ~3, off + length, path + [key])
            off = (off + length + 3) & ~3

    walk(0, len(data), [])
    return lines


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: pe-resources.py <program.exe>\n")
        return 2
    with open(argv[1], "rb") as f:
        pe = f.read()
    for rtype, name, data in resources(pe):
        if rtype == RT_GROUP_ICON:
            count = struct.unpack_from("<H", data, 4)[0]
            sizes = []
            for i in range(count):
                w, h = data[6 + 14 * i], data[7 + 14 * i]
                sizes.append("%dx%d" % (w or 256, h or 256))
            print("icon-group %s: %s" % (name, " ".join(sizes)))
        elif rtype == RT_VERSION:
            for line in version_lines(data):
                print(line)
        elif rtype == RT_MANIFEST:
            for line in data.decode("utf-8", "replace").splitlines():
                print("manifest: " + line)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
