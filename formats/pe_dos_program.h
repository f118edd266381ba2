// Removal of the DOS program from a linked PE32+ driver.
//
// The linker writes a 64-byte DOS header and, behind it, a small DOS program that prints a
// message when the file is started under DOS; the PE headers follow. Firmware loaders read
// only the DOS header's signature and its pointer to the PE headers. DropDosProgram writes
// the image with a DOS header alone: the PE headers move down to offset 64, the headers are
// padded to the file alignment again and every section's raw data moves down by the bytes
// saved. Nothing that a loader maps changes: relative virtual addresses, sizes, entry point,
// relocations and section contents are kept byte for byte.
//
// Only for images whose sections may sit anywhere in the file: an image that executes in
// place (the PEI module, section alignment equal to file alignment) keeps each section at the
// file offset equal to its address and is refused. The file offsets of the debug directory's
// entries move with their data; images with a certificate table or a checksum (fields that
// depend on file offsets or bytes outside the headers) are refused.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

bool DropDosProgram(std::span<const uint8_t> pe, std::vector<uint8_t> &out, std::string &err);
