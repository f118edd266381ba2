#!/usr/bin/env python3
"""Crafted flash images against fwimage: each must be refused with one line and exit 2, or
edited exactly, within bounded memory and time.

Every image is made here from the published layouts (volumes, files, sections, LZMA, PE32).
Each case runs under a 2 GiB address-space limit (ulimit -v) with a timeout that only guards
the suite against a hang. With --report the table gives, per case and per binary, the wall
time, the peak resident memory, the exit status and the first line of the message; with
--before a second binary (an older fwimage) runs beside it. --seeds DIR writes the small
crafted images there (fuzz seeds).

    crafted_inputs.py --fwimage build/tools/fwimage --work /tmp/crafted [--report]
    crafted_inputs.py --fwimage F --board-sim build/tools/board-sim --board-sim-only --work W

board-sim's table (--board-sim) runs under a limit of its own (BOARD_SIM_LIMIT_KIB).
"""
import argparse
import lzma
import os
import re
import struct
import subprocess
import sys
import time
import uuid
import zlib

LIMIT_KIB = 2 * 1024 * 1024  # ulimit -v
BOARD_SIM_LIMIT_KIB = 6 * 1024 * 1024
GUARD_SECONDS = 300


def guid(text):
    return uuid.UUID(text).bytes_le


FFS2 = guid("8C8CE578-8A3D-4F1C-9935-896185C32DD3")
FFS3 = guid("5473C07A-3DCB-4DCA-BD6F-1E9689E7349A")
LZMA_GUID = guid("EE4E5898-3914-4259-9D6E-DC7BD79403CF")
CRC32_GUID = guid("FC1BCDB0-7D31-49AA-936A-A4600D9DD083")
OTHER_GUID = guid("7F2A51C3-0B4E-4D8A-9C61-2E5D8B0A4F17")
TARGET = "0E4C8A62-53D1-4B7F-A6E9-1C3B5D7F9A20"
FILE_A = guid("5B1D3F57-9A2C-4E6B-8D0F-3A5C7E9B1D24")
NEW_FILE = "6C2E4A68-0B3D-4F7A-9E1C-4B6D8F0A2C35"


def align(n, a):
    return (n + a - 1) // a * a


# ---- Sections, files, volumes --------------------------------------------------------------


def section(kind, body, extended=False):
    size = 4 + len(body)
    if extended or size >= 0xFFFFFF:
        return b"\xff\xff\xff" + bytes([kind]) + struct.pack("<I", 8 + len(body)) + body
    return struct.pack("<I", size)[:3] + bytes([kind]) + body


def stream(*sections):
    out = b""
    for s in sections:
        out += b"\0" * (align(len(out), 4) - len(out)) + s
    return out


def guided(definition, body, attributes=0, extra=b"", extended=False):
    common = 8 if extended else 4
    fields = definition + struct.pack("<HH", common + 20 + len(extra), attributes) + extra
    return section(0x02, fields + body, extended)


def crc32_section(body):
    return guided(CRC32_GUID, body, 0x02, struct.pack("<I", zlib.crc32(body)))


def lzma_data(data, trailing=b""):
    packed = lzma.compress(data, format=lzma.FORMAT_ALONE, preset=0)
    return packed[:5] + struct.pack("<Q", len(data)) + packed[13:] + trailing


def lzma_section(data, trailing=b"", extended=False):
    return guided(LZMA_GUID, lzma_data(data, trailing), 0x01, extended=extended)


def ffs_file(name, kind, data, polarity=1, large=False, state=None, attributes=0):
    header_size = 32 if large else 24
    size = header_size + len(data)
    attributes |= 0x01 if large else 0
    if state is None:
        state = 0xF8 if polarity else 0x07
    h = bytearray(name + b"\0\0" + bytes([kind, attributes]))
    h += b"\0\0\0" if large else struct.pack("<I", size)[:3]
    h += b"\0"
    if large:
        h += struct.pack("<Q", size)
    h[16] = (-sum(h)) & 0xFF
    h[17] = 0xAA
    h[23] = state
    return bytes(h) + data


def pad_file(data, polarity):
    return ffs_file(b"\xff" * 16, 0xF0, data, polarity)


def volume(files, name=None, polarity=1, fs=FFS2, length=None, block_map=None):
    erased = b"\xff" if polarity else b"\0"
    map_entries = block_map or [(1, 0)]
    header_length = 56 + 8 * len(map_entries) + 8
    body = bytearray(align(header_length, 8))
    ext_offset = 0
    if name is not None:
        ext_offset = len(body) + 24
        body += pad_file(guid(name) + struct.pack("<I", 20), polarity)
    for f in files:
        body += erased * (align(len(body), 8) - len(body))
        body += f
    if length is None:
        length = align(len(body) + 64, 8)
    body += erased * (length - len(body))
    if block_map is None:
        map_entries = [(1, length)]
    h = bytearray(header_length)
    h[16:32] = fs
    struct.pack_into("<QIIHHHBB", h, 32, length, 0x4856465F,
                     0x0003F6FF | (0x800 if polarity else 0), header_length, 0, ext_offset, 0, 2)
    for i, (blocks, size) in enumerate(map_entries):
        struct.pack_into("<II", h, 56 + 8 * i, blocks, size)
    checksum = (-sum(struct.unpack("<%dH" % (header_length // 2), h))) & 0xFFFF
    struct.pack_into("<H", h, 50, checksum)
    body[:header_length] = h
    return bytes(body)


def freeform(name, *sections, polarity=1):
    return ffs_file(name, 0x02, stream(*sections), polarity)


def fv_image_file(name, *sections, large=False, state=None):
    return ffs_file(name, 0x0B, stream(*sections), large=large, state=state)


def target_volume(size=0x1000, polarity=1, fs=FFS2):
    return volume([], name=TARGET, polarity=polarity, fs=fs, length=size)


def pe32(image_base, size_of_image=0x200, section_alignment=0x20, relocations=True):
    """A PE32 image whose one section lies at the same file offset as its address (it can run
    in place), with one base relocation; without relocations, stripped as a linker strips them
    (flag set, no directory), its code holding an absolute pointer all the same."""
    image = bytearray(0x200)
    image[0:2] = b"MZ"
    struct.pack_into("<I", image, 0x3C, 0x40)
    image[0x40:0x44] = b"PE\0\0"
    struct.pack_into("<HHIIIHH", image, 0x44, 0x14C, 1, 0, 0, 0, 0xE0,
                     0x0102 if relocations else 0x0103)
    opt = 0x58
    struct.pack_into("<H", image, opt, 0x10B)
    struct.pack_into("<II", image, opt + 16, 0x180, 0x180)
    struct.pack_into("<III", image, opt + 28, image_base, section_alignment, 0x20)
    struct.pack_into("<II", image, opt + 56, size_of_image, 0x180)
    struct.pack_into("<H", image, opt + 68, 10)
    struct.pack_into("<I", image, opt + 92, 16)
    if relocations:
        struct.pack_into("<II", image, opt + 96 + 8 * 5, 0x1A0, 12)  # base relocations
    sh = opt + 0xE0
    image[sh:sh + 8] = b".text\0\0\0"
    struct.pack_into("<IIII", image, sh + 8, 0x80, 0x180, 0x80, 0x180)
    struct.pack_into("<I", image, sh + 36, 0x60000020)
    struct.pack_into("<I", image, 0x180, image_base + 0x190)  # an absolute pointer
    if relocations:
        struct.pack_into("<IIHH", image, 0x1A0, 0x180, 12, 0x3000, 0)
    return bytes(image)


# ---- The cases -------------------------------------------------------------------------------

class Case:
    """One command: its exit status and a text its output must hold; `check(out, stdout)` looks
    at a command that succeeded, `setup()` prepares the folder before each run, `limits` are
    ulimit options besides the address-space limit, and `output` is the file a refused
    command must not have written (the default output)."""

    def __init__(self, name, args, expect_exit, expect, check=None, seed=True, setup=None,
                 limits="", output=None, program="fwimage", address_space=None):
        self.name, self.args, self.expect_exit, self.expect = name, args, expect_exit, expect
        self.check, self.seed, self.setup, self.limits = check, seed, setup, limits
        self.output, self.program = output, program
        self.address_space = address_space or LIMIT_KIB


SCRIPT_STAMP = None


def cached(work, name, make):
    """The file `name` made by `make()`, kept in the work folder for the next run of the same
    script (the large images take seconds to make and never change)."""
    global SCRIPT_STAMP
    if SCRIPT_STAMP is None:
        with open(os.path.abspath(__file__), "rb") as f:
            SCRIPT_STAMP = "%08x" % zlib.crc32(f.read())
    path = os.path.join(work, name)
    stamp = path + ".stamp"
    if os.path.exists(path) and os.path.exists(stamp) and open(stamp).read() == SCRIPT_STAMP:
        return path
    write(work, name, make())
    with open(stamp, "w") as f:
        f.write(SCRIPT_STAMP)
    return path


def write(work, name, data):
    path = os.path.join(work, name)
    with open(path, "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)
    return path


def listed_volumes(fwimage, image):
    out = subprocess.run([fwimage, "list", image], capture_output=True, text=True).stdout
    return dict(re.findall(r"volume (\S+) @0x([0-9A-F]+)", out))


def cases(work, fwimage):
    out = os.path.join(work, "out.fd")
    new_file = write(work, "new.ffs",
                     freeform(guid(NEW_FILE), section(0x19, b"inserted" * 4)))
    made = []

    def image(name, data):
        return write(work, name + ".fd", data)

    def insert(path, *extra):
        return ["insert", path, "--volume", TARGET, "--out", out, *extra, new_file]

    # Memory and time the input controls.
    empty_raw = b"\x04\x00\x00\x19"
    made.append(Case("bomb-64MiB-of-empty-sections",
                     ["list", image("bomb64", volume([freeform(FILE_A, lzma_section(
                         empty_raw * (16 << 20)))]))], 2, "budget"))
    made.append(Case("bomb-256MiB-of-empty-sections",
                     ["list", cached(work, "bomb256.fd", lambda: volume([freeform(
                         FILE_A, lzma_section(empty_raw * (64 << 20)))]))], 2, "budget"))
    inner = section(0x19, bytes(8 << 20))
    for level in range(41):
        inner = lzma_section(stream(inner, section(0x19, bytes(8 << 20))))
        if level == 6:
            made.append(Case("lzma-nested-7-deep-8MiB-each",
                             ["list", image("lzma7", volume([freeform(FILE_A, inner)]))], 0,
                             "LZMA"))
    made.append(Case("lzma-nested-41-deep-8MiB-each",
                     ["list", image("lzma41", volume([freeform(FILE_A, inner)]))], 2, "budget"))
    def two_sections():
        big = lzma_section(section(0x19, bytes(200 << 20)))
        return volume([freeform(FILE_A, big, big)])
    two_large = cached(work, "large-sections.fd", two_sections)
    made.append(Case("two-200MiB-sections", ["list", two_large], 2, "budget", seed=False))
    made.append(Case("two-200MiB-sections-budget-raised",
                     ["list", two_large, "--decoded-budget", "512M"], 0, "LZMA", seed=False))

    nested = section(0x19, b"x")
    for _ in range(20000):
        nested = guided(OTHER_GUID, nested)
    made.append(Case("guid-defined-nested-20000", ["list", image("guided20000", volume(
        [freeform(FILE_A, nested)]))], 2, "deeper than the limit"))
    made.append(Case("guid-defined-nested-20000-insert", insert(os.path.join(
        work, "guided20000.fd")), 2, "deeper than the limit", seed=False))
    fv = volume([])
    for _ in range(4000):
        fv = volume([fv_image_file(FILE_A, section(0x17, fv))])
    made.append(Case("volumes-nested-4000", ["list", image("volumes4000", fv)], 2,
                     "deeper than the limit"))

    def depex_file(nots):
        return ffs_file(FILE_A, 0x06, stream(lzma_section(
            stream(section(0x1B, b"\x06" + b"\x05" * nots + b"\x08")))))
    made.append(Case("depex-160K-NOT", ["list", image("depex160k", volume(
        [depex_file(160000)]))], 0, "nested deeper than 256"))
    made.append(Case("depex-4Mi-NOT-in-LZMA", ["list", image("depex4m", volume(
        [depex_file(4 << 20)]))], 0, "nested deeper than 256"))
    description = write(work, "parens.txt",
                        "module m\nfile-guid %s\ntype PEIM\ndepex %sTRUE\n" %
                        (NEW_FILE, "(" * 200000))
    pe = write(work, "plain.efi", pe32(0x10000))
    made.append(Case("make-ffs-200K-parentheses", ["make-ffs", "--description", description,
                     "--module", "m", "--image", pe, "--out", out], 2, "nested deeper than",
                     seed=False))

    # Edits that must be exact.
    polarity0 = image("polarity0", volume([fv_image_file(
        FILE_A, section(0x17, target_volume(polarity=0)))]))

    def polarity_kept(path, _):
        data = open(path, "rb").read()
        at = data.find(guid(NEW_FILE))
        return at >= 0 and data[at + 23] == 0x07, "inserted file's state byte for polarity 0"
    made.append(Case("insert-into-polarity-0", insert(polarity0), 0, "inserted",
                     polarity_kept))

    large_file = image("large-file", volume([fv_image_file(
        FILE_A, section(0x17, target_volume()), large=True, state=0xF0)], fs=FFS3))

    def large_kept(path, _):
        data = open(path, "rb").read()
        at = data.find(FILE_A)
        ok = data[at + 19] & 1 and data[at + 23] == 0xF0
        ok = ok and listed_volumes(fwimage, path).get(TARGET) == \
            listed_volumes(fwimage, large_file).get(TARGET)
        return ok, "large-file header, state 0xF0 and nested volume address kept"
    made.append(Case("insert-under-large-file", insert(large_file), 0, "inserted", large_kept))

    crc = image("crc32-guided", volume([fv_image_file(
        FILE_A, crc32_section(section(0x17, target_volume())))]))

    def crc_kept(path, _):
        data = open(path, "rb").read()
        at = data.find(CRC32_GUID)
        size = int.from_bytes(data[at - 4:at - 1], "little")
        offset, attributes, stored = struct.unpack_from("<HHI", data, at + 16)
        body = data[at - 4 + offset:at - 4 + size]
        return (offset == 28 and attributes == 2 and stored == zlib.crc32(body) and
                guid(NEW_FILE) in body), "DataOffset 28 kept and CRC32 recomputed"
    made.append(Case("insert-under-crc32-guided", insert(crc), 0, "inserted", crc_kept))

    extended = image("extended-header", volume([fv_image_file(
        FILE_A, lzma_section(stream(section(0x17, target_volume())), extended=True))]))

    def extended_kept(path, _):
        data = open(path, "rb").read()
        at = data.find(LZMA_GUID)
        return (data[at - 8:at - 5] == b"\xff\xff\xff" and
                struct.unpack_from("<H", data, at + 16)[0] == 28), "extended header kept"
    made.append(Case("insert-under-extended-lzma-header", insert(extended), 0, "inserted",
                     extended_kept))

    # An image that runs in place behind an LZMA section that the edit rebuilds (smaller: the
    # original stream carries trailing bytes): it would move, so the edit is refused.
    def xip(base):
        return volume([ffs_file(FILE_A, 0x06, stream(
            lzma_section(stream(section(0x17, target_volume())), trailing=b"\0" * 64),
            section(0x10, pe32(base))))], length=0x4000)
    draft = xip(0)
    at = draft.find(b"MZ\0\0")
    xip_image = image("xip-behind-lzma", xip((1 << 32) - len(draft) + at))
    made.append(Case("insert-would-move-xip-image", insert(xip_image), 2,
                     "linked for"))

    files16 = [write(work, "big%d.ffs" % i, freeform(guid("1%07X-0000-4000-8000-000000000000"
                                                           % i), section(0x19, bytes(8 << 20))))
               for i in range(2)]
    host3 = image("ffs3-host", volume([], name=TARGET, fs=FFS3, length=0x2000000))

    def where_reported(path, result):
        reported = re.search(r"added at 0x([0-9A-F]+)", result)
        listed = listed_volumes(fwimage, path).get("3A5B0C71-9E2D-4F68-B1A4-6C0D8E27F5B3")
        return (reported is not None and listed == reported.group(1),
                "volume listed at the address reported")
    made.append(Case("add-volume-16MiB-into-ffs3", ["add-volume", host3, "--out", out,
                     *files16], 0, "added at", where_reported, seed=False))
    host2 = image("ffs2-host", volume([], name=TARGET, length=0x2000000))
    made.append(Case("add-volume-16MiB-into-ffs2", ["add-volume", host2, "--out", out,
                     *files16], 2, "FFS3", seed=False))

    # Smaller faults.
    made.append(Case("short-version-sections", ["list", image("short-version", volume([
        freeform(FILE_A, section(0x14, b""), section(0x14, b"\x01"))]))], 0,
        "too short for a build number"))
    made.append(Case("block-map-overflow", ["list", image("block-map", volume(
        [], length=0x1000, block_map=[(0x80000000, 0x80000000)] * 4 + [(1, 0x1000)]))], 2,
        "block map covers more"))
    huge = write(work, "huge.ffs", ffs_file(guid(NEW_FILE), 0x06, stream(
        section(0x10, pe32(0x400000, size_of_image=0xFFFFF000)))))
    made.append(Case("pe-size-of-image-4GiB", ["insert", image("pe-host", volume(
        [fv_image_file(FILE_A, section(0x17, target_volume()))])), "--volume", TARGET,
        "--rebase", "0xFFF00000", "--out", out, huge], 2, "above 4 GiB"))
    aligned = write(work, "aligned.efi", pe32(0x10000, section_alignment=0x80000000))
    module = write(work, "module.txt", "module m\nfile-guid %s\ntype PEIM\n" % NEW_FILE)
    made.append(Case("make-ffs-alignment-2GiB", ["make-ffs", "--description", module,
                     "--module", "m", "--image", aligned, "--out", out], 2,
                     "above the largest file alignment", seed=False))
    made.append(Case("build-number-text", ["make-ffs", "--description", write(
        work, "build-x.txt", "module m\nbuild x\n"), "--module", "m", "--image", pe, "--out",
        out], 2, "not a number from 0 to 65535", seed=False))
    made.append(Case("build-number-70000", ["make-ffs", "--description", write(
        work, "build-70000.txt", "module m\nbuild 70000\n"), "--module", "m", "--image", pe,
        "--out", out], 2, "not a number from 0 to 65535", seed=False))
    made.append(Case("make-volume-size-2^63", ["make-volume", "--size", "0x7FFFFFFFFFFFF000",
                     "--out", out, new_file], 2, "out of range", seed=False))
    made.append(Case("flash-base-past-the-top", ["list", polarity0, "--flash-base",
                     "0xFFFFFFFFFFFFFF00"], 2, "past the end of the address space", seed=False))
    made.append(Case("number-above-64-bits", ["list", polarity0, "--flash-base",
                     "0x10000000000000000"], 2, "out of range", seed=False))
    made.append(Case("guid-of-36-dashes", ["insert", polarity0, "--volume", "-" * 36, "--out",
                     out, new_file], 2, "is not a GUID", seed=False))
    made += second_review_cases(work, fwimage, out, new_file, image, insert)
    return made


PEI_APRIORI = guid("1B45CC0A-156A-428A-AF62-49864DA0E6E6")
DXE_APRIORI = guid("FC510EE7-FFDC-11D4-BD41-0080C73C8881")
FILE_B = guid("8E2A4C6D-1F3B-4A5C-9D7E-0B2C4D6E8F10")
VOLUME_B = "9F3B5D7E-2A4C-4B6D-8E0F-1C3D5E7F9A21"
WRAPPER = guid("C4E6A8B0-3D5F-4C7E-8A1B-5D7F9B1D3F46")


def ui_section(text):
    return section(0x15, text.encode("utf-16-le") + b"\0\0")


def version_section(build, text):
    return section(0x14, struct.pack("<H", build) + text.encode("utf-16-le") + b"\0\0")


def empty_files(count, name=FILE_A, bad=False):
    """`count` files of one name, header only (24 bytes each); with `bad`, each with a wrong
    header checksum."""
    one = bytearray(ffs_file(name, 0x02, b""))
    if bad:
        one[16] ^= 0x55
    return bytes(one) * count


def raw_volume(body, name=None, polarity=1):
    """A volume around files laid out already (8-byte aligned), length a multiple of 8."""
    return volume([body], name=name, polarity=polarity)


def second_review_cases(work, fwimage, out, new_file, image, insert):
    made = []

    def ffs(name, data):
        return write(work, name + ".ffs", data)

    def in_lzma(inner_volume):
        """A top-level volume whose one file holds `inner_volume` in an LZMA section."""
        return volume([fv_image_file(WRAPPER, lzma_section(stream(section(0x17, inner_volume))))])

    # -- Time and memory from small inputs --------------------------------------------------
    long_name = "N" * 200000
    apriori_long = image("apriori-long-name", volume([
        freeform(FILE_B, ui_section(long_name)),
        ffs_file(DXE_APRIORI, 0x02, stream(section(0x19, FILE_B * 20000)))]))
    def cut_at_256(_, stdout):
        shown = '"' + "N" * 256 + '..." (200000 characters)'
        return (stdout.count(shown) == 20002 and "N" * 257 not in stdout,
                "the name cut at 256 characters on its file, section and a-priori lines")
    made.append(Case("apriori-20000-lines-of-a-200000-character-name", ["list", apriori_long], 0,
                     "(200000 characters)", cut_at_256))
    apriori_huge = image("apriori-1M-entries", in_lzma(volume([
        ffs_file(DXE_APRIORI, 0x02, stream(section(0x19, FILE_B * 1000000)))])))
    made.append(Case("apriori-1M-entries-in-lzma", ["list", apriori_huge], 2, "a-priori lists"))

    same_guid = in_lzma(raw_volume(empty_files(500000)))
    same = image("same-guid-500000", same_guid)
    made.append(Case("same-guid-500000-list-json", ["list", "--json", same], 0, '"entries"'))
    made.append(Case("same-guid-500000-extract", ["extract", same, "--file", str(uuid.UUID(
        bytes_le=FILE_A)).upper(), "--out", out], 0, "extracted file", seed=False))
    made.append(Case("same-guid-500000-remove", ["remove", same, "--file", str(uuid.UUID(
        bytes_le=FILE_A)).upper(), "--out", out], 2, "500000 times in", seed=False))
    made.append(Case("same-guid-500000-check", ["check", same], 0, "0 fault(s)", seed=False))
    damaged_same = image("same-guid-500000-damaged", in_lzma(raw_volume(
        empty_files(250000) + empty_files(1, bad=True) + empty_files(250000))))
    made.append(Case("same-guid-500000-damaged-list", ["list", damaged_same], 2, "FAULT"))

    bad_files = cached(work, "damaged-10M-files.fd", lambda: in_lzma(raw_volume(
        empty_files(10 << 20, bad=True))))
    made.append(Case("damaged-volume-10M-bad-files", ["list", bad_files], 2, "budget"))

    def depex(pushes):
        push = b"\x02" + FILE_B
        return push + (push + b"\x03") * pushes + b"\x08"
    made.append(Case("depex-13M-push-and-in-lzma", ["list", cached(work, "depex13m.fd", lambda:
        volume([ffs_file(FILE_A, 0x07, stream(lzma_section(stream(section(
            0x13, depex(6500000))))))]))], 0, "more than 4096 opcodes"))
    made.append(Case("depex-600K-opcodes-one-wide-line", ["list", image("depex600k", volume([
        ffs_file(FILE_A, 0x07, stream(lzma_section(stream(section(0x13, depex(300000))))))]))],
        0, "more than 4096 opcodes"))

    def many_volumes():
        tiny = volume([])
        return in_lzma(raw_volume(b"".join(
            fv_image_file(guid("%08X-0000-4000-8000-000000000000" % i), section(0x17, tiny)) +
            b"\xff" * (align(24 + 4 + len(tiny), 8) - (24 + 4 + len(tiny)))
            for i in range(330000))))
    volumes330k = cached(work, "volumes-330000.fd", many_volumes)
    # Within the default budget they are refused; with room for them they are listed, each
    # volume's position found through the index.
    made.append(Case("tiny-volumes-330000-list", ["list", volumes330k], 2, "budget"))
    made.append(Case("tiny-volumes-330000-list-budget-1G", ["list", volumes330k,
                     "--decoded-budget", "1G"], 0, "#330001", seed=False))
    made.append(Case("tiny-volumes-330000-list-json-budget-1G", ["list", "--json", volumes330k,
                     "--decoded-budget", "1G"], 0, '"faults": 0', seed=False))
    sections700k = image("sections-700000", volume([freeform(FILE_A, lzma_section(
        b"\x04\x00\x00\x19" * 700000))]))
    made.append(Case("empty-sections-700000-list-json", ["list", "--json", sections700k], 0,
                     '"faults": 0'))

    bare = cached(work, "bare-200MiB.ffs", lambda: freeform(FILE_A, lzma_section(section(
        0x19, bytes(200 << 20)))))
    made.append(Case("ffs-file-200MiB-in-lzma-budget-16M", ["list", bare, "--decoded-budget",
                     "16M"], 2, "budget", seed=False))

    # -- Edits that must be exact --------------------------------------------------------------
    old_a = ffs_file(FILE_A, 0x02, stream(section(0x19, b"old" * 8)), polarity=0)
    replace0 = image("replace-polarity-0", volume([old_a], name=TARGET, polarity=0))
    replacement = ffs("replacement-a", freeform(FILE_A, section(0x19, b"new" * 8)))

    def replaced_valid(path, _):
        data = open(path, "rb").read()
        at = data.find(FILE_A)
        listing = subprocess.run([fwimage, "list", path], capture_output=True, text=True).stdout
        return (data[at + 23] == 0x07 and "section RAW" in listing,
                "state byte 0x07 for polarity 0 and the file's section listed")
    made.append(Case("replace-into-polarity-0", ["replace", replace0, "--out", out, replacement],
                     0, "replaced file", replaced_valid))

    large = ffs("large-file", ffs_file(guid(NEW_FILE), 0x02, stream(section(0x19, b"L" * 3)),
                                       large=True))
    large_old = image("replace-large-host", volume([ffs_file(guid(NEW_FILE), 0x02, stream(
        section(0x19, b"small")))], name=TARGET))
    made.append(Case("replace-large-file-into-ffs2", ["replace", large_old, "--out", out, large],
                     2, "only an FFS3 volume holds"))

    def ffs3_volume(path, _):
        data = open(path, "rb").read()
        return data[16:32] == FFS3 and data.find(guid(NEW_FILE)) > 0, "FFS3 volume with the file"
    made.append(Case("make-volume-with-a-large-file", ["make-volume", "--out", out, large], 0, "",
                     ffs3_volume, seed=False))

    def ffs3_inner(path, _):
        import json
        listing = json.loads(subprocess.run([fwimage, "list", "--json", path],
                                            capture_output=True, text=True).stdout)
        inner = [e for e in listing["entries"] if e["kind"] == "volume" and e["depth"] > 0]
        files = [e["name"] for e in listing["entries"] if e["kind"] == "file"]
        return (len(inner) == 1 and inner[0]["fileSystem"] ==
                "5473C07A-3DCB-4DCA-BD6F-1E9689E7349A" and NEW_FILE in files,
                "new volume FFS3 with the large file listed")
    made.append(Case("add-volume-with-a-large-file", ["add-volume", image(
        "add-volume-host", volume([], name=TARGET, length=0x4000)), "--out", out, large], 0,
        "added at", ffs3_inner))

    stripped = ffs("stripped-peim", ffs_file(guid(NEW_FILE), 0x06, stream(section(
        0x10, pe32(0x10000, relocations=False)))))
    host = image("xip-host", volume([fv_image_file(FILE_A, section(0x17, target_volume()))]))
    made.append(Case("insert-peim-relocations-stripped", ["insert", host, "--volume", TARGET,
                     "--out", out, stripped], 2, "no base relocations"))

    crc_peim = ffs("crc32-peim", ffs_file(guid(NEW_FILE), 0x06, stream(crc32_section(stream(
        section(0x10, pe32(0x10000)))))))

    def rebased_where_it_lies(path, _):
        data = open(path, "rb").read()
        at = data.find(b"MZ\0\0")
        base = struct.unpack_from("<I", data, at + 0x58 + 28)[0]
        pointer = struct.unpack_from("<I", data, at + 0x180)[0]
        crc_at = data.find(CRC32_GUID)
        size = int.from_bytes(data[crc_at - 4:crc_at - 1], "little")
        offset, _, stored = struct.unpack_from("<HHI", data, crc_at + 16)
        body = data[crc_at - 4 + offset:crc_at - 4 + size]
        linked = (1 << 32) - len(data) + at
        return (base == linked and pointer == linked + 0x190 and stored == zlib.crc32(body),
                "image in the CRC32 section rebased to where it lies, pointer relocated, CRC32 "
                "recomputed")
    made.append(Case("insert-peim-in-crc32-section", ["insert", host, "--volume", TARGET,
                     "--out", out, crc_peim], 0, "rebased", rebased_where_it_lies))
    made.append(Case("insert-peim-in-crc32-section-rebase-none", ["insert", host, "--volume",
                     TARGET, "--rebase", "none", "--out", out, crc_peim], 2, "linked for"))

    volume_b = volume([freeform(FILE_B, section(0x19, b"B" * 16))], name=VOLUME_B)
    two = image("two-volumes-in-one-section", volume([fv_image_file(FILE_A, section(
        0x17, target_volume() + volume_b))]))

    def b_kept(path, _):
        data = open(path, "rb").read()
        listing = subprocess.run([fwimage, "list", path], capture_output=True, text=True).stdout
        return (volume_b in data and VOLUME_B in listing and NEW_FILE in listing,
                "volume B kept byte for byte and listed beside the new file")
    made.append(Case("insert-into-first-of-two-volumes", insert(two), 0, "inserted", b_kept))
    made.append(Case("list-two-volumes-in-one-section", ["list", two], 0, VOLUME_B, seed=False))

    apriori17 = image("apriori-17-bytes", volume([ffs_file(DXE_APRIORI, 0x02, stream(section(
        0x19, FILE_B + b"\x01")))], name=TARGET))
    made.append(Case("apriori-17-bytes-check", ["check", apriori17], 1, "not a whole number"))
    driver = ffs("driver", ffs_file(guid("7D3F5B1A-9C2E-4A6D-8B0F-2E4C6A8D0F13"), 0x07, stream(
        section(0x19, b"driver"))))
    peim = ffs("peim", ffs_file(guid("8E4A6C2B-0D3F-4B7E-9C1A-3F5D7B9E1A24"), 0x06, stream(
        section(0x19, b"peim"))))
    made.append(Case("apriori-17-bytes-insert", ["insert", apriori17, "--volume", TARGET,
                     "--apriori", "--out", out, driver], 2, "not a whole number", seed=False))
    made.append(Case("apriori-peim-and-driver-together", ["insert", image(
        "apriori-mix-host", target_volume(0x2000)), "--volume", TARGET, "--apriori",
        "--allow-phase", "--out", out, peim, driver], 2, "different a-priori lists",
        seed=False))

    # -- Output paths ----------------------------------------------------------------------------
    victim = os.path.join(work, "victim.txt")

    def plant():
        with open(victim, "w") as f:
            f.write("keep me")
        planted = out + ".fwimage-tmp"
        if os.path.lexists(planted):
            os.remove(planted)
        os.symlink(victim, planted)

    def victim_kept(path, _):
        return (open(victim, "rb").read() == b"keep me" and os.path.isfile(path) and
                not os.path.islink(path), "planted symlink's target untouched, OUT regular")
    made.append(Case("symlink-at-the-old-temporary-name", insert(polarity0_path(work)), 0,
                     "inserted", victim_kept, seed=False, setup=plant))

    fifo = os.path.join(work, "out.fifo")

    def make_fifo():
        if not os.path.exists(fifo):
            os.mkfifo(fifo)
    made.append(Case("out-a-fifo", ["insert", polarity0_path(work), "--volume", TARGET, "--out",
                     fifo, new_file], 2, "a FIFO", seed=False, setup=make_fifo))

    in_place = os.path.join(work, "in-place.fd")

    def private_copy():
        with open(polarity0_path(work), "rb") as f, open(in_place, "wb") as g:
            g.write(f.read())
        os.chmod(in_place, 0o600)

    def mode_kept(_, __):
        return (os.stat(in_place).st_mode & 0o777) == 0o600, "mode 0600 kept"
    made.append(Case("in-place-edit-of-a-0600-image", ["insert", in_place, "--volume", TARGET,
                     "--out", in_place, new_file], 0, "inserted", mode_kept, seed=False,
                     setup=private_copy))

    link, link_target = os.path.join(work, "out-link.fd"), os.path.join(work, "link-target.fd")

    def make_link():
        with open(link_target, "wb") as f:
            f.write(b"old")
        if os.path.lexists(link):
            os.remove(link)
        os.symlink("link-target.fd", link)

    def written_through(_, __):
        return (os.path.islink(link) and guid(NEW_FILE) in open(link_target, "rb").read(),
                "symlink kept, its target replaced")
    made.append(Case("out-a-symlink", ["insert", polarity0_path(work), "--volume", TARGET,
                     "--out", link, new_file], 0, "inserted", written_through, seed=False,
                     setup=make_link))

    def no_leftovers(_, __):
        return True, ""
    made.append(Case("file-size-limit-8-KiB", ["insert", image("large-host", volume(
        [fv_image_file(FILE_A, section(0x17, target_volume()))], length=0x8000)), "--volume",
        TARGET, "--out", out, new_file], 2, "File too large", seed=False, limits="-f 8",
        check=no_leftovers))

    # -- Output that misleads ------------------------------------------------------------------
    forged = ("Good\nfile 66666666-6666-4666-8666-666666666666 DRIVER @0x0 size 0x100 "
              "\"TrustedDriver\"")
    escapes = image("escapes", volume([freeform(FILE_A, ui_section(forged), version_section(
        1, "\x1b[2J\x1b[8mhidden"))]))

    def nothing_forged(_, stdout):
        lines = [l.strip() for l in stdout.splitlines()]
        return (not any(l.startswith("file 6666") for l in lines) and "\x1b" not in stdout,
                "no forged line, no raw escape sequence")
    made.append(Case("ui-name-with-a-forged-line-and-escapes", ["list", escapes], 0, "\\n",
                     nothing_forged))

    odd_path = os.path.join(work, os.fsdecode(b"image-\xff\xfe.fd"))

    def odd_copy():
        with open(polarity0_path(work), "rb") as f, open(odd_path, "wb") as g:
            g.write(f.read())

    def json_path(_, stdout):
        import json
        j = json.loads(stdout)
        return (j["imageBytes"].endswith(b"image-\xff\xfe.fd".hex().upper()) and
                "\\xFF\\xFE" in j["image"], "path escaped and its bytes given")
    made.append(Case("non-utf8-path-json", ["list", "--json", odd_path], 0, '"imageBytes"',
                     json_path, seed=False, setup=odd_copy))

    no_ui = image("apriori-file-without-ui", volume([
        freeform(FILE_B, section(0x19, b"no name")),
        ffs_file(DXE_APRIORI, 0x02, stream(section(0x19, FILE_B)))]))
    made.append(Case("apriori-entry-without-ui-name", ["list", no_ui], 0,
                     "in the image, without a UI name"))
    twice = image("twice-in-one-volume", volume([freeform(FILE_B, section(0x19, b"1")),
                                                 freeform(FILE_B, section(0x19, b"2"))]))
    made.append(Case("remove-file-twice-in-one-volume", ["remove", twice, "--file", str(
        uuid.UUID(bytes_le=FILE_B)).upper(), "--out", out], 2, "2 times in", seed=False))

    def nothing_rebased(_, stdout):
        return "rebased" not in stdout, "no rebasing reported"
    made.append(Case("insert-without-xip-says-no-rebase", insert(polarity0_path(work)), 0,
                     "inserted", nothing_rebased, seed=False))
    return made


def polarity0_path(work):
    return os.path.join(work, "polarity0.fd")


# ---- board-sim ---------------------------------------------------------------------------


def nvar(name, data_size):
    body = name.encode() + b"\0" + bytes(data_size)
    return b"NVAR" + struct.pack("<H", 11 + len(body)) + b"\x83\0\0\0\0" + body


def board_sim_cases(work):
    """board-sim's inputs: files read up to their cap, a pool that runs out, a walk whose length
    follows the input, option values that are refused."""
    made = []

    # The emulator reserves a translation buffer per processor mode: board-sim runs under a
    # limit of its own.
    def sim(name, args, expect_exit, expect, **kw):
        made.append(Case(name, args, expect_exit, expect, seed=False, program="board-sim",
                         address_space=BOARD_SIM_LIMIT_KIB, **kw))

    sim("board-sim-std-defaults-dev-zero", ["--std-defaults", "/dev/zero"], 2,
        "more than the cap of 16777216 bytes")
    sparse = os.path.join(work, "sparse-6GiB.bin")

    def make_sparse():
        with open(sparse, "wb") as f:
            f.truncate(6 << 30)
    sim("board-sim-std-defaults-6GiB-sparse", ["--std-defaults", sparse], 2,
        "6442450944 bytes, more than the cap", setup=make_sparse)
    records = write(work, "records-75000.bin", nvar("A", 0) * 75000)
    sim("board-sim-panel-75000-records", ["--board-type", "1", "--std-defaults", records], 0,
        "Board")
    big = write(work, "records-12MiB.bin", nvar("A", 0) * ((12 << 20) // 13))
    sim("board-sim-std-defaults-12MiB-past-the-pool", ["--board-type", "1", "--std-defaults",
        big], 0, "Board")
    sim("board-sim-400-capabilities", ["--root-port", "0:28.0,caps=" + "/".join(["4"] * 400)],
        2, "cannot be set up")
    sim("board-sim-bad-option-value", ["--board-type", "x"], 2, "is not a board type")
    not_images = os.path.join(work, "not-images")

    def make_not_images():
        os.makedirs(not_images, exist_ok=True)
        for name in ("board_pei.te", "board_dxe.efi", "board_smm.efi"):
            write(not_images, name, b"not an image" * 8)
    sim("board-sim-images-that-are-not-images", ["--images", not_images], 2,
        "is not a TE image", setup=make_not_images)
    return made


def run(binary, args, work, limits="", address_space=None):
    """Runs one command under the memory limit; returns exit status, stdout, stderr, seconds
    and peak resident memory in KiB (GNU time's, where it is installed: this script's own
    high-water mark would carry over to a child it forks)."""
    out_path, err_path = os.path.join(work, "stdout.txt"), os.path.join(work, "stderr.txt")
    peak_path = os.path.join(work, "peak.txt")
    timer = ["/usr/bin/time", "-q", "-o", peak_path, "-f", "%M"] \
        if os.path.exists("/usr/bin/time") else []
    started = time.monotonic()
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        child = subprocess.Popen(
            ["bash", "-c", 'ulimit -v %d %s; exec "$@"' % (address_space or LIMIT_KIB, limits),
             "fwimage", *timer,
             binary, *args], stdout=out, stderr=err)
        try:
            child.wait(timeout=GUARD_SECONDS)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
    elapsed = time.monotonic() - started
    peak = 0
    if timer:
        with open(peak_path) as f:
            numbers = re.findall(r"^\d+$", f.read(), re.M)
            peak = int(numbers[-1]) if numbers else 0
    with open(out_path, errors="replace") as out, open(err_path, errors="replace") as err:
        return child.returncode, out.read(), err.read(), elapsed, peak


def first_line(text):
    """The first line of a message, shortened in the middle (its end says what was refused)."""
    lines = [l for l in text.splitlines() if l.strip()]
    line = lines[0] if lines else ""
    return line if len(line) <= 150 else line[:60] + " ... " + line[-85:]


def main():
    global GUARD_SECONDS
    parser = argparse.ArgumentParser()
    parser.add_argument("--fwimage", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--before")
    parser.add_argument("--board-sim", help="board-sim, for its own table of cases")
    parser.add_argument("--board-sim-before")
    parser.add_argument("--board-sim-only", action="store_true",
                        help="run only board-sim's table")
    parser.add_argument("--report", action="store_true")
    parser.add_argument("--seeds")
    parser.add_argument("--only")
    parser.add_argument("--guard", type=int, default=GUARD_SECONDS,
                        help="seconds after which a command is killed")
    options = parser.parse_args()
    GUARD_SECONDS = options.guard
    os.makedirs(options.work, exist_ok=True)
    failures = 0
    passed = 0
    all_cases = [] if options.board_sim_only else cases(options.work, options.fwimage)
    if options.board_sim:
        all_cases += board_sim_cases(options.work)
    for case in all_cases:
        if options.only and not re.search(options.only, case.name):
            continue
        if options.seeds and case.seed and case.args[1].endswith(".fd"):
            data = open(case.args[1], "rb").read()
            if len(data) <= 1 << 20:
                write(options.seeds, "crafted-" + case.name, data)
        out = os.path.join(options.work, "out.fd")
        if os.path.exists(out):
            os.remove(out)
        if case.setup:
            case.setup()
        binary = options.fwimage if case.program == "fwimage" else options.board_sim
        code, stdout, stderr, seconds, peak = run(binary, case.args, options.work, case.limits,
                                                  case.address_space)
        problems = []
        if code != case.expect_exit:
            problems.append("exit %d, expected %d" % (code, case.expect_exit))
        if case.expect not in stdout + stderr:
            problems.append("no '%s' in the output" % case.expect)
        if code == 2:
            if len(stderr.strip().splitlines()) != 1:
                problems.append("not one line on stderr")
            if os.path.exists(out):
                problems.append("an output file was written")
        leftovers = [n for n in os.listdir(options.work)
                     if n.startswith(".") and ".fwimage-" in n]
        if leftovers:
            problems.append("temporary files left: " + ", ".join(leftovers))
            for n in leftovers:
                os.remove(os.path.join(options.work, n))
        if code == 0 and case.check is not None:
            ok, what = case.check(out, stdout)
            if not ok:
                problems.append("not kept: " + what)
        message = first_line(stderr)
        if code == 0 and case.expect in stdout:
            message = first_line(next((l for l in stdout.splitlines() if case.expect in l),
                                      stdout).strip())
        if options.report:
            print("| %s | after | %.2f s | %d MiB | %d | %s |" %
                  (case.name, seconds, peak // 1024, code, message))
            before = options.before if case.program == "fwimage" else options.board_sim_before
            if before:
                if os.path.exists(out):
                    os.remove(out)
                if case.setup:
                    case.setup()
                b = run(before, case.args, options.work, case.limits, case.address_space)
                verdict = ""
                if b[0] == 0 and case.check is not None:
                    ok, what = case.check(out, b[1])
                    verdict = " (kept: %s)" % what if ok else " (NOT kept: %s)" % what
                print("| %s | before | %.2f s | %d MiB | %d | %s%s |" %
                      (case.name, b[3], b[4] // 1024, b[0], first_line(b[2] or b[1]), verdict))
                for n in os.listdir(options.work):
                    if ".fwimage-" in n:  # what an older binary leaves behind
                        os.remove(os.path.join(options.work, n))
        if problems:
            failures += 1
            print("FAIL %s: %s\n  stdout: %s\n  stderr: %s" %
                  (case.name, "; ".join(problems), stdout[-600:], stderr[-600:]))
        else:
            passed += 1
            if not options.report:
                print("ok   %s (%.2f s, %d MiB)" % (case.name, seconds, peak // 1024))
    print("%d passed, %d failed" % (passed, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
