// Where a module image lies in memory, for the unload model of the fake firmware: a PI core
// unloads a DXE or SMM driver whose entry returns an error, and from then on nothing may point
// into the image.
//
// A shipped image loaded by the emulator is one range (its mapped bytes); the host build of a
// module, linked into a test program, is its code and its data, two ranges the link places
// apart. Addresses inside are named by range and offset: "image+0x106C".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ImageExtent {
  struct Range {
    uint64_t start = 0;
    uint64_t size = 0;
    std::string label = "image"; // how an address in this range is named
  };
  std::string name; // "board_smm.efi", "board_smm (host build)"
  std::vector<Range> ranges;

  bool Contains(uint64_t address) const {
    for (const Range &r : ranges) {
      if (address >= r.start && address - r.start < r.size) {
        return true;
      }
    }
    return false;
  }
  // "image+0x106C"; empty when the address lies outside.
  std::string Where(uint64_t address) const;
};
