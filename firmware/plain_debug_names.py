#!/usr/bin/env python3
"""Gives the functions and variables of a symbol file the names debuggers look them up by.

The images are built for the Windows environment, whose C++ names (DW_AT_linkage_name in the
DWARF information, "?TuneUsb2Ports@@YAXXZ") gdb and most other debuggers do not demangle: a
function is then known only by that string, and "break TuneUsb2Ports" finds nothing (static
and inlined functions included). This rewrites each such linkage name in the file's .debug_str
section, in place, to the plain name it encodes ("TuneUsb2Ports"; "Scope::Name" for a name in
a named scope; the bare name for one in an anonymous namespace), padded with zero bytes. Only
string contents change: every section, its size and every other byte stay where they were.

usage: plain_debug_names.py SYMBOL_FILE
"""
import re
import struct
import sys

# "?Name@" then scopes "Scope@", ended by "@" and the type encoding. Anonymous namespaces are
# "?A0x<hex>@". Operators and special members ("??...") are left as they are.
MANGLED = re.compile(rb"\?([A-Za-z_][A-Za-z0-9_]*)@((?:(?:\?A0x[0-9a-fA-F]+|[A-Za-z_][A-Za-z0-9_]*)@)*)@")


def sections(data):
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[:2] != b"MZ" or data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("not a PE image")
    count, _, symbols_at, symbols, optional_size = struct.unpack_from("<HIIIH", data, pe + 6)
    strings = symbols_at + 18 * symbols
    table = pe + 24 + optional_size
    for index in range(count):
        raw, _, _, raw_size, raw_offset = struct.unpack_from("<8sIIII", data, table + 40 * index)
        name = raw.rstrip(b"\0")
        if name.startswith(b"/") and name[1:].isdigit():
            start = strings + int(name[1:])
            name = data[start:data.index(b"\0", start)]
        yield name.decode("ascii", "replace"), raw_offset, raw_size


def plain_name(match):
    scopes = [s for s in match.group(2).split(b"@") if s and not s.startswith(b"?A0x")]
    return b"::".join(reversed(scopes)) + (b"::" if scopes else b"") + match.group(1)


def main(path):
    data = bytearray(open(path, "rb").read())
    renamed = 0
    for name, offset, size in sections(data):
        if name != ".debug_str":
            continue
        position = offset
        end = offset + size
        while position < end:
            stop = data.find(b"\0", position, end)
            stop = end if stop < 0 else stop
            match = MANGLED.match(bytes(data[position:stop]))
            if match is not None:
                plain = plain_name(match)
                data[position:stop] = plain + b"\0" * (stop - position - len(plain))
                renamed += 1
            position = stop + 1
    with open(path, "r+b") as out:
        out.write(data)
    print("%s: %d linkage names made plain" % (path, renamed))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip().splitlines()[-1])
    main(sys.argv[1])
