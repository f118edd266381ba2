// LZMA-compressed GUID-defined sections (definition GUID EE4E5898-3914-4259-9D6E-DC7BD79403CF):
// the section data is 5 LZMA property bytes (lc/lp/pb byte, 32-bit dictionary size), the
// 64-bit uncompressed size, then the raw LZMA1 stream. The size must be the real one: the
// firmware sizes its output buffer from it and has no use for an "unknown size" marker.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

inline constexpr size_t kLzmaHeaderSize = 13;

struct LzmaProperties {
  uint8_t PropertiesByte = 0x5D; // lc 3, lp 0, pb 2
  uint32_t DictionarySize = 1u << 23;
};

// Reads the header; false when the properties are out of range.
bool ReadLzmaHeader(std::span<const uint8_t> data, LzmaProperties &props, uint64_t &size,
                    std::string &err);

// Decompresses the data of an LZMA section (header and stream); the stream must yield exactly
// the size of the header (an end marker right behind it is accepted).
bool LzmaDecompress(std::span<const uint8_t> data, std::vector<uint8_t> &out, std::string &err);

// Compresses to header and stream, without an end marker, with the given properties.
bool LzmaCompress(std::span<const uint8_t> in, const LzmaProperties &props,
                  std::vector<uint8_t> &out, std::string &err);

// The CRC-32 of the UEFI and PI specifications (the ISO 3309 polynomial, as zlib computes it).
uint32_t Crc32(std::span<const uint8_t> data);
