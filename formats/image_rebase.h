// Rebasing PE32/PE32+ and TE images inside firmware files for execution in place: the image
// is left where it lies in the volume, its base relocations applied for that address, and its
// recorded image base set to it, so that a PEI core can run it from flash without loading.
#pragma once

#include <cstdint>
#include <span>
#include <string>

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

// Rebases every PE32/TE section at the top level of a complete FFS file whose header lies at
// `fileAddress`, and refreshes the file's checksums; files of other types than those that
// execute in place are left untouched.
bool RebaseFileImages(std::span<uint8_t> file, uint64_t fileAddress, bool erasePolarity,
                      std::string &err);
