#!/usr/bin/env python3
"""Writes the hand-made seed inputs of the fuzz targets into corpus/<target>/seed-*.

Each seed follows the input layout described at the top of the target's source file and
puts the target on one of the paths that matter (a patched record, a reset request, a
serial-number capability at the tenth header, ...). The fuzzers grow their own corpora from
these; inputs worth keeping are merged in next to them (see docs/robustness.md).
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "seed-" + name), "wb") as f:
        f.write(bytes(data))


# ---- std_defaults: [flags] [pnp size-1] [setup size-1 (16)] [fill] [attributes] [image] ----
def nvar(name, data_size, fill=0, size_field=None, signature=b"NVAR"):
    body = name.encode() + b"\0" + bytes([fill]) * data_size
    size = 11 + len(body) if size_field is None else size_field
    return signature + struct.pack("<H", size) + b"\x83\0\0\0\0" + body


def std_defaults(name, flags, image, pnp_size=3, setup_size=3856, attributes=0x15):
    write("std_defaults", name,
          bytes([flags, pnp_size - 1]) + struct.pack("<H", setup_size - 1) +
          bytes([0x10, attributes]) + image)


PANEL, STANDARD = 0x0F, 0x0E  # every variable present; bit 0 picks the panel patcher
std_defaults("panel", PANEL, nvar("Lang", 4) + nvar("PNP0501_1_NV", 3, 1) + nvar("Setup", 3856))
std_defaults("standard", STANDARD, nvar("Setup", 3575) + nvar("Setup", 3575))
std_defaults("panel-two-setups", PANEL, nvar("SETUP", 3856) + nvar("setup", 3856) +
             nvar("PNP0501_1_NV", 3))
std_defaults("size-zero", STANDARD, nvar("Lang", 2) + nvar("Setup", 3575, size_field=0))
std_defaults("truncated", PANEL, nvar("PNP0501_1_NV", 3) + nvar("Setup", 3856)[:2000])
std_defaults("short-data", STANDARD, nvar("Setup", 3574) + nvar("Setu", 3575))
std_defaults("not-nvar", PANEL, nvar("Setup", 3856, signature=b"NVAQ"))
std_defaults("short-live", PANEL, nvar("PNP0501_1_NV", 3), pnp_size=2, setup_size=100)
std_defaults("probe-wraps", 0xF0 | PANEL, nvar("PNP0501_1_NV", 3) + nvar("Setup", 3856))

# ---- ascii_compare: [length of first] [first] [second] ----
for i, (a, b) in enumerate([(b"Setup", b"SETUP"), (b"Setup", b"Setu"), (b"PNP0501_1_NV",
                           b"pnp0501_1_nv"), (b"\xe9@[", b"\xc9`{"), (b"", b"a")]):
    write("ascii_compare", str(i), bytes([len(a)]) + a + b)


# ---- gpio_policy: [flags] [size-1 (16)] [fill] [978] [3573] [id (16)] [dw0 dw1] [own] [dw0] [own]
def gpio(name, flags, size, level, option, reset_dw0, owner=0, option_owner=0, device=0xA145):
    write("gpio_policy", name,
          bytes([flags]) + struct.pack("<H", size - 1) + bytes([0, level, option]) +
          struct.pack("<HIIBIB", device, reset_dw0, 0, owner, 0x44000300, option_owner))


gpio("reset-high", 0x03, 3856, 1, 2, 0x44000300)
gpio("reset-low", 0x03, 3856, 0, 0, 0x44000301)
gpio("at-level", 0x03, 3856, 1, 2, 0x44000301)
gpio("short-setup", 0x03, 979, 1, 2, 0x44000300)
gpio("long-setup", 0x03, 4000, 1, 2, 0x44000300)
gpio("no-ppi", 0x01, 3856, 1, 2, 0x44000300)
gpio("locked", 0x03, 3856, 1, 2, 0x44000300, owner=0x08)
gpio("locked-want-low", 0x03, 3856, 0, 2, 0x44000301, owner=0x08)
gpio("config-locked", 0x03, 3856, 1, 2, 0x44000300, owner=0x04)
gpio("lp-series", 0x0B, 3856, 1, 2, 0x44000300)


# ---- ready_to_boot: [flags] [type] [size-1 (16)] [3573] [bus] [count] structures ----
def structure(kind, handle, fields, strlen=2, type_byte=None):
    head = bytes([kind])
    if kind % 4 == 3:  # the type follows the kind
        head += bytes([type_byte])
    if kind & 0x80:
        head += struct.pack("<H", handle)
    else:
        head += bytes([handle & 0x0F])
    return head + bytes([len(fields)]) + bytes(fields) + bytes([strlen])


def table(panel_handles=True):
    out = b""
    for i in range(4):
        out += structure(0x81, 0x1700 + i, [0x11] * 8)
    for i in range(3):
        out += structure(0x82, 0x4100 + i, [1, 5, 1, 0, 0, 0x22, 0xFA])
    for i in range(11):
        out += structure(0x80, 0x0800 + 0x10 * i, [1, 0x0B, 2, 0x0B, 0x1F])
    return out


def ready(name, flags, board_type, setup_size, option, bus, structures, count=18):
    write("ready_to_boot", name,
          bytes([flags, board_type]) + struct.pack("<H", setup_size - 1) +
          bytes([option, bus, count]) + structures)


ready("panel", 0x0B, 1, 3856, 1, 0x04, table())
ready("standard", 0x0B, 0, 3856, 0, 0xFF, table())
ready("from-zero", 0x0F, 1, 3856, 7, 0x02, table())
ready("no-smbios", 0x09, 1, 3856, 1, 0x04, table())
ready("short-setup", 0x0B, 1, 3000, 1, 0x04, table())
ready("wrapping-handles", 0x0B, 1, 3856, 1, 0x04,
      structure(0x81, 0xFFFE, [0] * 4) * 2 + structure(0x80, 0xFFFF, [0] * 5) * 11, count=13)
# Memory device and port connector 9 at the top of the handle range, with structures at
# handles 0 and 1 that the h + 1 / h + 2 deletions must not reach.
ready("top-handles", 0x0B, 1, 3856, 1, 0x04,
      structure(0x83, 0x0000, [0] * 4, type_byte=0) +
      structure(0x83, 0x0001, [0] * 4, type_byte=1) +
      b"".join(structure(0x81, 0xFFF0 + i, [0] * 4) for i in [0, 0xE]) +
      b"".join(structure(0x80, 0xFFE0 + i, [0] * 5) for i in range(8)) +
      structure(0x80, 0xFFFE, [0] * 5), count=13)
ready("short-onboard", 0x0B, 0, 3856, 1, 0x04,
      b"".join(structure(0x82, 0x4100 + i, [1, 5, 1, 0, 0, 0x22][:n])
               for i, n in enumerate([6, 5, 0])), count=3)
ready("small-handles", 0x0B, 1, 3856, 1, 0x04,
      b"".join(structure(k, h, [0] * 7) for k, h in [(1, 0), (1, 1), (1, 2), (0, 2), (0, 3),
                                                    (0, 4), (0, 5), (0, 6), (0, 7), (0, 8),
                                                    (0, 9), (0, 10), (0, 11), (0, 12),
                                                    (2, 3), (2, 4), (2, 5)]), count=17)


# ---- lan_mac: [flags] [first (16)] [second (16)] [bar] [low] [high] [secondary] [bar1]
#      [offset value]* (bar1 only with flags bit 3) ----
def lan(name, flags, first, second, bar, secondary, caps, low=0x44332211, high=0xBEEF6655,
        bar1=None):
    if bar1 is not None:
        flags |= 0x08
    data = bytes([flags]) + struct.pack("<HHIII", first, second, bar, low, high)
    data += bytes([secondary])
    if bar1 is not None:
        data += struct.pack("<I", bar1)
    for offset, value in caps:
        data += struct.pack("<HI", offset, value)
    write("lan_mac", name, data)


def header(cap_id, next_offset):
    return cap_id | 1 << 16 | next_offset << 20


chain = [(0x100 + 0x40 * i, header(1 if i < 9 else 3, 0x100 + 0x40 * (i + 1) if i < 9 else 0))
         for i in range(10)]
lan("integrated", 0x03, 0xFFFF, 0, 0xD0000000, 0, [])
lan("unassigned-bar", 0x03, 0xFFFF, 0, 0x0000000C, 0, [])
lan("absent-lan", 0x01, 0xFFFF, 0, 0xD0000000, 0, [])
lan("tenth-header", 0x01, 0x00E0, 0xFFFF, 0xD0000000, 2,
    chain + [(0x100 + 0x40 * 9 + 4, 0xFE445566), (0x100 + 0x40 * 9 + 8, 0x112233FF)])
lan("eleventh-header", 0x01, 0x00E0, 0, 0, 2,
    [(0x100 + 0x40 * i, header(1, 0x100 + 0x40 * (i + 1))) for i in range(10)] +
    [(0x100 + 0x40 * 10, header(3, 0))])
lan("loop", 0x05, 0, 0x1A3D, 0, 0x1B, [(0x100, header(1, 0x100))])
lan("list-ends", 0x01, 0x00E0, 0x00E0, 0, 2, [(0x100, header(1, 0x140)), (0x140, header(2, 0))])
lan("last-dword", 0x01, 0x00E0, 0, 0, 2, [(0x100, header(1, 0xFFC)), (0xFFC, header(3, 0))])
lan("no-info", 0x02, 0xFFFF, 0x00E0, 0xD0000000, 2, chain)
lan("io-bar", 0x03, 0xFFFF, 0, 0x0000E001, 0, [])
lan("prefetchable-bar", 0x03, 0xFFFF, 0, 0xD000000C, 0, [])
lan("bar1-above-4gib", 0x03, 0xFFFF, 0xFFFF, 0xD000000C, 0, [], bar1=0x00000001)
lan("bar1-beside-32-bit-bar", 0x03, 0xFFFF, 0, 0xD0000000, 0, [], bar1=0x00000001)
lan("all-ones-mac", 0x03, 0xFFFF, 0, 0xD0000000, 0, [], low=0xFFFFFFFF, high=0x1234FFFF)
lan("high-half-all-ones", 0x03, 0xFFFF, 0, 0xD0000000, 0, [], high=0xFFFFFFFF)
lan("all-ones-header", 0x01, 0x00E4, 0, 0, 2, [(0x100, 0xFFFFFFFF)])
lan("below-0x100", 0x01, 0x00E0, 0, 0, 2, [(0x100, header(1, 0x0FC)), (0x0FC, header(3, 0))])
lan("reserved-bits", 0x01, 0x00E0, 0, 0, 2,
    [(0x100, header(1, 0x143)), (0x140, header(3, 0)), (0x144, 0xFE445566)])
lan("serial-at-end", 0x01, 0x00E0, 0, 0, 2,
    [(0x100, header(1, 0xFF4)), (0xFF4, header(3, 0)), (0xFF8, 0xFE445566), (0xFFC, 0x112233FF)])
