// Little-endian field access on byte buffers, as every firmware format here is laid out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

inline uint16_t LoadLe16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
inline uint32_t LoadLe24(std::span<const uint8_t> b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (static_cast<uint32_t>(b[at + 2]) << 16);
}
inline uint32_t LoadLe32(std::span<const uint8_t> b, size_t at) {
  return LoadLe16(b, at) | (static_cast<uint32_t>(LoadLe16(b, at + 2)) << 16);
}
inline uint64_t LoadLe64(std::span<const uint8_t> b, size_t at) {
  return LoadLe32(b, at) | (static_cast<uint64_t>(LoadLe32(b, at + 4)) << 32);
}
inline void StoreLe16(std::span<uint8_t> b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void StoreLe24(std::span<uint8_t> b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
  b[at + 2] = static_cast<uint8_t>(v >> 16);
}
inline void StoreLe32(std::span<uint8_t> b, size_t at, uint32_t v) {
  StoreLe16(b, at, static_cast<uint16_t>(v));
  StoreLe16(b, at + 2, static_cast<uint16_t>(v >> 16));
}
inline void StoreLe64(std::span<uint8_t> b, size_t at, uint64_t v) {
  StoreLe32(b, at, static_cast<uint32_t>(v));
  StoreLe32(b, at + 4, static_cast<uint32_t>(v >> 32));
}

// True when [offset, offset + size) lies inside [0, limit).
inline bool RangeInside(uint64_t offset, uint64_t size, uint64_t limit) {
  return offset <= limit && size <= limit - offset;
}

inline uint64_t AlignUp(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// 8-bit sum of a byte range: the integrity checks of volume and file headers are sums.
inline uint8_t Sum8(std::span<const uint8_t> b) {
  uint8_t s = 0;
  for (uint8_t v : b) {
    s = static_cast<uint8_t>(s + v);
  }
  return s;
}
