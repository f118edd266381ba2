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


def pe32(image_base, size_of_image=0x200, section_alignment=0x20):
    """A PE32 image whose one section lies at the same file offset as its address (it can run
    in place), with one base relocation."""
    image = bytearray(0x200)
    image[0:2] = b"MZ"
    struct.pack_into("<I", image, 0x3C, 0x40)
    image[0x40:0x44] = b"PE\0\0"
    struct.pack_into("<HHIIIHH", image, 0x44, 0x14C, 1, 0, 0, 0, 0xE0, 0x0102)
    opt = 0x58
    struct.pack_into("<H", image, opt, 0x10B)
    struct.pack_into("<II", image, opt + 16, 0x180, 0x180)
    struct.pack_into("<III", image, opt + 28, image_base, section_alignment, 0x20)
    struct.pack_into("<II", image, opt + 56, size_of_image, 0x180)
    struct.pack_into("<H", image, opt + 68, 10)
    struct.pack_into("<I", image, opt + 92, 16)
    struct.pack_into("<II", image, opt + 96 + 8 * 5, 0x1A0, 12)  # base relocations
    sh = opt + 0xE0
    image[sh:sh + 8] = b".text\0\0\0"
    struct.pack_into("<IIII", image, sh + 8, 0x80, 0x180, 0x80, 0x180)
    struct.pack_into("<I", image, sh + 36, 0x60000020)
    struct.pack_into("<IIHH", image, 0x1A0, 0x180, 12, 0x3000, 0)
    return bytes(image)


# ---- The cases -------------------------------------------------------------------------------

class Case:
    def __init__(self, name, args, expect_exit, expect, check=None, seed=True):
        self.name, self.args, self.expect_exit, self.expect = name, args, expect_exit, expect
        self.check, self.seed = check, seed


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
                     ["list", image("bomb256", volume([freeform(FILE_A, lzma_section(
                         empty_raw * (64 << 20)))]))], 2, "budget"))
    inner = section(0x19, bytes(8 << 20))
    for level in range(41):
        inner = lzma_section(stream(inner, section(0x19, bytes(8 << 20))))
        if level == 6:
            made.append(Case("lzma-nested-7-deep-8MiB-each",
                             ["list", image("lzma7", volume([freeform(FILE_A, inner)]))], 0,
                             "LZMA"))
    made.append(Case("lzma-nested-41-deep-8MiB-each",
                     ["list", image("lzma41", volume([freeform(FILE_A, inner)]))], 2, "budget"))
    big = section(0x19, bytes(200 << 20))
    two_large = image("large-sections", volume([freeform(FILE_A, lzma_section(big),
                                                         lzma_section(big))]))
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
    return made


def run(binary, args, work):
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
            ["bash", "-c", 'ulimit -v %d; exec "$@"' % LIMIT_KIB, "fwimage", *timer, binary,
             *args], stdout=out, stderr=err)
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
    for case in cases(options.work, options.fwimage):
        if options.only and not re.search(options.only, case.name):
            continue
        if options.seeds and case.seed and case.args[1].endswith(".fd"):
            data = open(case.args[1], "rb").read()
            if len(data) <= 1 << 20:
                write(options.seeds, "crafted-" + case.name, data)
        out = os.path.join(options.work, "out.fd")
        if os.path.exists(out):
            os.remove(out)
        code, stdout, stderr, seconds, peak = run(options.fwimage, case.args, options.work)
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
        if code == 0 and case.check is not None:
            ok, what = case.check(out, stdout)
            if not ok:
                problems.append("not kept: " + what)
        message = first_line(stderr)
        if code == 0 and case.expect in stdout:
            message = first_line(next(l for l in stdout.splitlines() if case.expect in l).strip())
        if options.report:
            print("| %s | after | %.2f s | %d MiB | %d | %s |" %
                  (case.name, seconds, peak // 1024, code, message))
            if options.before:
                if os.path.exists(out):
                    os.remove(out)
                b = run(options.before, case.args, options.work)
                verdict = ""
                if b[0] == 0 and case.check is not None:
                    ok, what = case.check(out, b[1])
                    verdict = " (kept: %s)" % what if ok else " (NOT kept: %s)" % what
                print("| %s | before | %.2f s | %d MiB | %d | %s%s |" %
                      (case.name, b[3], b[4] // 1024, b[0], first_line(b[2] or b[1]), verdict))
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
