// Loads the shipped images into the guest region as a firmware loader does: through the PE and
// TE loaders of tools/ (sections at their relative virtual addresses, base relocations applied
// for the address chosen in the region).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "host_result.h"

namespace emu {

class GuestRegion;

struct LoadedImage {
  std::string Name;           // file name, for messages
  uint64_t Base = 0;          // guest address of the first mapped byte (PE header or TE header)
  uint64_t Size = 0;          // mapped bytes
  uint64_t Entry = 0;         // guest address of the entry point
  uint64_t RvaOrigin = 0;     // guest address of relative virtual address 0 (TE: Base - Adjust)
  uint64_t PreferredBase = 0; // ImageBase of the file, before relocation

  uint64_t AddressOf(uint32_t rva) const { return RvaOrigin + rva; }
  bool Contains(uint64_t address, uint64_t size = 1) const {
    return address >= Base && address - Base + size <= Size;
  }
};

// PE32+ (x64) or PE32 image file; a fault, whose message starts with the file's name, when the
// file cannot be read or is not a valid image.
host_result::Result<LoadedImage> LoadPeImageFile(const std::string &path, GuestRegion &region);
// TE image file, placed (and relocated) where it would run in place from flash.
host_result::Result<LoadedImage> LoadTeImageFile(const std::string &path, GuestRegion &region);

// The same from bytes in memory.
host_result::Result<LoadedImage> LoadPeImageBytes(std::span<const uint8_t> file, std::string name,
                                                  GuestRegion &region);
host_result::Result<LoadedImage> LoadTeImageBytes(std::span<const uint8_t> file, std::string name,
                                                  GuestRegion &region);

host_result::Result<std::vector<uint8_t>> ReadFileBytes(const std::string &path);

} // namespace emu
