# gdb extension for the board modules running in a UEFI/PI firmware under QEMU's gdb stub (or
# any gdb stub that reads memory as the processor sees it). Load it with
#
#     source tools/gdb/board_modules.py
#
# Commands:
#   board-symbols          finds where the firmware placed board_pei, board_dxe and board_smm
#                          and loads each one's symbol file there (add-symbol-file with the
#                          section addresses)
#   board-follow           loads each module's symbol file as the firmware loads the module,
#                          before its entry point runs, so that breakpoints set by name or
#                          file:line beforehand take effect (see docs/debugging.md)
#   board-continue         continues through the stops that board-follow needs
#   set board-symbols-dir  the folder of the symbol files (default: build/images of this tree;
#                          as installed by the package, /usr/share/board-firmware)
#   $board_system_table()  the EFI system table's address
#
# Where each module is looked for:
#   board_pei  its TE image in the firmware volumes of the flash (the top 16 MiB below 4 GiB),
#              run in place; or, when the PEI core has copied it to memory, the copy that the
#              processor is executing (or one in a range given with --scan). board-follow, from
#              reset on a 32-bit view of the processor, also follows it into the copy that a PEI
#              core makes after permanent memory (see Follower)
#   board_dxe  the UEFI debug image information table, reached through the
#              EFI_SYSTEM_TABLE_POINTER that the firmware places on a 4 MiB boundary; the entry
#              is the one whose loaded image's file path names board_dxe's file GUID, or whose
#              image headers are board_dxe's
#   board_smm  SMRAM, readable only while the processor is in SMM: the PE images around the
#              stopped processor's instruction pointer
#
# A symbol file is loaded only where the image in memory is the image that it describes: the
# CodeView record of an image that has one (board_pei, board_smm: the symbol file's name, GUID
# and age) is compared first, then the headers and every byte of code and constant data must be
# the same, relocations applied.
import lzma
import os
import re
import struct

import gdb
import gdb.unwinder
from gdb.FrameDecorator import FrameDecorator

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_TREE = os.path.normpath(os.path.join(HERE, "..", ".."))
# Installed by the package, the extension lies in gdb's python folder
# (/usr/share/gdb/python/gdb/command) and the images, symbol files, module description and
# the modules' sources in /usr/share/board-firmware.
INSTALLED_DATA = os.path.normpath(os.path.join(HERE, "..", "..", "..", "..", "board-firmware"))
if os.path.isfile(os.path.join(SOURCE_TREE, "firmware", "module_files.txt")):
    MODULE_FILES = os.path.join(SOURCE_TREE, "firmware", "module_files.txt")
    DEFAULT_SYMBOLS_DIR = os.path.join(SOURCE_TREE, "build", "images")
    SOURCE_ROOT = SOURCE_TREE
else:
    MODULE_FILES = os.path.join(INSTALLED_DATA, "module_files.txt")
    DEFAULT_SYMBOLS_DIR = INSTALLED_DATA
    SOURCE_ROOT = os.path.join(INSTALLED_DATA, "source")

MODULES = ("board_pei", "board_dxe", "board_smm")
SYMBOL_SUFFIX = ".debug"

# EFI_SYSTEM_TABLE_POINTER.Signature "IBI SYST" and the debug image information table GUID
# {49152E77-1ADA-4764-B7A2-7AFEFED95E8B}, as the UEFI specification gives them.
SYSTEM_TABLE_POINTER_SIGNATURE = b"IBI SYST"
DEBUG_IMAGE_INFO_TABLE_GUID = "49152E77-1ADA-4764-B7A2-7AFEFED95E8B"
DEBUG_IMAGE_INFO_UPDATE_IN_PROGRESS = 1
DEBUG_IMAGE_INFO_TYPE_NORMAL = 1
# EFI_SYSTEM_TABLE fields by pointer width (8: x64, 4: IA32): BootServices, the configuration
# table's count and pointer.
ST_BOOT_SERVICES = {8: 0x60, 4: 0x3C}
ST_NUMBER_OF_TABLE_ENTRIES = {8: 0x68, 4: 0x40}
ST_CONFIGURATION_TABLE = {8: 0x70, 4: 0x44}
# EFI_LOADED_IMAGE_PROTOCOL fields by pointer width (ImageSize is 64-bit, 8-byte aligned).
LOADED_IMAGE_FILE_PATH = {8: 0x20, 4: 0x10}
LOADED_IMAGE_IMAGE_BASE = {8: 0x40, 4: 0x20}
LOADED_IMAGE_IMAGE_SIZE = {8: 0x48, 4: 0x28}
# What a table in guest memory may claim before it is taken for garbage: counts beyond these
# are refused with the field named, never read (a firmware has tens of configuration tables and
# a few hundred images).
MAX_CONFIGURATION_ENTRIES = 1024
MAX_DEBUG_IMAGES = 16384
MAX_DEVICE_PATH_NODES = 16
# Media device path, PI firmware file node.
DEVICE_PATH_MEDIA = 4
DEVICE_PATH_MEDIA_FIRMWARE_FILE = 6
DEVICE_PATH_END = 0x7F

FLASH_TOP = 0x100000000
FLASH_WINDOW = 0x1000000
FLASH_CHUNK = 0x10000
PAGE = 0x1000
FOUR_MIB = 0x400000
# How far around the instruction pointer SMRAM is searched for images.
SMRAM_SEARCH = 0x1000000
FFS_TYPE_PEIM = 0x06
FFS_ATTRIB_LARGE_FILE = 0x01
SECTION_TE = 0x12
SECTION_GUID_DEFINED = 0x02
# GUID-defined sections compressed with LZMA, as the first stage decompresses them into memory.
LZMA_SECTION_GUID = "EE4E5898-3914-4259-9D6E-DC7BD79403CF"
# The most a compressed section of the flash may decompress to here (Debian's x86 images
# decompress about 13 MiB).
MAX_DECOMPRESSED = 64 * 1024 * 1024
TE_IA32_SIGNATURE = b"VZ\x4c\x01"


class BoardError(Exception):
    pass


# ---- GUIDs and the module description -----------------------------------------------------------


def guid_bytes(text):
    parts = text.split("-")
    data = struct.pack("<IHH", int(parts[0], 16), int(parts[1], 16), int(parts[2], 16))
    return data + bytes.fromhex(parts[3] + parts[4])


def guid_text(data):
    a, b, c = struct.unpack_from("<IHH", data, 0)
    rest = data[8:16].hex().upper()
    return "%08X-%04X-%04X-%s-%s" % (a, b, c, rest[:4], rest[4:])


def module_file_guids():
    """File GUIDs of the three modules, from firmware/module_files.txt (their one source)."""
    path = MODULE_FILES
    guids = {}
    module = None
    with open(path, encoding="utf-8") as description:
        for line in description:
            words = line.split()
            if len(words) == 2 and words[0] == "module":
                module = words[1]
            elif len(words) == 2 and words[0] == "file-guid" and module in MODULES:
                guids[module] = words[1].upper()
    missing = [m for m in MODULES if m not in guids]
    if missing:
        raise BoardError("%s names no file GUID for %s" % (path, ", ".join(missing)))
    return guids


# ---- Target memory --------------------------------------------------------------------------------


def read(address, size):
    return bytes(gdb.selected_inferior().read_memory(address, size))


def try_read(address, size):
    try:
        return read(address, size)
    except gdb.MemoryError:
        return None


def read_u32(address):
    return struct.unpack("<I", read(address, 4))[0]


def read_u64(address):
    return struct.unpack("<Q", read(address, 8))[0]


def pointer_size():
    """Width of the firmware's pointers and UINTN: 8 on x64, 4 in 32-bit firmware."""
    return 8 if target_is_x64() else 4


def read_pointer(address, width=None):
    width = width or pointer_size()
    return int.from_bytes(read(address, width), "little")


def table_read(what, address, size):
    """read() for a table of guest memory: an unreadable table is one line naming it."""
    try:
        return read(address, size)
    except gdb.MemoryError:
        raise BoardError("%s at 0x%X cannot be read (0x%X bytes)" % (what, address, size))


def bounded(what, field, value, limit):
    """A count read from guest memory, refused with the field named when beyond its limit."""
    if value > limit:
        raise BoardError("%s claims %s = %d (0x%X), more than the %d this extension reads: "
                         "not a table to trust" % (what, field, value, value, limit))
    return value


def instruction_pointer():
    return int(gdb.parse_and_eval("$pc")) & 0xFFFFFFFFFFFFFFFF


def target_is_x64():
    return "x86-64" in gdb.selected_inferior().architecture().name()


def in_smm():
    """True or False from QEMU's monitor (its register dump shows SMM=0/1); None elsewhere."""
    try:
        dump = gdb.execute("monitor info registers", to_string=True)
    except gdb.error:
        return None
    match = re.search(r"\bSMM=(\d)", dump)
    return None if match is None else match.group(1) == "1"


# ---- Images: the symbol file and what memory holds -------------------------------------------------


class Section:
    def __init__(self, name, rva, virtual_size, raw_offset, raw_size):
        self.name = name
        self.rva = rva
        self.virtual_size = virtual_size
        self.raw_offset = raw_offset
        self.raw_size = raw_size


class SymbolFile:
    """A module's symbol file: the module's PE image as linked, with DWARF sections added.

    Its sections, code and DWARF carry the shipped image's addresses. Its own image base may be
    lower than the shipped image's (board_pei: a larger header, relinked lower so that every
    section lands where the shipped one is), so the shipped image base is worked out from where
    the image in memory has its code: the code's address in the symbol file minus the code's
    offset in the image."""

    def __init__(self, module, path):
        self.module = module
        self.path = path
        with open(path, "rb") as handle:
            self.data = handle.read()
        data = self.data
        if data[:2] != b"MZ":
            raise BoardError("%s is not a PE image" % path)
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise BoardError("%s is not a PE image" % path)
        self.machine, sections, _, symbols_at, symbols, optional_size, _ = struct.unpack_from(
            "<HHIIIHH", data, pe + 4)
        optional = pe + 24
        magic = struct.unpack_from("<H", data, optional)[0]
        self.entry_rva = struct.unpack_from("<I", data, optional + 16)[0]
        if magic == 0x20B:
            self.image_base = struct.unpack_from("<Q", data, optional + 24)[0]
            directories = optional + 112
        else:
            self.image_base = struct.unpack_from("<I", data, optional + 28)[0]
            directories = optional + 96
        self.reloc_rva, self.reloc_size = struct.unpack_from("<II", data, directories + 5 * 8)
        self.debug_rva, debug_size = struct.unpack_from("<II", data, directories + 6 * 8)
        strings = symbols_at + symbols * 18
        self.sections = []
        table = optional + optional_size
        for index in range(sections):
            raw_name, virtual_size, rva, raw_size, raw_offset = struct.unpack_from(
                "<8sIIII", data, table + index * 40)
            name = raw_name.rstrip(b"\0").decode("ascii", "replace")
            if name.startswith("/") and name[1:].isdigit():
                start = strings + int(name[1:])
                name = data[start:data.index(b"\0", start)].decode("ascii", "replace")
            self.sections.append(Section(name, rva, virtual_size, raw_offset, raw_size))
        self.entry = self.image_base + self.entry_rva
        # The CodeView record (see codeview_record_of): the image's must be the same.
        self.record = None
        if debug_size == 28:
            kind, size, _, offset = struct.unpack_from("<IIII", data, self.file_offset(
                self.debug_rva) + 12)
            if kind == 2:
                self.record = data[offset:offset + size]

    def file_offset(self, rva):
        for s in self.sections:
            if s.rva <= rva < s.rva + s.raw_size:
                return s.raw_offset + rva - s.rva
        raise BoardError("%s: address +0x%X lies in no section" % (self.path, rva))

    def loaded_sections(self):
        """The sections of the image as loaded (the debug sections are not loaded)."""
        return [s for s in self.sections if not s.name.startswith(".debug")]

    def section(self, name):
        for s in self.sections:
            if s.name == name:
                return s
        return None

    def va(self, section):
        return self.image_base + section.rva

    def shipped_base(self, code_rva):
        """The shipped image's base, for an image whose code lies at code_rva in it."""
        return self.va(self.code_section()) - code_rva

    def relocated_offsets(self):
        """RVA -> width of every place that base relocations change."""
        places = {}
        section = next((s for s in self.sections if s.rva <= self.reloc_rva < s.rva + s.virtual_size),
                       None)
        if section is None or self.reloc_size == 0:
            return places
        start = section.raw_offset + (self.reloc_rva - section.rva)
        blocks = self.data[start:start + self.reloc_size]
        offset = 0
        while offset + 8 <= len(blocks):
            page, size = struct.unpack_from("<II", blocks, offset)
            if size < 8:
                break
            for entry in struct.unpack_from("<%dH" % ((size - 8) // 2), blocks, offset + 8):
                kind, at = entry >> 12, entry & 0xFFF
                if kind == 3:
                    places[page + at] = 4
                elif kind == 10:
                    places[page + at] = 8
            offset += size
        return places

    def code_section(self):
        return self.section(".text")

    def expected_code(self, base, shipped_base):
        """The code section's bytes as they must lie in memory for an image placed at base, up
        to the linker's debug directory at its end (its fields are offsets in the file, which
        differ between the symbol file and the image)."""
        text = self.code_section()
        size = min(text.virtual_size, text.raw_size)
        if text.rva <= self.debug_rva < text.rva + size:
            size = self.debug_rva - text.rva
        code = bytearray(self.data[text.raw_offset:text.raw_offset + size])
        delta = base - shipped_base
        for rva, width in self.relocated_offsets().items():
            at = rva - text.rva
            if 0 <= at and at + width <= len(code):
                mask = (1 << (8 * width)) - 1
                value = int.from_bytes(code[at:at + width], "little")
                code[at:at + width] = ((value + delta) & mask).to_bytes(width, "little")
        return bytes(code)


def load_symbol_file(module):
    directory = gdb.parameter("board-symbols-dir")
    path = os.path.join(directory, module + SYMBOL_SUFFIX)
    if not os.path.isfile(path):
        raise BoardError("no symbol file %s (build the images; set board-symbols-dir to the "
                         "folder that holds the .debug files)" % path)
    return SymbolFile(module, path)


def pe_headers_at(base):
    """(entry RVA, image size, [(rva, virtual size)]) of the PE image whose headers are at base."""
    head = try_read(base, 0x40)
    if head is None or head[:2] != b"MZ":
        return None
    pe = struct.unpack_from("<I", head, 0x3C)[0]
    if pe > PAGE - 0x100:
        return None
    header = try_read(base + pe, 0x108)
    if header is None or header[:4] != b"PE\0\0":
        return None
    sections, optional_size = struct.unpack_from("<H", header, 6)[0], struct.unpack_from(
        "<H", header, 20)[0]
    entry = struct.unpack_from("<I", header, 24 + 16)[0]
    size = struct.unpack_from("<I", header, 24 + 56)[0]
    table = try_read(base + pe + 24 + optional_size, 40 * min(sections, 16))
    if table is None:
        return None
    layout = [struct.unpack_from("<II", table, 40 * i + 8)[::-1] for i in range(min(sections, 16))]
    return entry, size, layout


def pe_code_rva(base):
    return pe_headers_at(base)[2][0][0]


def headers_layout(base):
    entry, _, layout = pe_headers_at(base)
    return entry, layout


def pe_matches(symbols, base):
    """Why the PE image at base is not the one the symbol file describes, or None."""
    headers = pe_headers_at(base)
    if headers is None:
        return "no PE image at 0x%X" % base
    entry, _, layout = headers
    if not same_layout(symbols, entry, layout):
        return layout_difference(symbols, "the image at 0x%X" % base, entry, layout)
    return record_differs(symbols, base) or code_differs(symbols, base, layout)


def shipped_layout(symbols, layout):
    """(entry, [(offset, size)]) of the symbol file, relative to the shipped image base that
    the image in memory implies (its first section is the code)."""
    shipped = symbols.shipped_base(layout[0][0]) if layout else symbols.image_base
    return (symbols.entry - shipped,
            [(symbols.va(s) - shipped, s.virtual_size) for s in symbols.loaded_sections()])


def same_layout(symbols, entry, layout):
    """The image's entry and sections are the symbol file's. The symbol file's code section may
    be longer by the linker's debug directory at its end, which a shipped image may leave out."""
    our_entry, ours = shipped_layout(symbols, layout)
    return (entry == our_entry and len(layout) == len(ours) and
            all(rva == our_rva and size <= our_size
                for (rva, size), (our_rva, our_size) in zip(layout, ours)))


def layout_difference(symbols, what, entry, layout):
    our_entry, ours = shipped_layout(symbols, layout)
    return ("%s has entry +0x%X and sections %s; the symbol file has entry +0x%X and sections %s"
            % (what, entry, layout_text(layout), our_entry, layout_text(ours)))


def layout_text(layout):
    return " ".join("+0x%X/0x%X" % (rva, size) for rva, size in layout)


def record_text(record):
    """board_pei.debug GUID age 1, for a CodeView record's bytes ("RSDS", GUID, age, name)."""
    if record is None or len(record) < 25 or record[:4] != b"RSDS":
        return "(none)"
    name = record[24:].split(b"\0")[0].decode("ascii", "replace")
    return "%s %s age %d" % (name, guid_text(record[4:20]), struct.unpack_from("<I", record, 20)[0])


def record_differs(symbols, base):
    """Why the CodeView record of the image at base is not the symbol file's, or None.

    An image that names its symbol file in a CodeView record (its debug directory: one entry,
    at the same address as in the symbol file when the layouts agree) is matched by that record
    first: the symbol file's own record (which names no file) carries the image's GUID and age.
    The code comparison that follows is the proof. An image without a record (board_dxe) is
    matched by its code alone."""
    entry = try_read(base + symbols.debug_rva, 28) if symbols.debug_rva else None
    if entry is None:
        return None
    kind, size, rva = struct.unpack_from("<III", entry, 12)
    record = try_read(base + rva, size) if kind == 2 and 24 < size <= 0x400 else None
    if record is None or record[:4] != b"RSDS":
        return None
    if symbols.record is None or record[4:24] != symbols.record[4:24]:
        return "its CodeView record, %s, is not the symbol file's, %s" % (
            record_text(record), record_text(symbols.record))
    return None


def code_differs(symbols, base, layout, read_at=None):
    """Why the code and constant data at base are not the symbol file's, or None. read_at
    (address, size) reads the image where it is not in memory (yet)."""
    code_rva, size = layout[0]
    expected = symbols.expected_code(base, symbols.shipped_base(code_rva))[:size]
    actual = (read_at or try_read)(base + code_rva, len(expected))
    if actual is None:
        return "the code at 0x%X cannot be read" % (base + code_rva)
    if actual != expected:
        at = next(i for i in range(len(expected)) if actual[i] != expected[i])
        return ("code differs at 0x%X (+0x%X): memory holds %02X, the symbol file %02X" %
                (base + code_rva + at, code_rva + at, actual[at], expected[at]))
    return None


def te_at(address):
    """(image base, entry RVA, [(rva, virtual size)]) of the TE image whose header is at address."""
    header = try_read(address, 40)
    if header is None or header[:2] != b"VZ":
        return None
    machine, sections, _, stripped, entry = struct.unpack_from("<HBBHI", header, 2)
    table = try_read(address + 40, 40 * sections)
    if table is None:
        return None
    layout = [struct.unpack_from("<II", table, 40 * i + 8)[::-1] for i in range(sections)]
    return address - (stripped - 40), entry, layout


def te_matches(symbols, te_address):
    te = te_at(te_address)
    if te is None:
        return "no TE image at 0x%X" % te_address, None
    base, entry, layout = te
    if not same_layout(symbols, entry, layout):
        return layout_difference(symbols, "the TE image at 0x%X" % te_address, entry,
                                 layout), base
    return record_differs(symbols, base) or code_differs(symbols, base, layout), base


# ---- Where each module is --------------------------------------------------------------------------


class Placement:
    def __init__(self, module, base, where, code_rva, te_offset=None, entry_rva=None):
        self.module = module
        self.base = base
        self.where = where
        self.code_rva = code_rva  # offset of the code from the base, in the image in memory
        # board_pei: offsets of its TE header and of its entry point from the base
        self.te_offset = te_offset
        self.entry_rva = entry_rva


def read_flash():
    """(start, bytes) of the flash mapped below 4 GiB: read downwards until a read fails."""
    chunks = []
    address = FLASH_TOP
    while address > FLASH_TOP - FLASH_WINDOW:
        chunk = try_read(address - FLASH_CHUNK, FLASH_CHUNK)
        if chunk is None:
            break
        chunks.append(chunk)
        address -= FLASH_CHUNK
    return address, b"".join(reversed(chunks))


def ffs_sections(data, file_offset):
    """(offset, type) of the leaf sections of the FFS file at file_offset in data."""
    size = int.from_bytes(data[file_offset + 20:file_offset + 23], "little")
    header = 24
    if data[file_offset + 19] & FFS_ATTRIB_LARGE_FILE:  # 64-bit size after the header
        size = struct.unpack_from("<Q", data, file_offset + 24)[0]
        header = 32
    offset = file_offset + header
    end = file_offset + size
    while offset + 4 <= end:
        section_size = int.from_bytes(data[offset:offset + 3], "little")
        kind = data[offset + 3]
        section_header = 4
        if section_size == 0xFFFFFF:
            section_size = struct.unpack_from("<I", data, offset + 4)[0]
            section_header = 8
        if section_size < section_header:
            break
        yield offset + section_header, kind
        offset = (offset + section_size + 3) & ~3


def find_in_volumes(data, start, guid, symbols, where, errors):
    """Placements of the TE image of the file named guid in the volume data at address start."""
    found = []
    pattern = guid_bytes(guid)
    at = data.find(pattern)
    while at >= 0:
        if at + 24 <= len(data) and data[at + 18] == FFS_TYPE_PEIM:
            for offset, kind in ffs_sections(data, at):
                if kind == SECTION_TE:
                    problem, base = te_matches(symbols, start + offset)
                    if problem is None:
                        _, entry, layout = te_at(start + offset)
                        found.append(Placement("board_pei", base, where, layout[0][0],
                                               start + offset - base, entry))
                    else:
                        errors.append(problem)
        at = data.find(pattern, at + 1)
    return found


def find_image_around(address, matches, pages):
    """Base of the PE image that holds address (headers on a page boundary below it)."""
    page = address & ~(PAGE - 1)
    for step in range(pages):
        base = page - step * PAGE
        if base < 0:
            break
        head = try_read(base, 2)
        if head == b"MZ":
            return base if matches(base) else None
    return None


def find_te_around(address, symbols):
    """TE header address of a board_pei copy that holds address, or None."""
    window_start = max(address - PAGE * 2, 0) & ~0xF
    window = try_read(window_start, address - window_start + 16)
    if window is None:
        return None
    at = window.rfind(b"VZ")
    while at >= 0:
        problem, base = te_matches(symbols, window_start + at)
        if problem is None:
            return window_start + at
        at = window.rfind(b"VZ", 0, at)
    return None


def te_in_bytes(data, offset):
    """(image base, entry RVA, [(rva, virtual size)]) of a TE header at data[offset], with the
    image base it is linked to run at (the image runs in place there)."""
    header = data[offset:offset + 40]
    if len(header) < 40 or header[:2] != b"VZ":
        return None
    _, sections, _, stripped, entry = struct.unpack_from("<HBBHI", header, 2)
    image_base = struct.unpack_from("<Q", header, 16)[0]
    table = data[offset + 40:offset + 40 + 40 * sections]
    if len(table) < 40 * sections:
        return None
    layout = [struct.unpack_from("<II", table, 40 * i + 8)[::-1] for i in range(sections)]
    return image_base, stripped, entry, layout


def compressed_sections(data):
    """(offset, decompressed bytes) of each LZMA-compressed GUID-defined section in data."""
    pattern = guid_bytes(LZMA_SECTION_GUID)
    at = data.find(pattern)
    while at >= 0:
        section = at - 4
        if section >= 0 and data[section + 3] == SECTION_GUID_DEFINED:
            size = int.from_bytes(data[section:section + 3], "little")
            data_offset = struct.unpack_from("<H", data, at + 16)[0]
            if data_offset >= 24 and size > data_offset and section + size <= len(data):
                decompressor = lzma.LZMADecompressor(lzma.FORMAT_ALONE)
                try:
                    plain = decompressor.decompress(data[section + data_offset:section + size],
                                                    MAX_DECOMPRESSED)
                except lzma.LZMAError:
                    plain = None
                if plain:
                    yield section, plain
        at = data.find(pattern, at + 1)


def find_in_compressed(flash, start, guid, symbols, errors):
    """board_pei in a volume that the first stage decompresses into memory: its TE image as
    the compressed section of the flash holds it, linked (rebased) to run in place at the
    address the volume is decompressed to. Placed there whether or not the volume is there
    yet, so that breakpoints set now stop once it runs."""
    found = []
    pattern = guid_bytes(guid)
    for section, plain in compressed_sections(flash):
        at = plain.find(pattern)
        while at >= 0:
            if at + 24 <= len(plain) and plain[at + 18] == FFS_TYPE_PEIM:
                for offset, kind in ffs_sections(plain, at):
                    if kind != SECTION_TE:
                        continue
                    te = te_in_bytes(plain, offset)
                    if te is None:
                        continue
                    image_base, stripped, entry, layout = te
                    if not same_layout(symbols, entry, layout):
                        errors.append(layout_difference(
                            symbols, "the TE image in the compressed section at 0x%X" %
                            (start + section), entry, layout))
                        continue

                    def from_volume(address, size, te_offset=offset, base=image_base,
                                    skipped=stripped - 40):
                        at_ = te_offset + (address - base) - skipped
                        return plain[at_:at_ + size] if at_ >= 0 else None

                    problem = code_differs(symbols, image_base, layout, from_volume)
                    if problem is not None:
                        errors.append(problem)
                        continue
                    in_memory = code_differs(symbols, image_base, layout) is None
                    where = ("in place in a volume decompressed into memory" if in_memory else
                             "in a volume the first stage decompresses into memory, not there "
                             "yet (compressed in flash at 0x%X)" % (start + section))
                    found.append(Placement("board_pei", image_base, where, layout[0][0],
                                           stripped - 40, entry))
            at = plain.find(pattern, at + 1)
    return found


def find_board_pei(symbols, guid, scans, errors):
    found = []
    start, flash = read_flash()
    if flash:
        found += find_in_volumes(flash, start, guid, symbols, "in place in flash", errors)
        found += [p for p in find_in_compressed(flash, start, guid, symbols, errors)
                  if all(f.base != p.base for f in found)]
    for scan_start, length in scans:
        data = try_read(scan_start, length)
        if data is None:
            errors.append("cannot read 0x%X bytes at 0x%X" % (length, scan_start))
            continue
        found += find_in_volumes(data, scan_start, guid, symbols, "in a volume at 0x%X" % scan_start,
                                 errors)
        # A copy that the PEI core made: a TE header of an IA32 image whose layout is ours.
        at = data.find(TE_IA32_SIGNATURE)
        while at >= 0:
            te = te_at(scan_start + at)
            if te is not None and same_layout(symbols, te[1], te[2]) and \
                    code_differs(symbols, te[0], te[2]) is None and \
                    all(p.base != te[0] for p in found):
                found.append(Placement("board_pei", te[0], "copy in memory", te[2][0][0]))
            at = data.find(TE_IA32_SIGNATURE, at + 1)
    # A copy the processor is executing: the PEI core copies the image to memory once it has
    # permanent memory. It comes first: the symbols go where the code runs.
    pc = instruction_pointer()
    te = find_te_around(pc, symbols)
    if te is not None:
        base, entry, layout = te_at(te)
        running = [p for p in found if p.base == base] or [Placement(
            "board_pei", base, "copy in memory (the processor is in it)", layout[0][0],
            te - base, entry)]
        found = running + [p for p in found if p.base != base]
    return found


def system_table():
    """Address of the EFI system table, through the EFI_SYSTEM_TABLE_POINTER, or None."""
    for boundary in range(FLASH_TOP - FOUR_MIB, 0, -FOUR_MIB):
        head = try_read(boundary, 16)
        if head is not None and head[:8] == SYSTEM_TABLE_POINTER_SIGNATURE:
            # EfiSystemTableBase is 64-bit at every width.
            table = struct.unpack_from("<Q", head, 8)[0]
            if table != 0:
                if table >= 1 << (8 * pointer_size()):
                    raise BoardError("the EFI_SYSTEM_TABLE_POINTER at 0x%X gives "
                                     "EfiSystemTableBase = 0x%X, beyond what this processor's "
                                     "%d-bit pointers reach" % (boundary, table, 8 * pointer_size()))
                return table
    return None


def debug_image_info_table(st):
    """Address of the EFI_DEBUG_IMAGE_INFO_TABLE_HEADER in the system table's configuration table."""
    width = pointer_size()
    fields = table_read("the EFI system table", st + ST_NUMBER_OF_TABLE_ENTRIES[width], 2 * width)
    count = bounded("the EFI system table at 0x%X" % st, "NumberOfTableEntries",
                    int.from_bytes(fields[:width], "little"), MAX_CONFIGURATION_ENTRIES)
    entries = int.from_bytes(fields[width:], "little")
    entry_size = 16 + width
    wanted = guid_bytes(DEBUG_IMAGE_INFO_TABLE_GUID)
    data = table_read("the configuration table (ConfigurationTable)", entries,
                      entry_size * count) if count else b""
    for index in range(count):
        if data[entry_size * index:entry_size * index + 16] == wanted:
            return int.from_bytes(data[entry_size * index + 16:entry_size * (index + 1)], "little")
    return None


def file_guid_of_path(path):
    """The GUID of the PI firmware-file node of a device path, or None."""
    for _ in range(MAX_DEVICE_PATH_NODES):
        node = try_read(path, 4)
        if node is None:
            return None
        kind, subtype, length = node[0], node[1], struct.unpack_from("<H", node, 2)[0]
        if kind == DEVICE_PATH_END or length < 4:
            return None
        if kind == DEVICE_PATH_MEDIA and subtype == DEVICE_PATH_MEDIA_FIRMWARE_FILE and length >= 20:
            return guid_text(read(path + 4, 16))
        path += length
    return None


def debug_table_images(header):
    """(loaded image protocol address, image base, image size, file GUID) of each entry."""
    width = pointer_size()
    head = table_read("the debug image information table header", header, 8 + width)
    size = bounded("the debug image information table at 0x%X" % header, "TableSize",
                   struct.unpack_from("<I", head, 4)[0], MAX_DEBUG_IMAGES)
    table = int.from_bytes(head[8:8 + width], "little")
    images = []
    data = table_read("the debug image information table (EfiDebugImageInfoTable)", table,
                      width * size) if size else b""
    pointers = [int.from_bytes(data[width * i:width * (i + 1)], "little") for i in range(size)]
    for pointer in pointers:
        entry = try_read(pointer, 2 * width) if pointer else None
        if entry is None:
            continue
        kind = struct.unpack_from("<I", entry)[0]
        loaded_image = int.from_bytes(entry[width:2 * width], "little")
        if kind != DEBUG_IMAGE_INFO_TYPE_NORMAL or loaded_image == 0:
            continue
        fields = try_read(loaded_image, LOADED_IMAGE_IMAGE_SIZE[width] + 8)
        if fields is None:
            continue
        base = int.from_bytes(fields[LOADED_IMAGE_IMAGE_BASE[width]:][:width], "little")
        image_size = struct.unpack_from("<Q", fields, LOADED_IMAGE_IMAGE_SIZE[width])[0]
        path = int.from_bytes(fields[LOADED_IMAGE_FILE_PATH[width]:][:width], "little")
        images.append((loaded_image, base, image_size, file_guid_of_path(path) if path else None))
    return images


# What the last search of the debug image information table saw, for the report.
dxe_search = {"table": None, "images": 0}


def find_board_dxe(symbols, guid, errors, images=None):
    if images is None:
        dxe_search.update(table=None, images=0)
        st = system_table()
        if st is None:
            return []
        header = debug_image_info_table(st)
        if header is None:
            return []
        images = debug_table_images(header)
        dxe_search.update(table=header, images=len(images))
    found = []
    for _, base, _, file_guid in images:
        if file_guid == guid or (file_guid is None and pe_headers_at(base) is not None and
                                 pe_matches(symbols, base) is None):
            problem = pe_matches(symbols, base)
            if problem is None:
                found.append(Placement("board_dxe", base, "debug image table entry",
                                       pe_code_rva(base)))
            else:
                errors.append(problem)
    return found


def find_board_smm(symbols, errors, address=None):
    """board_smm in SMRAM: PE images on page boundaries around the instruction pointer."""
    if address is None:
        address = instruction_pointer()
    start = max(address - SMRAM_SEARCH, 0) & ~(PAGE - 1)
    found = []
    for base in range(start, address + SMRAM_SEARCH, PAGE):
        head = try_read(base, 2)
        if head != b"MZ":
            continue
        headers = pe_headers_at(base)
        if headers is None or not same_layout(symbols, headers[0], headers[2]):
            continue
        problem = pe_matches(symbols, base)
        if problem is None:
            found.append(Placement("board_smm", base, "SMRAM", pe_code_rva(base)))
        else:
            errors.append(problem)
    return found


# ---- Loading symbol files -------------------------------------------------------------------------

loaded = {}
# module -> (start, end, pointer width) of its code in memory, where its symbols are loaded.
code_ranges = {}


def gdb_path(path):
    """A path as one argument of a gdb command: double-quoted, so that a folder whose name holds
    a space stays one argument."""
    return '"%s"' % path.replace("\\", "\\\\").replace('"', '\\"')


def add_symbol_file(symbols, placement):
    """add-symbol-file with the address of each loaded section of the image in memory."""
    base = placement.base
    shipped = symbols.shipped_base(placement.code_rva)
    text = symbols.code_section()
    command = "add-symbol-file %s 0x%X" % (gdb_path(symbols.path),
                                             base + symbols.va(text) - shipped)
    for section in symbols.loaded_sections():
        if section is not text:
            command += " -s %s 0x%X" % (section.name, base + symbols.va(section) - shipped)
    previous = loaded.get(symbols.module)
    if previous == (symbols.path, base):
        return False
    if previous is not None:
        gdb.execute("remove-symbol-file %s" % gdb_path(previous[0]), to_string=True)
    # The symbol files name the sources relative to the source root.
    if os.path.isdir(SOURCE_ROOT):
        gdb.execute("directory %s" % gdb_path(SOURCE_ROOT), to_string=True)
    gdb.execute(command, to_string=True)
    loaded[symbols.module] = (symbols.path, base)
    code_start = base + symbols.va(text) - shipped
    code_ranges[symbols.module] = (code_start, code_start + text.virtual_size,
                                   8 if symbols.machine == 0x8664 else 4)
    return True


def refusal(module, path, problems):
    return ("board-symbols: %s in memory is not the image that %s describes (another build?): %s"
            % (module, path, problems[0]))


# module -> the last search's outcome, for board-status: (placement or None, symbol file path,
# where it was looked for).
module_status = {}


def searched_text(module, scans):
    if module == "board_pei":
        return "the flash and its compressed volumes%s, the code around the processor" % (
            "".join(", 0x%X:0x%X" % scan for scan in scans))
    if module == "board_dxe":
        return ("no debug image table yet" if dxe_search["table"] is None else
                "the debug image table's %d images" % dxe_search["images"])
    return "SMRAM 16 MiB around the processor"


def place_modules(scans):
    guids = module_file_guids()
    results = []
    for module in MODULES:
        symbols = load_symbol_file(module)
        errors = []
        if module == "board_pei":
            found = find_board_pei(symbols, guids[module], scans, errors)
        elif not target_is_x64():
            # A 32-bit view of the processor (qemu-system-i386, or the 32-bit phases of a
            # firmware): the x64 modules cannot run there, and the 32-bit tables differ.
            results.append((module, None, "the target is 32-bit; %s is an x64 module" % module))
            continue
        elif module == "board_dxe":
            found = find_board_dxe(symbols, guids[module], errors)
        else:
            smm = in_smm()
            found = find_board_smm(symbols, errors) if smm in (True, None) else []
            if not found and smm is False:
                results.append((module, None, "SMRAM is readable only while the processor is in "
                                "SMM (it is not now)"))
                continue
        results.append((module, symbols, found, errors))
    return results


class BoardSymbols(gdb.Command):
    """Find board_pei, board_dxe and board_smm where the firmware placed them and load their
symbol files there.

Usage: board-symbols [--scan ADDRESS:LENGTH]...

board_pei: its TE image in the flash's firmware volumes (run in place), in volumes in the
ranges given with --scan, or the copy in memory that the processor is executing.
board_dxe: the debug image information table (EFI_SYSTEM_TABLE_POINTER on a 4 MiB boundary).
board_smm: SMRAM, while the processor is stopped in SMM.
The symbol files come from the folder "show board-symbols-dir" names."""

    def __init__(self):
        super().__init__("board-symbols", gdb.COMMAND_FILES)

    def invoke(self, argument, from_tty):
        scans = []
        words = gdb.string_to_argv(argument)
        while words:
            word = words.pop(0)
            if word == "--scan" and words:
                start, _, length = words.pop(0).partition(":")
                scans.append((int(start, 0), int(length, 0)))
            else:
                raise gdb.GdbError("usage: board-symbols [--scan ADDRESS:LENGTH]...")
        try:
            results = place_modules(scans)
        except BoardError as error:
            raise gdb.GdbError("board-symbols: %s" % error)
        lines = []
        refusals = []
        placed = 0
        for result in results:
            if result[1] is None:
                lines.append("%s: not looked for: %s" % (result[0], result[2]))
                continue
            module, symbols, found, errors = result
            if errors and not found:
                refusals.append(refusal(module, symbols.path, errors))
                continue
            if not found:
                module_status[module] = (None, symbols.path, searched_text(module, scans))
                lines.append("%s: not found (searched: %s)" % (module,
                                                               searched_text(module, scans)))
            for placement in found[:1]:
                add_symbol_file(symbols, placement)
                placed += 1
                module_status[module] = (placement, symbols.path, None)
                lines.append("%s: image at 0x%X (%s), symbols from %s" % (
                    module, placement.base, placement.where, symbols.path))
            if len(found) > 1:
                lines.append("%s: %d more copies at %s (symbols loaded for the first)" % (
                    module, len(found) - 1, ", ".join("0x%X" % p.base for p in found[1:])))
        for refused in refusals:
            print(refused)
        if placed == 0 and not refusals:
            smram_searched = any(r[1] is not None and r[0] == "board_smm" for r in results)
            print("board-symbols: none of board_pei, board_dxe, board_smm is loaded in this "
                  "firmware (searched: the flash and its compressed volumes; %s; %s)" % (
                      "no debug image table yet" if dxe_search["table"] is None else
                      "the debug image table's %d images" % dxe_search["images"],
                      "SMRAM around the processor" if smram_searched else
                      "not SMRAM, readable only in SMM"))
            return
        for line in lines:
            print(line)
        if refusals:
            raise gdb.GdbError("board-symbols: %d symbol file(s) refused" % len(refusals))


class BoardStatus(gdb.Command):
    """Where each module was found and which symbol file is loaded for it (from the last
board-symbols or board-follow; nothing is searched)."""

    def __init__(self):
        super().__init__("board-status", gdb.COMMAND_STATUS)

    def invoke(self, argument, from_tty):
        for module in MODULES:
            placement, path, searched = module_status.get(module, (None, None, None))
            if placement is not None:
                print("%s: found, image at 0x%X (%s), symbols from %s" % (
                    module, placement.base, placement.where, path))
            elif searched is not None:
                print("%s: not found (searched: %s); symbol file %s" % (module, searched, path))
            else:
                print("%s: not looked for yet (board-symbols, board-follow)" % module)


# ---- Following the firmware as it loads the modules ------------------------------------------------


class Follower:
    """Stops that load each module's symbol file before its entry runs.

    board_dxe: a write watchpoint on the debug image information table's UpdateStatus; every
    completed update is looked at for board_dxe. Until the table exists, write watchpoints on
    the 4 MiB boundaries of memory wait for the EFI_SYSTEM_TABLE_POINTER.
    board_smm: a read watchpoint on the system table's BootServices field, which
    BoardSmmEntryPoint reads first; a read from inside board_smm's image stops there, in SMRAM.
    board_pei (a 32-bit view of the processor, as in PEI): its symbols are loaded where the flash
    holds it (in place, or in a volume the first stage decompresses into memory), and a read
    watchpoint lies on the first bytes of its entry point there. Running in place, the module is
    fetched, never read as data; a PEI core that loads a copy of it into permanent memory reads
    those bytes to copy them. At such a read, the values in the registers and on the stack (the
    copy routine's destination, or its arguments: destination, source, length) point to where
    the copy goes: wherever the copy's TE header shows board_pei's layout there, a hardware
    breakpoint on the copy's entry point waits for the core to call it. There, with the copy
    relocated, its code is compared with the symbol file's and the symbols are loaded at the
    copy, before its entry runs.

    gdb allows no change to its breakpoints or symbols while it decides whether a watchpoint
    stops, so the watchpoints only decide (cheaply, reading memory) and leave the work to the
    stop that follows."""

    def __init__(self, stop_at_load):
        self.stop_at_load = stop_at_load
        self.guids = module_file_guids()
        self.symbols = {m: load_symbol_file(m) for m in MODULES}
        self.boundary_watchpoints = []
        self.table_watchpoint = None
        self.boot_services_watchpoint = None
        self.table_header = None
        self.pei_watchpoints = []
        self.pei_breakpoints = []
        self.pei_sources = []
        self.pei_copies = set()
        self.seen = set()
        self.done = set()
        self.pending = []
        self.internal_stop = False

    def arm(self):
        if not target_is_x64():
            self.follow_board_pei()
        st = system_table()
        if st is None:
            boundaries = []
            for boundary in range(FOUR_MIB, FLASH_TOP - FLASH_WINDOW, FOUR_MIB):
                if try_read(boundary, 8) is None:
                    break
                boundaries.append(boundary)
            for boundary in boundaries:
                self.boundary_watchpoints.append(FollowWatchpoint(
                    "*(unsigned long long *)0x%X" % boundary, gdb.WP_WRITE, self.boundary_written))
            print("board-follow: waiting for the EFI system table pointer (%d 4 MiB boundaries "
                  "watched)" % len(boundaries))
        else:
            self.watch_system_table(st)

    def follow_board_pei(self):
        symbols = self.symbols["board_pei"]
        errors = []
        found = find_board_pei(symbols, self.guids["board_pei"], [], errors)
        if not found:
            print(refusal("board_pei", symbols.path, errors) if errors else
                  "board-follow: board_pei is in no volume of the flash (searched: %s)" %
                  searched_text("board_pei", []))
            return
        add_symbol_file(symbols, found[0])
        module_status["board_pei"] = (found[0], symbols.path, None)
        self.pei_sources = [p for p in found if p.entry_rva is not None]
        for source in self.pei_sources:
            self.pei_watchpoints.append(FollowWatchpoint(
                "*(unsigned int *)0x%X" % (source.base + source.entry_rva), gdb.WP_READ,
                lambda source=source: self.board_pei_read(source)))
        print("board-follow: board_pei at 0x%X (%s), symbols from %s; following it into a copy "
              "in memory" % (found[0].base, found[0].where, symbols.path))

    # Decisions, while the target is stopped for a watchpoint.

    def board_pei_read(self, source):
        """board_pei's entry bytes read as data: the bases of copies of board_pei that the
        registers and the stack point to."""
        if "board_pei" in self.done:
            return False
        symbols = self.symbols["board_pei"]
        watched = source.base + source.entry_rva
        known = {p.base for p in self.pei_sources} | self.pei_copies
        bases = set()
        for value in copy_destinations(watched):
            # The copy of the watched bytes at value: its TE header lies where the source's
            # lies, give or take the copy routine's progress.
            header = value - source.entry_rva + source.te_offset - COPY_SLACK
            window = try_read(header, 2 * COPY_SLACK) if header > 0 else None
            at = window.find(TE_IA32_SIGNATURE) if window else -1
            while at >= 0:
                te = te_at(header + at)
                if te is not None and te[0] not in known and same_layout(symbols, te[1], te[2]):
                    bases.add(te[0])
                at = window.find(TE_IA32_SIGNATURE, at + 1)
        if not bases:
            return False
        self.pei_copies |= bases
        self.pending.append(lambda: self.break_at_copies(bases, source))
        return True

    def board_pei_entered(self, base, source):
        """The PEI core calls the entry point of a copy: is it board_pei's, relocated?"""
        if "board_pei" in self.done:
            return False
        symbols = self.symbols["board_pei"]
        problem, _ = te_matches(symbols, base + source.te_offset)
        te = te_at(base + source.te_offset)
        found = [] if problem else [Placement(
            "board_pei", base, "the PEI core's copy in memory, entered after permanent memory",
            te[2][0][0], source.te_offset, te[1])]
        self.pending.append(lambda: self.loaded("board_pei", found, [problem] if problem else []))
        return True


    def boundary_written(self):
        st = system_table()
        if st is None:
            return False
        self.pending.append(lambda: self.system_table_found(st))
        return True

    def table_updated(self):
        if "board_dxe" in self.done or read_u32(self.table_header) & DEBUG_IMAGE_INFO_UPDATE_IN_PROGRESS:
            return False
        images = [i for i in debug_table_images(self.table_header) if i[:2] not in self.seen]
        self.seen.update(i[:2] for i in images)
        errors = []
        found = find_board_dxe(self.symbols["board_dxe"], self.guids["board_dxe"], errors, images)
        if not found and not errors:
            return False
        self.pending.append(lambda: self.loaded("board_dxe", found, errors))
        return True

    def boot_services_read(self):
        if "board_smm" in self.done:
            return False
        pc = instruction_pointer()
        symbols = self.symbols["board_smm"]
        pages = 1 + max(s.rva + s.virtual_size for s in symbols.loaded_sections()) // PAGE
        base = find_image_around(pc, lambda b: pe_headers_at(b) is not None, pages)
        # Another driver reading the field; an image of the same layout is board_smm, of this
        # build or refused as of another.
        if base is None or not same_layout(symbols, *headers_layout(base)):
            return False
        problem = pe_matches(symbols, base)
        found = [] if problem else [Placement("board_smm", base, "SMRAM, its entry running",
                                              pe_code_rva(base))]
        self.pending.append(lambda: self.loaded("board_smm", found, [problem] if problem else []))
        return True

    # Work, once the target has stopped.

    def break_at_copies(self, bases, source):
        # A buffer that holds the headers for a while looks like a copy too: each waits at its
        # entry, up to a bound; the one the core calls is the copy.
        for base in sorted(bases)[:COPY_CANDIDATES - len(self.pei_breakpoints)]:
            self.pei_breakpoints.append(FollowWatchpoint(
                "*0x%X" % (base + source.entry_rva), None,
                lambda base=base: self.board_pei_entered(base, source)))
        return False

    def on_stop(self, event):
        work, self.pending = self.pending, []
        self.internal_stop = bool(work)
        for action in work:
            try:
                if action():
                    self.internal_stop = False
            except BoardError as error:
                print("board-follow: %s" % error)
                self.internal_stop = False
        if work and not self.internal_stop:
            gdb.execute("frame 0")  # the watchpoint stops silently: show where it is

    def system_table_found(self, st):
        drop(self.boundary_watchpoints)
        print("board-follow: EFI system table at 0x%X" % st)
        self.watch_system_table(st)
        return False

    def watch_system_table(self, st):
        self.table_header = debug_image_info_table(st)
        if self.table_header is not None and self.table_watchpoint is None:
            self.table_watchpoint = FollowWatchpoint(
                "*(unsigned int *)0x%X" % self.table_header, gdb.WP_WRITE, self.table_updated)
        if self.boot_services_watchpoint is None and pointer_size() == 8:
            # board_smm is an x64 module: a 32-bit firmware never runs it.
            self.boot_services_watchpoint = FollowWatchpoint(
                "*(unsigned long long *)0x%X" % (st + ST_BOOT_SERVICES[8]), gdb.WP_READ,
                self.boot_services_read)
        if self.table_header is not None and self.table_updated():
            self.on_stop(None)

    def loaded(self, module, found, errors):
        """Loads the symbol file; True when the stop is one for the user."""
        self.done.add(module)
        symbols = self.symbols[module]
        if module == "board_smm":
            drop([self.boot_services_watchpoint])
        elif module == "board_dxe":
            drop([self.table_watchpoint])
        else:
            drop(self.pei_watchpoints)
            drop(self.pei_breakpoints)
        if not found:
            print(refusal(module, symbols.path, errors))
            return True
        add_symbol_file(symbols, found[0])
        module_status[module] = (found[0], symbols.path, None)
        print("board-follow: %s loaded at 0x%X (%s), symbols from %s" % (
            module, found[0].base, found[0].where, symbols.path))
        if module == "board_smm" and breakpoint_in_current_function():
            # The entry is running already: a breakpoint set in it before the load could not be
            # placed in time, so the stop is here, at its first read of the system table.
            print("board-follow: stopped in board_smm's entry, where a breakpoint is set")
            return True
        if module == "board_pei" and breakpoint_at_pc():
            # Stopped at the copy's entry point: a breakpoint there, placed only now, would be
            # stepped over when the processor goes on (one further in is placed in time).
            print("board-follow: stopped at board_pei's entry, where a breakpoint is set")
            return True
        return self.stop_at_load


def breakpoint_in_current_function():
    """A user breakpoint lies in the function that the processor is in."""
    try:
        block = gdb.block_for_pc(instruction_pointer())
    except RuntimeError:
        return False
    while block is not None and block.function is None:
        block = block.superblock
    while block is not None and block.superblock is not None and \
            block.superblock.function is not None:
        block = block.superblock  # from an inlined call to the function it is in
    if block is None:
        return False
    for breakpoint in gdb.breakpoints():
        if not breakpoint.enabled or breakpoint.type != gdb.BP_BREAKPOINT:
            continue
        for location in getattr(breakpoint, "locations", []):
            if location.enabled and block.start <= location.address < block.end:
                return True
    return False


def breakpoint_at_pc():
    """A user breakpoint lies at the instruction the processor is about to execute."""
    pc = instruction_pointer()
    return any(location.enabled and location.address == pc
               for breakpoint in gdb.breakpoints()
               if breakpoint.enabled and breakpoint.type == gdb.BP_BREAKPOINT
               for location in getattr(breakpoint, "locations", []))


def drop(watchpoints):
    for watchpoint in watchpoints:
        if watchpoint is not None and watchpoint.is_valid():
            watchpoint.delete()
    if isinstance(watchpoints, list):
        del watchpoints[:]


class FollowWatchpoint(gdb.Breakpoint):
    """A watchpoint (kind gdb.WP_READ, gdb.WP_WRITE) or, with kind None, a hardware breakpoint:
    one that can wait at an address whose code does not exist yet."""

    def __init__(self, expression, kind, decide):
        if kind is None:
            super().__init__(expression, gdb.BP_HARDWARE_BREAKPOINT, internal=True)
        else:
            super().__init__(expression, gdb.BP_WATCHPOINT, kind, internal=True)
        self.silent = True
        self.decide = decide

    def stop(self):
        try:
            return self.decide()
        except gdb.MemoryError:
            return False
        except BoardError as error:
            # A table that does not hold up: said once, in one line; the watchpoint goes on.
            print("board-follow: %s" % error)
            return False


# How far the copy routine's pointer may be from the bytes it has just read, either way.
COPY_SLACK = 0x40
COPY_STACK_WORDS = 48
COPY_MAX = 0x1000000
COPY_CANDIDATES = 16


def copy_destinations(watched):
    """Where a copy routine that has just read the bytes at watched may be writing them: the
    registers' values, the stack's words and, for three words in a row (destination, source,
    length) whose source range holds watched, the destination of those bytes. 32-bit values:
    board_pei is an IA32 module."""
    values = []
    frame = gdb.selected_frame()
    for name in REGISTERS[pointer_size()]:
        values.append(int(frame.read_register(name)) & 0xFFFFFFFF)
    stack = try_read(values[4], 4 * COPY_STACK_WORDS) or b""
    words = list(struct.unpack("<%dI" % (len(stack) // 4), stack))
    values += words
    for destination, source, length in zip(words, words[1:], words[2:]):
        if length <= COPY_MAX and source <= watched < source + length:
            values.append(destination + watched - source)
    return [v for v in dict.fromkeys(values) if PAGE <= v < FLASH_TOP - FLASH_WINDOW]


follower = None


def follower_stop(event):
    if follower is not None:
        follower.on_stop(event)


gdb.events.stop.connect(follower_stop)


class BoardFollow(gdb.Command):
    """Load each module's symbol file when the firmware loads the module, before its entry runs.

Usage: board-follow [--stop]

Set breakpoints by name or file:line first ("set breakpoint pending on" keeps them pending),
then run with "board-continue". board_dxe: its symbols are loaded when the DXE core enters it in
the debug image information table, before its entry point runs, and the pending breakpoints
take effect. board_smm: the processor stops in BoardSmmEntryPoint, in SMRAM, at the entry's
first read of the system table (no breakpoint can be placed in an image that does not exist
yet). board_pei (32-bit view of the processor, qemu-system-i386): its symbols are loaded where
the flash holds it, and moved to the copy that the PEI core makes of it in memory after
permanent memory, before the copy's entry runs. With --stop, board-continue also stops at the
load of board_dxe and of board_pei's copy."""

    def __init__(self):
        super().__init__("board-follow", gdb.COMMAND_FILES)

    def invoke(self, argument, from_tty):
        global follower
        if argument.strip() not in ("", "--stop"):
            raise gdb.GdbError("usage: board-follow [--stop]")
        try:
            follower = Follower(argument.strip() == "--stop")
            follower.arm()
        except BoardError as error:
            raise gdb.GdbError("board-follow: %s" % error)


class BoardContinue(gdb.Command):
    """Continue, through the stops with which board-follow loads symbol files, until a stop for
the user (a breakpoint, board_smm's entry, a signal, the end of the program)."""

    def __init__(self):
        super().__init__("board-continue", gdb.COMMAND_RUNNING)

    def invoke(self, argument, from_tty):
        while True:
            if follower is not None:
                follower.internal_stop = False
            gdb.execute("continue", from_tty)
            if follower is None or not follower.internal_stop:
                return
            try:
                gdb.selected_inferior().threads()
            except gdb.error:
                return


# ---- Backtraces through the modules ---------------------------------------------------------------
#
# The images carry no unwind tables, and their code, optimised for size, keeps no frame
# pointer, so gdb's own analysis of a frame of ours finds a wrong caller. The unwinder below
# reads the prologue of the function a frame is in (from the symbol file's function start to
# the frame's pc): the registers it pushed and the stack it reserved give the return address
# and the caller's stack pointer. The frame filter ends a backtrace at the firmware's frame
# that called into the module (the PEI core, the DXE core or dispatcher, the SMM core), whose
# own frames this extension cannot unwind (in PEI, beyond it lies the stack's fill pattern).

REGISTERS = {8: ("rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                 "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15"),
             4: ("eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi")}
PROLOGUE_MAX = 64
# Registers a function keeps for its caller (the firmware calling convention): unchanged in
# the caller's frame unless the prologue pushed them.
CALLEE_SAVED = {8: ("rbx", "rbp", "rsi", "rdi", "r12", "r13", "r14", "r15"),
                4: ("ebx", "ebp", "esi", "edi")}


def module_at(pc):
    for module, (start, end, width) in code_ranges.items():
        if start <= pc < end:
            return module, width
    return None


def function_start(pc):
    """Entry of the real (not inlined) function around pc, from the loaded symbols."""
    try:
        block = gdb.block_for_pc(pc)
    except RuntimeError:
        return None
    start = None
    while block is not None and not block.is_static and not block.is_global:
        if block.function is not None:
            start = block.start
        block = block.superblock
    return start


def prologue(code, width):
    """(bytes the prologue in code moved the stack pointer, [(register, depth after its
    push)]): pushes, "sub sp, imm", frame-pointer set-up and stores to the stack, up to the
    end of code or the first other instruction."""
    at = depth = 0
    saved = []
    while at < len(code):
        op = code[at]
        rex = 0
        if width == 8 and 0x40 <= op <= 0x4F and at + 1 < len(code):
            rex, at, op = op, at + 1, code[at + 1]
        rest = code[at + 1:at + 6]
        if 0x50 <= op <= 0x57:
            depth += width
            saved.append((REGISTERS[width][(op - 0x50) + (8 if rex & 1 else 0)], depth))
            at += 1
        elif op == 0x83 and rest[:1] == b"\xEC" and len(rest) >= 2:
            depth += rest[1]
            at += 3
        elif op == 0x81 and rest[:1] == b"\xEC" and len(rest) >= 5:
            depth += struct.unpack_from("<I", rest, 1)[0]
            at += 6
        elif op in (0x89, 0x8B) and rest[:1] in (b"\xE5", b"\xEC"):  # mov bp, sp
            at += 2
        elif op == 0x89 and len(rest) >= 3 and rest[0] & 0xC7 == 0x44 and rest[1] == 0x24:
            at += 4  # mov [sp + disp8], reg: a save to the stack, sp unchanged
        else:
            break
    return depth, saved


class UnwoundFrameId:
    def __init__(self, sp, pc):
        self.sp = sp
        self.pc = pc


class BoardUnwinder(gdb.unwinder.Unwinder):
    def __init__(self):
        super().__init__("board-modules")

    def __call__(self, pending):
        pc_value = pending.read_register("pc")
        pc = int(pc_value) & 0xFFFFFFFFFFFFFFFF
        where = module_at(pc)
        if where is None:
            return None
        width = where[1]
        start = function_start(pc)
        if start is None or not 0 <= pc - start:
            return None
        code = try_read(start, min(pc - start, PROLOGUE_MAX))
        if code is None:
            return None
        depth, saved = prologue(code, width)
        sp_name = REGISTERS[width][4]
        sp_value = pending.read_register(sp_name)
        sp = int(sp_value) & ((1 << (8 * width)) - 1)
        entry_sp = sp + depth
        return_address = try_read(entry_sp, width)
        if return_address is None:
            return None
        info = pending.create_unwind_info(UnwoundFrameId(gdb.Value(entry_sp + width).cast(
            sp_value.type), gdb.Value(start).cast(pc_value.type)))
        info.add_saved_register("pc", gdb.Value(int.from_bytes(return_address, "little")).cast(
            pc_value.type))
        info.add_saved_register(sp_name, gdb.Value(entry_sp + width).cast(sp_value.type))
        pushed_at = dict(saved)
        for register in CALLEE_SAVED[width]:
            current = pending.read_register(register)
            value = try_read(entry_sp - pushed_at[register], width) if register in pushed_at \
                else None
            info.add_saved_register(register, current if value is None else gdb.Value(
                int.from_bytes(value, "little")).cast(current.type))
        return info


class PlainFrame(FrameDecorator):
    """A frame printed as gdb prints it without a filter: the function's name alone, "??"
    where the firmware has no symbols here."""

    def function(self):
        frame = self.inferior_frame()
        return frame.name() or "??"


class BoardFrameFilter:
    """Ends a backtrace at the firmware's frame that called into one of the modules."""

    def __init__(self):
        self.name = "board-modules"
        self.priority = 100
        self.enabled = True
        gdb.frame_filters[self.name] = self

    def filter(self, frames):
        return self.until_caller(frames)

    @staticmethod
    def until_caller(frames):
        ours = False
        for frame in frames:
            yield PlainFrame(frame)
            inside = module_at(frame.inferior_frame().pc()) is not None
            if inside:
                ours = True
            elif ours:
                return


gdb.unwinder.register_unwinder(None, BoardUnwinder(), replace=True)
BoardFrameFilter()


class SymbolsDir(gdb.Parameter):
    """Folder of the modules' symbol files (board_pei.debug, board_dxe.debug, board_smm.debug)."""

    set_doc = "Set the folder of the board modules' symbol files."
    show_doc = "Show the folder of the board modules' symbol files."

    def __init__(self):
        super().__init__("board-symbols-dir", gdb.COMMAND_FILES, gdb.PARAM_FILENAME)
        self.value = DEFAULT_SYMBOLS_DIR

    def get_show_string(self, value):
        return value


class SystemTableFunction(gdb.Function):
    """$board_system_table(): address of the EFI system table (through the
EFI_SYSTEM_TABLE_POINTER on a 4 MiB boundary), 0 while there is none."""

    def __init__(self):
        super().__init__("board_system_table")

    def invoke(self):
        try:
            table = system_table()
        except BoardError as error:
            raise gdb.GdbError("$board_system_table: %s" % error)
        return gdb.Value(table or 0).cast(gdb.lookup_type("unsigned long long"))


SymbolsDir()
SystemTableFunction()
BoardSymbols()
BoardStatus()
BoardFollow()
BoardContinue()
