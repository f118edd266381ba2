// Where the fields of a PE/COFF image lie (offsets in bytes), as the PE/COFF specification
// lays them out: the DOS header, the file header, the optional header (PE32 and PE32+ where
// they differ), section headers, base relocation blocks and debug directory entries. Every
// reader and writer of PE images here takes its offsets from this one place and reads them with
// byte_order.h.
#pragma once

#include <cstdint>

namespace pe_layout {

// DOS header, and the offset of the PE signature ("PE\0\0") that it holds.
inline constexpr uint32_t kDosHeaderSize = 64;
inline constexpr uint32_t kDosMagic = 0x00;            // "MZ"
inline constexpr uint32_t kDosBytesInLastPage = 0x02;  // e_cblp
inline constexpr uint32_t kDosPagesInFile = 0x04;      // e_cp
inline constexpr uint32_t kDosHeaderParagraphs = 0x08; // e_cparhdr
inline constexpr uint32_t kDosRelocationTable = 0x18;  // e_lfarlc
inline constexpr uint32_t kDosNewHeader = 0x3C;        // e_lfanew
inline constexpr uint32_t kSignatureSize = 4;

// COFF file header, behind the signature.
inline constexpr uint32_t kFileHeaderSize = 20;
inline constexpr uint16_t kFileRelocsStripped = 0x0001; // Characteristics

// Optional header fields, from its start.
inline constexpr uint32_t kOptMagic = 0;
inline constexpr uint32_t kOptAddressOfEntryPoint = 16;
inline constexpr uint32_t kOptBaseOfCode = 20;
inline constexpr uint32_t kOptImageBase64 = 24; // PE32+: 8 bytes
inline constexpr uint32_t kOptImageBase32 = 28; // PE32: 4 bytes
inline constexpr uint32_t kOptSectionAlignment = 32;
inline constexpr uint32_t kOptFileAlignment = 36;
inline constexpr uint32_t kOptSizeOfImage = 56;
inline constexpr uint32_t kOptSizeOfHeaders = 60;
inline constexpr uint32_t kOptCheckSum = 64;
inline constexpr uint32_t kOptSubsystem = 68;
inline constexpr uint32_t kOptDllCharacteristics = 70;
inline constexpr uint32_t kOptNumberOfRvaAndSizes32 = 92;
inline constexpr uint32_t kOptNumberOfRvaAndSizes64 = 108;

// Section header.
inline constexpr uint32_t kSectionHeaderSize = 40;
inline constexpr uint32_t kSectionVirtualSize = 8;
inline constexpr uint32_t kSectionVirtualAddress = 12;
inline constexpr uint32_t kSectionSizeOfRawData = 16;
inline constexpr uint32_t kSectionPointerToRawData = 20;
inline constexpr uint32_t kSectionCharacteristics = 36;

// Base relocation block: page address and block size, then 16-bit entries (type:4,
// offset:12).
inline constexpr uint32_t kRelocBlockHeaderSize = 8;

// Debug directory entry, and the type of a CodeView entry.
inline constexpr uint32_t kDebugEntrySize = 28;
inline constexpr uint32_t kDebugTypeCodeView = 2;
inline constexpr uint32_t kDebugEntryType = 12;
inline constexpr uint32_t kDebugEntrySizeOfData = 16;
inline constexpr uint32_t kDebugEntryAddressOfRawData = 20;
inline constexpr uint32_t kDebugEntryPointerToRawData = 24;

// CodeView ("RSDS") record: signature, GUID, age, then the NUL-terminated name.
inline constexpr uint32_t kCodeViewGuid = 4;
inline constexpr uint32_t kCodeViewAge = 20;
inline constexpr uint32_t kCodeViewHeaderSize = 24;

} // namespace pe_layout
