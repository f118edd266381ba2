// The debug directory of a PE32/PE32+ or TE image and its CodeView record, which names the
// module's symbol file.
//
// A debug directory entry is 28 bytes: characteristics, time stamp, major and minor version,
// type (2: CodeView), size of the data, its relative virtual address and its file offset. A
// CodeView record in the "RSDS" form holds the signature "RSDS", a GUID, an age and the
// NUL-terminated name of the symbol file; a debugger takes the file of that name whose own
// record carries the same GUID and age.
//
// The shipped images carry either no debug directory or exactly one entry, a CodeView record
// naming the module's symbol file (board_pei.debug, ...). Its GUID is derived from the image
// (DerivedDebugGuid), so that the same sources give the same GUID on every machine, and the
// image's symbol file carries a copy of the record.
#pragma once

#include "guid.h"
#include "pe_layout.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

using pe_layout::kCodeViewHeaderSize; // "RSDS", GUID, age
using pe_layout::kDebugEntrySize;
using pe_layout::kDebugTypeCodeView;

struct CodeViewRecord {
  Guid Signature;
  uint32_t Age = 0;
  std::string Name;    // the symbol file's name
  uint32_t Offset = 0; // where the record lies in the bytes it was read from
  uint32_t Size = 0;   // as the directory entry gives it
};

// Reads the debug directory of a PE or TE image. Without a debug directory, `record` is empty
// and the answer true. Otherwise the directory must be exactly one CodeView entry whose data
// lies inside a section, at the same place by its address and by its file offset, and holds a
// well-formed "RSDS" record: a name of printable characters (or none: a symbol file's own
// record names no file), NUL-terminated inside the record. Anything else (a placeholder,
// another type, several entries) is refused with a message.
bool ReadDebugRecord(std::span<const uint8_t> image, std::optional<CodeViewRecord> &record,
                     std::string &err);

// The GUID derived from an image's content: the first 16 bytes of the SHA-256 of the image
// from its section table to its end (the bytes a TE image keeps of its PE image, so the PE and
// the TE form give the same GUID), read with the record's GUID (when given) counted as zero;
// marked as a version 8 (custom) GUID of the RFC 4122 variant.
Guid DerivedDebugGuid(std::span<const uint8_t> image, const CodeViewRecord *record);

// Completes a linked PE image's CodeView record. The linker's debug directory entry (one
// entry, type CodeView) is pointed at the record template that the module carries ("RSDS",
// zero GUID, age 0, then `name` and its NUL, found once in a section), the linker's own
// record, which names nothing, is cleared, the age set to 1 and the GUID to the one derived
// from the finished image.
bool StampCodeViewRecord(std::vector<uint8_t> &pe, const std::string &name, std::string &err);

// Gives a symbol file its image's identity: the linker's own record of the symbol file (which
// names no file, so that symbolizers read the DWARF and look for no PDB) gets `guid` and `age`,
// and so does the record template for `name`, when given, which stays unreferenced (the code
// section then holds the image's bytes).
bool StampSymbolFileRecord(std::vector<uint8_t> &pe, const Guid &guid, uint32_t age,
                           const std::string &name, std::string &err);

// One line describing a record: `CodeView board_pei.debug GUID age 1`.
std::string DebugRecordText(const CodeViewRecord &record);
