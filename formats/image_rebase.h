// Rebasing PE32/PE32+ and TE images inside firmware files for execution in place: the image
// is left where it lies in the volume, its base relocations applied for that address, and its
// recorded image base set to it, so that a PEI core can run it from flash without loading.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// Rebases the image (the body of a PE32 or TE section) for its first byte at `address`.
// A TE image whose header lies at A runs as its PE image loaded at A - (StrippedSize - 40),
// so that is its new image base. A PE image must have every section's file bytes at its
// relative virtual address (otherwise it cannot run where it lies).
bool RebaseImageInPlace(std::span<uint8_t> image, uint8_t sectionType, uint64_t address,
                        std::string &err);

// The image base an image records, and the address of its first byte that this base means
// (TE: base + StrippedSize - 40). False for anything that is not a PE or TE image.
bool ImageLinkedAddress(std::span<const uint8_t> image, uint8_t sectionType, uint64_t &address);

// True for the file types whose images run where they lie (SEC, PEI core, PEIMs); drivers
// and applications are copied and relocated by their loaders and are left as they are.
bool ExecutesInPlace(uint8_t fileType);

// The PE32/TE sections of a section stream that lie in flash as they are stored, and so run
// where they lie in a file that executes in place: those at the top level and those inside
// GUID-defined sections that need no processing (a CRC32-guided section among them), at any
// depth. Images inside compressed or other processed sections are copied out by the core
// before they run and are not listed. `Offset` is the image's first byte in `stream`.
struct InPlaceImage {
  size_t Offset = 0;
  size_t Size = 0;
  uint8_t Type = 0; // section type: PE32 or TE
};
bool InPlaceImages(std::span<const uint8_t> stream, std::vector<InPlaceImage> &images,
                   std::string &err);

// Rebases every image that InPlaceImages finds in a complete FFS file whose header lies at
// `fileAddress`, recomputes the CRC32 of every CRC32-guided section around one, and refreshes
// the file's checksums; files of other types than those that execute in place are left
// untouched. An image whose base relocations are stripped cannot be moved: refused unless it
// already lies at its link address.
bool RebaseFileImages(std::span<uint8_t> file, uint64_t fileAddress, bool erasePolarity,
                      std::string &err);
