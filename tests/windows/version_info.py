#!/usr/bin/env python3
"""Prints a Windows program's version information, one NAME=VALUE a line.

Reads the raw version resource (VS_VERSIONINFO) on standard input, as
`wrestool -x --raw --type=16 PROGRAM.exe` gives it, and prints the fixed file and
product versions (FixedFileVersion, FixedProductVersion) and every string of its
StringFileInfo tables. Ends with status 1 when the input is no version resource.
"""
import struct
import sys


def align4(offset):
    return (offset + 3) & ~3


def block(data, offset):
    """One block: (end, key, value bytes, value type, children's start)."""
    length, value_length, value_type = struct.unpack_from("<HHH", data, offset)
    end = offset + length
    key_end = offset + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[offset + 6:key_end].decode("utf-16-le")
    value_start = align4(key_end + 2)
    # A text value's length counts UTF-16 units, a binary one's bytes.
    value_size = value_length * 2 if value_type == 1 else value_length
    value = data[value_start:value_start + value_size]
    return end, key, value, value_type, align4(value_start + value_size)


def children(data, start, end):
    offset = start
    while offset < end:
        child = block(data, offset)
        if child[0] <= offset:
            raise ValueError("a block of length 0")
        yield child
        offset = align4(child[0])


def main():
    data = sys.stdin.buffer.read()
    try:
        end, key, value, _, start = block(data, 0)
        if key != "VS_VERSION_INFO" or len(value) < 52:
            raise ValueError(f"not a version resource (key {key!r})")
        signature, _, fv_ms, fv_ls, pv_ms, pv_ls = struct.unpack_from("<6I", value)
        if signature != 0xFEEF04BD:
            raise ValueError("no VS_FIXEDFILEINFO")
        for name, ms, ls in (("FixedFileVersion", fv_ms, fv_ls),
                             ("FixedProductVersion", pv_ms, pv_ls)):
            print(f"{name}={ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}")
        for info_end, info_key, _, _, info_start in children(data, start, end):
            if info_key != "StringFileInfo":
                continue
            for table_end, _, _, _, table_start in children(data, info_start, info_end):
                for _, name, text, _, _ in children(data, table_start, table_end):
                    print(f"{name}={text.decode('utf-16-le').rstrip(chr(0))}")
    except (ValueError, struct.error, UnicodeDecodeError) as error:
        print(f"version_info.py: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
