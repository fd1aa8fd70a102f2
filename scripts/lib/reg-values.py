#!/usr/bin/env python3
"""Prints the values of one registry key from a file `reg export` wrote
(UTF-16 with a byte order mark, "Windows Registry Editor Version 5.00"), one
line each, sorted by name, so a shell script can compare them whole:

    <name>=<text>            a REG_SZ value, its escapes undone
    <name>=dword:<decimal>   a REG_DWORD value

    reg-values.py <file.reg> <key, e.g. HKEY_CURRENT_USER\\Software\\...>
"""
import re
import sys


def values(text, key):
    out, inside = {}, False
    for line in text.splitlines():
        if line.startswith("["):
            inside = line.strip() == f"[{key}]"
            continue
        if not inside or not line.startswith('"'):
            continue
        m = re.fullmatch(r'"((?:[^"\\]|\\.)*)"=(.*)', line)
        if not m:
            raise ValueError(f"unexpected line: {line!r}")
        name = re.sub(r"\\(.)", r"\1", m.group(1))
        raw = m.group(2)
        if raw.startswith('"') and raw.endswith('"'):
            out[name] = re.sub(r"\\(.)", r"\1", raw[1:-1])
        elif raw.startswith("dword:"):
            out[name] = f"dword:{int(raw[6:], 16)}"
        else:
            out[name] = raw
    return out


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: reg-values.py <file.reg> <key>")
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    text = data.decode("utf-16") if data[:2] in (b"\xff\xfe", b"\xfe\xff") else data.decode("utf-8")
    for name, value in sorted(values(text, sys.argv[2]).items()):
        print(f"{name}={value}")


if __name__ == "__main__":
    main()
