// Reader and loader of PE32 / PE32+ images, as a firmware image loader sees them.
//
// ParsePeImage reads the headers and checks that they describe a consistent file. LoadPeImage
// maps the image as a firmware loader does: headers and each section copied to its relative
// virtual address in a buffer of SizeOfImage bytes (the rest zero), then the base relocations
// applied for the chosen load address. Used by the PE-to-TE converter, the image checks and the
// emulator that runs the shipped images.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// Values of the PE/COFF format used by the tools.
inline constexpr uint16_t kPeMachineI386 = 0x014C;
inline constexpr uint16_t kPeMachineX64 = 0x8664;
inline constexpr uint16_t kPeMagicPe32 = 0x010B;
inline constexpr uint16_t kPeMagicPe32Plus = 0x020B;
inline constexpr uint16_t kPeSubsystemEfiBootServiceDriver = 11;
inline constexpr uint32_t kPeSectionMemExecute = 0x20000000;
inline constexpr uint32_t kPeSectionMemWrite = 0x80000000;

// Indexes into the optional header's data directories.
enum PeDirectory : uint32_t {
  kPeDirExport = 0,
  kPeDirImport = 1,
  kPeDirResource = 2,
  kPeDirException = 3,
  kPeDirSecurity = 4,
  kPeDirBaseReloc = 5,
  kPeDirDebug = 6,
  kPeDirArchitecture = 7,
  kPeDirGlobalPtr = 8,
  kPeDirTls = 9,
  kPeDirLoadConfig = 10,
  kPeDirBoundImport = 11,
  kPeDirIat = 12,
  kPeDirDelayImport = 13,
  kPeDirClr = 14,
  kPeDirCount = 16,
};

// Base relocation types that the loaders apply; every other type is refused.
inline constexpr uint8_t kPeRelAbsolute = 0; // padding at the end of a block
inline constexpr uint8_t kPeRelHighLow = 3;  // 32-bit address
inline constexpr uint8_t kPeRelDir64 = 10;   // 64-bit address

struct PeDataDirectory {
  uint32_t VirtualAddress = 0;
  uint32_t Size = 0;
};

struct PeSection {
  std::string Name; // up to 8 characters
  uint32_t VirtualSize = 0;
  uint32_t VirtualAddress = 0;
  uint32_t SizeOfRawData = 0;
  uint32_t PointerToRawData = 0;
  uint32_t Characteristics = 0;
};

struct PeImageInfo {
  bool Pe32Plus = false;
  // File header.
  uint16_t Machine = 0;
  uint16_t NumberOfSections = 0;
  uint16_t SizeOfOptionalHeader = 0;
  uint16_t Characteristics = 0;
  // Optional header.
  uint32_t AddressOfEntryPoint = 0;
  uint32_t BaseOfCode = 0;
  uint64_t ImageBase = 0;
  uint32_t SectionAlignment = 0;
  uint32_t FileAlignment = 0;
  uint32_t SizeOfImage = 0;
  uint32_t SizeOfHeaders = 0;
  uint16_t Subsystem = 0;
  uint16_t DllCharacteristics = 0;
  uint32_t NumberOfRvaAndSizes = 0;
  PeDataDirectory DataDirectory[kPeDirCount]; // missing entries read as zero
  // File offsets of the optional header and of the section table. The section table offset is
  // what a TE image strips from the front of the file.
  uint32_t OptionalHeaderOffset = 0;
  uint32_t SectionTableOffset = 0;
  std::vector<PeSection> Sections;
};

struct PeBaseRelocation {
  uint32_t Rva = 0;
  uint8_t Type = 0;
};

// Reads and checks the DOS header, the PE signature, the file header, the optional header and
// the section table. Checks: sizes inside the file, sections inside SizeOfImage and their raw
// data inside the file, alignments powers of two. Returns false with a message otherwise.
bool ParsePeImage(std::span<const uint8_t> file, PeImageInfo &info, std::string &err);

// Returns the section that contains the relative virtual address, or nullptr.
const PeSection *FindPeSection(const PeImageInfo &info, uint32_t rva);

// Reads the base relocation directory of a parsed image from the file (not from a mapped copy).
// Every block must lie inside the directory, every entry inside the image; types other than
// absolute, 32-bit (IA32 images) and 64-bit (x64 images) are refused. Padding entries are
// not returned.
bool ReadPeBaseRelocations(std::span<const uint8_t> file, const PeImageInfo &info,
                           std::vector<PeBaseRelocation> &relocations, std::string &err);

// A place that a base relocation fixes: the address at `At` in the bytes at hand, 8 bytes
// wide (a 64-bit relocation) or 4.
struct RelocationFixup {
  size_t At = 0;
  bool Wide = false;
};

// Adds `delta` to the address at every fixup, as a loader does for an image that lives
// `delta` bytes above the address it was linked for (modulo 2^64, or 2^32 for 4-byte ones).
// The one place relocations are applied: loading PE and TE images, and rebasing them where
// they lie. False, with nothing changed, when a fixup lies outside `image`.
bool ApplyBaseRelocations(std::span<uint8_t> image, const std::vector<RelocationFixup> &fixups,
                          uint64_t delta);

// Maps the image for execution at loadAddress: `mapped` receives SizeOfImage bytes, the
// headers and the sections at their relative virtual addresses, uninitialised data zero, the
// base relocations applied and ImageBase in the mapped header set to loadAddress (as a loader
// records where the image now lives). entryPoint, when given, receives the address of the
// entry point. A PE32 image needs a load address below 4 GiB.
bool LoadPeImage(std::span<const uint8_t> file, uint64_t loadAddress, std::vector<uint8_t> &mapped,
                 std::string &err, uint64_t *entryPoint = nullptr);
