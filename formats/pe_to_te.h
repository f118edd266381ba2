// PE32/PE32+ to TE conversion, after the Terse Executable format of the PI specification.
//
// A TE image is the PE image with everything in front of the section table (DOS header and
// stub, PE signature, file header, optional header) replaced by a 40-byte TE header. The
// section table and all that follows it are kept byte for byte, so the image body and every
// relative virtual address and file offset inside it keep their PE values; a TE loader
// subtracts (StrippedSize - 40) to find them in the TE file. The TE header carries the PE's
// machine, section count, subsystem, entry point, base of code and image base, and the base
// relocation and debug data directories.
//
// PEI modules execute in place from flash, so the converter accepts only images whose sections
// already lie in the file as they lie in memory: section alignment equal to file alignment,
// every section's raw data at its relative virtual address, and no uninitialised tail.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// Converts `pe` into `te`. Returns false with a message when the image has a feature that a
// TE image cannot express (imports, TLS, load configuration, headers too large for the 16-bit
// stripped size, more than 255 sections) or a layout that cannot execute in place.
bool ConvertPeToTe(std::span<const uint8_t> pe, std::vector<uint8_t> &te, std::string &err);
