#!/usr/bin/env python3
"""The board's inputs for a boot of the stock firmware (scripts/run-in-firmware.sh):

  variables  a copy of the firmware's empty variable store template with Setup, StdDefaults
             and PNP0501_1_NV in it, as the board simulator's built-in board holds them
             (Setup: byte 978 = 0, byte 3573 = 2, the other bytes a pattern; --setup
             OFFSET=VALUE changes a byte of the live Setup, as board-sim's option does);
  smbios     one file per SMBIOS structure for QEMU's -smbios file= option: four memory
             devices (type 17, handles 0x1100 up), three onboard devices (type 41, 0x2900 up)
             and twelve port connectors (type 8, 0x0800 up), as the simulator's table holds them.

usage: board_inputs.py variables TEMPLATE OUT [--setup OFFSET=VALUE]...
       board_inputs.py smbios FOLDER
Prints one line and exits 2 on a store it does not recognise or a bad --setup.
"""
import os
import struct
import sys
import uuid

SETUP_SIZE = 3856
SETUP_GUID = "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9"
STD_DEFAULTS_GUID = "4599D26F-1A11-49B8-B91F-858745CFF824"
PNP0501_GUID = "560BF58A-1E0D-4D7E-953F-2980A261E031"
# Variable store header signature of a store with authenticated variable headers.
AUTHENTICATED_STORE = "AAF32C78-947B-439A-A180-2E144EC37792"
STORE_FORMATTED = 0x5A
STORE_HEALTHY = 0xFE
VARIABLE_START_ID = 0x55AA
VARIABLE_ADDED = 0x3F
# StartId, State, Reserved, Attributes, MonotonicCount, TimeStamp (16), PubKeyIndex,
# NameSize, DataSize, VendorGuid.
AUTHENTICATED_HEADER = struct.Struct("<HBBIQ16sIII16s")


def die(message):
    print("board_inputs: " + message, file=sys.stderr)
    sys.exit(2)


def default_setup():
    setup = bytearray((i * 7 + 3) & 0xFF for i in range(SETUP_SIZE))
    setup[978] = 0
    setup[3573] = 2
    setup[3574] = 0
    setup[3855] = 0
    return setup


def nvar(name, data):
    record = bytearray(b"NVAR" + struct.pack("<H", 11 + len(name) + 1 + len(data)))
    record += bytes([0x83, 0, 0, 0, 0]) + name.encode() + b"\0" + bytes(data)
    return bytes(record)


def variable(name, guid, attributes, data):
    encoded = (name + "\0").encode("utf-16-le")
    header = AUTHENTICATED_HEADER.pack(VARIABLE_START_ID, VARIABLE_ADDED, 0, attributes, 0,
                                       bytes(16), 0, len(encoded), len(data),
                                       uuid.UUID(guid).bytes_le)
    body = header + encoded + b"\0" * (-len(encoded) % 4) + bytes(data)
    return body + b"\xff" * (-len(body) % 4)


def parse_setup_changes(words):
    changes = {}
    while words:
        if words[0] != "--setup" or len(words) < 2:
            die("unknown argument %s (want --setup OFFSET=VALUE)" % words[0])
        try:
            offset, value = (int(part, 0) for part in words[1].split("=", 1))
        except ValueError:
            die("--setup %s: want OFFSET=VALUE with numbers" % words[1])
        if not 0 <= offset < SETUP_SIZE or not 0 <= value <= 0xFF:
            die("--setup %s: offset 0 to %d, value 0 to 255" % (words[1], SETUP_SIZE - 1))
        changes[offset] = value
        words = words[2:]
    return changes


def write_variables(template, out, changes):
    store = bytearray(open(template, "rb").read())
    if len(store) < 0x1000 or store[0x28:0x2C] != b"_FVH":
        die("%s is not a variable store volume" % template)
    start = struct.unpack_from("<H", store, 0x30)[0]
    signature = str(uuid.UUID(bytes_le=bytes(store[start:start + 16]))).upper()
    size, form, state = struct.unpack_from("<IBB", store, start + 16)
    if signature != AUTHENTICATED_STORE or form != STORE_FORMATTED or state != STORE_HEALTHY:
        die("%s: not a formatted, healthy store of authenticated variables" % template)
    offset = (start + 28 + 3) & ~3
    end = start + size
    while offset + 2 <= end and struct.unpack_from("<H", store, offset)[0] == VARIABLE_START_ID:
        _, _, _, _, _, _, _, name_size, data_size, _ = AUTHENTICATED_HEADER.unpack_from(store, offset)
        offset += AUTHENTICATED_HEADER.size + name_size + (-name_size % 4) + data_size
        offset = (offset + 3) & ~3
    setup = default_setup()
    standard_setup = bytes(setup)
    for at, value in changes.items():
        setup[at] = value
    pnp = bytes([0x01, 0xF8, 0x02])
    std_defaults = (nvar("Lang", b"eng\0") + nvar("Setup", standard_setup) +
                    nvar("PNP0501_1_NV", pnp) + nvar("Timeout", bytes([5, 0])))
    records = (variable("StdDefaults", STD_DEFAULTS_GUID, 0x3, std_defaults) +
               variable("Setup", SETUP_GUID, 0x7, setup) +
               variable("PNP0501_1_NV", PNP0501_GUID, 0x7, pnp))
    if offset + len(records) > end or any(b != 0xFF for b in store[offset:offset + len(records)]):
        die("%s: no free space for the board's variables" % template)
    store[offset:offset + len(records)] = records
    with open(out, "wb") as result:
        result.write(store)


def structure(kind, handle, formatted, strings):
    data = bytes([kind, 4 + len(formatted)]) + struct.pack("<H", handle) + bytes(formatted)
    return data + b"".join(s.encode() + b"\0" for s in strings) + b"\0"


def write_smbios(folder):
    os.makedirs(folder, exist_ok=True)
    tables = []
    for i in range(4):
        tables.append(structure(17, 0x1100 + i, [(0x40 + j) & 0xFF for j in range(0x24)],
                                ["DIMM %d" % i]))
    for i in range(3):
        tables.append(structure(41, 0x2900 + i, [1, 0x05 + i, 1, 0, 0, 0xFF, 0xFF],
                                ["Onboard %d" % i]))
    for i in range(12):
        tables.append(structure(8, 0x0800 + i, [1, 0, 2, 0x12, 0x10], ["J%d" % i]))
    for index, table in enumerate(tables):
        with open(os.path.join(folder, "smbios-%02d.bin" % index), "wb") as out:
            out.write(table)


def main(argv):
    if len(argv) >= 3 and argv[0] == "variables":
        write_variables(argv[1], argv[2], parse_setup_changes(argv[3:]))
    elif len(argv) == 2 and argv[0] == "smbios":
        write_smbios(argv[1])
    else:
        die(__doc__.strip().splitlines()[-3].strip())


if __name__ == "__main__":
    main(sys.argv[1:])
