// Reader and loader of TE (Terse Executable) images, written independently of the converter
// from the PI specification's description of the format.
//
// A TE file starts with a 40-byte header and the unchanged PE section table; everything in
// the image keeps the relative virtual addresses and file offsets of the PE image it came
// from. With Adjust = StrippedSize - 40, a PE relative virtual address R lives at TE offset
// R - Adjust, and a TE image whose header sits at address A behaves as the PE image loaded at
// A - Adjust: the entry point is at A + AddressOfEntryPoint - Adjust, and relocation adds
// (A - Adjust) - ImageBase to every fixed-up address.
#pragma once

#include "te_layout.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

inline constexpr uint32_t kTeImageHeaderSize = te_layout::kHeaderSize;

struct TeDataDirectory {
  uint32_t VirtualAddress = 0;
  uint32_t Size = 0;
};

struct TeSectionHeader {
  std::string Name;
  uint32_t VirtualSize = 0;
  uint32_t VirtualAddress = 0;
  uint32_t SizeOfRawData = 0;
  uint32_t PointerToRawData = 0;
  uint32_t Characteristics = 0;
};

struct TeImageInfo {
  uint16_t Machine = 0;
  uint8_t NumberOfSections = 0;
  uint8_t Subsystem = 0;
  uint16_t StrippedSize = 0;
  uint32_t AddressOfEntryPoint = 0;
  uint32_t BaseOfCode = 0;
  uint64_t ImageBase = 0;
  TeDataDirectory BaseRelocation;
  TeDataDirectory Debug;
  std::vector<TeSectionHeader> Sections;

  // Difference between a PE relative virtual address (or PE file offset) and the TE offset.
  uint32_t Adjust() const { return StrippedSize - kTeImageHeaderSize; }
  // Bytes of header: TE header plus section table.
  uint32_t HeaderBytes() const { return kTeImageHeaderSize + 40u * NumberOfSections; }
};

// Parses and checks a TE file: signature, header and section table inside the file, every
// section behind the headers with its file bytes inside the file, entry point inside an
// executable section, relocation and debug directories inside sections, and each debug
// directory entry's data reachable both by its address and by its file offset.
bool ParseTeImage(std::span<const uint8_t> te, TeImageInfo &info, std::string &err);

// Checks a TE file field by field against the PE image it was converted from: every header
// field, the section table, and the image body byte for byte.
bool CheckTeAgainstPe(std::span<const uint8_t> te, std::span<const uint8_t> pe, std::string &err);

// Returns the relative virtual addresses (PE numbering) of the 32-bit (IA32) or 64-bit (x64)
// fixups of the base relocation directory. Any other relocation type is refused.
bool ReadTeBaseRelocations(std::span<const uint8_t> te, const TeImageInfo &info,
                           std::vector<uint32_t> &fixupRvas, std::string &err);

// Maps the TE image as it is seen when its header is at loadAddress: `mapped[0]` is the byte
// at loadAddress, each section at VirtualAddress - Adjust, uninitialised data zero, fixups
// relocated, and the header's ImageBase updated to loadAddress - Adjust as a PEI loader
// does. entryPoint, when given, receives the address of the entry point.
bool LoadTeImage(std::span<const uint8_t> te, uint32_t loadAddress, std::vector<uint8_t> &mapped,
                 std::string &err, uint32_t *entryPoint = nullptr);
