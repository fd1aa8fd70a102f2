#!/usr/bin/env python3
"""Prints what a Windows shortcut (.lnk, the Shell Link format) points at, as
plain lines, for scripts/wine-installer-test.sh to compare:

    target: <the program's full path>
    workdir: <its working directory>
    arguments: <the command line's arguments>
    icon: <the icon's file>,<index>

Read from the file's bytes, so no Windows program has to be asked. Only the
standard library.
"""
import struct
import sys

HAS_ID_LIST, HAS_LINK_INFO, HAS_NAME, HAS_RELATIVE_PATH = 0x1, 0x2, 0x4, 0x8
HAS_WORKING_DIR, HAS_ARGUMENTS, HAS_ICON_LOCATION, IS_UNICODE = 0x10, 0x20, 0x40, 0x80
LINK_CLSID = bytes.fromhex("0114020000000000c000000000000046")


def c_string(data, at, wide):
    if wide:
        end = at
        while data[end:end + 2] != b"\0\0":
            end += 2
        return data[at:end].decode("utf-16-le")
    end = data.index(b"\0", at)
    return data[at:end].decode("mbcs" if sys.platform == "win32" else "latin-1")


def read(data):
    if len(data) < 0x4C or struct.unpack_from("<I", data, 0)[0] != 0x4C or data[4:20] != LINK_CLSID:
        raise ValueError("not a shell link")
    flags = struct.unpack_from("<I", data, 0x14)[0]
    icon_index = struct.unpack_from("<i", data, 0x38)[0]
    at = 0x4C
    if flags & HAS_ID_LIST:
        at += 2 + struct.unpack_from("<H", data, at)[0]
    info = {}
    if flags & HAS_LINK_INFO:
        size, header, link_flags = struct.unpack_from("<III", data, at)
        base_off, _, suffix_off = struct.unpack_from("<III", data, at + 16)
        if link_flags & 1:  # VolumeIDAndLocalBasePath
            if header >= 0x24:
                base_off, suffix_off = struct.unpack_from("<II", data, at + 28)
                info["target"] = c_string(data, at + base_off, True) + c_string(data, at + suffix_off, True)
            else:
                info["target"] = c_string(data, at + base_off, False) + c_string(data, at + suffix_off, False)
        at += size
    wide = bool(flags & IS_UNICODE)
    for flag, name in ((HAS_NAME, "name"), (HAS_RELATIVE_PATH, "relative"), (HAS_WORKING_DIR, "workdir"),
                       (HAS_ARGUMENTS, "arguments"), (HAS_ICON_LOCATION, "icon")):
        if not flags & flag:
            continue
        count = struct.unpack_from("<H", data, at)[0]
        at += 2
        raw = data[at:at + count * (2 if wide else 1)]
        at += len(raw)
        # Some writers count a terminating NUL in an empty string.
        info[name] = (raw.decode("utf-16-le") if wide else raw.decode("latin-1")).rstrip("\0")
    if "icon" in info:
        info["icon"] += "," + str(icon_index)
    return info


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: lnk-info.py <file.lnk>")
    with open(sys.argv[1], "rb") as f:
        info = read(f.read())
    for key in ("target", "workdir", "arguments", "icon"):
        print(f"{key}: {info.get(key, '')}")


if __name__ == "__main__":
    main()
