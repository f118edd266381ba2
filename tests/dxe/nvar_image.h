// Builder of StdDefaults images for tests: NVAR records laid back to back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "uefi_base.h"

inline constexpr std::size_t kNvarNameOffset = 11;

struct NvarRecordSpec {
  std::string name;
  std::size_t data_size = 0;
  UINT8 fill = 0;
  std::optional<UINT16> size_field; // the Size the record claims, if not its real size
  const char *signature = "NVAR";
};

inline NvarRecordSpec NvarRecord(std::string name, std::size_t data_size, UINT8 fill = 0) {
  return {std::move(name), data_size, fill, std::nullopt, "NVAR"};
}

// Offset of a record's data inside the record.
inline std::size_t NvarDataOffset(const NvarRecordSpec &r) {
  return kNvarNameOffset + r.name.size() + 1;
}

inline std::vector<UINT8> NvarBytes(const NvarRecordSpec &r) {
  std::vector<UINT8> bytes(r.signature, r.signature + 4);
  std::size_t size = NvarDataOffset(r) + r.data_size;
  UINT16 size_field = r.size_field.value_or(static_cast<UINT16>(size));
  bytes.push_back(static_cast<UINT8>(size_field));
  bytes.push_back(static_cast<UINT8>(size_field >> 8));
  bytes.insert(bytes.end(), {0x83, 0x00, 0x00, 0x00, 0x00}); // not read by the walk
  bytes.insert(bytes.end(), r.name.begin(), r.name.end());
  bytes.push_back(0);
  bytes.insert(bytes.end(), r.data_size, r.fill);
  return bytes;
}

inline std::vector<UINT8> NvarImage(const std::vector<NvarRecordSpec> &records) {
  std::vector<UINT8> image;
  for (const NvarRecordSpec &r : records) {
    std::vector<UINT8> bytes = NvarBytes(r);
    image.insert(image.end(), bytes.begin(), bytes.end());
  }
  return image;
}

// Offset of data byte `byte` of record `index` in the image built from `records`.
inline std::size_t NvarImageOffset(const std::vector<NvarRecordSpec> &records, std::size_t index,
                                   std::size_t byte) {
  std::size_t offset = 0;
  for (std::size_t i = 0; i < index; ++i) {
    offset += NvarBytes(records[i]).size();
  }
  return offset + NvarDataOffset(records[index]) + byte;
}
