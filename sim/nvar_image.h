// Builder of StdDefaults images for tests and simulated boards, NVAR records laid back to back,
// and the walk that finds the records of such an image again.
//
// A record: "NVAR" signature, 16-bit size of the whole record, five bytes the module does not
// read, the 8-bit variable name ending in a zero byte, then the variable's default data. A
// record can claim another size or carry another signature, for images the walk must not
// trust.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "uefi_base.h"

inline constexpr std::size_t kNvarNameOffset = 11;

struct NvarRecordSpec {
  std::string name;
  std::vector<UINT8> data;
  std::optional<UINT16> size_field; // the Size the record claims, if not its real size
  const char *signature = "NVAR";
};

inline NvarRecordSpec NvarRecord(std::string name, std::vector<UINT8> data) {
  return {std::move(name), std::move(data), std::nullopt, "NVAR"};
}
inline NvarRecordSpec NvarRecord(std::string name, std::size_t data_size, UINT8 fill = 0) {
  return NvarRecord(std::move(name), std::vector<UINT8>(data_size, fill));
}

// Offset of a record's data inside the record.
inline std::size_t NvarDataOffset(const NvarRecordSpec &r) {
  return kNvarNameOffset + r.name.size() + 1;
}

inline std::vector<UINT8> NvarBytes(const NvarRecordSpec &r) {
  // Sized once and filled in place: growing the 11-byte header with insert() trips a false
  // array-bounds warning of GCC 12 at -O2.
  std::vector<UINT8> bytes(NvarDataOffset(r) + r.data.size(), 0);
  std::copy(r.signature, r.signature + 4, bytes.begin());
  const UINT16 size_field = r.size_field.value_or(static_cast<UINT16>(bytes.size()));
  bytes[4] = static_cast<UINT8>(size_field);
  bytes[5] = static_cast<UINT8>(size_field >> 8);
  bytes[6] = 0x83; // bytes 6..10 are not read by the walk
  std::copy(r.name.begin(), r.name.end(), bytes.begin() + kNvarNameOffset);
  std::copy(r.data.begin(), r.data.end(), bytes.begin() + NvarDataOffset(r));
  return bytes;
}

inline std::vector<UINT8> NvarImage(const std::vector<NvarRecordSpec> &records) {
  std::vector<UINT8> image;
  for (const NvarRecordSpec &r : records) {
    const std::vector<UINT8> bytes = NvarBytes(r);
    image.insert(image.end(), bytes.begin(), bytes.end());
  }
  return image;
}

// Offset of data byte `byte` of record `index` in the image built from `records`.
inline std::size_t NvarImageOffset(const std::vector<NvarRecordSpec> &records, std::size_t index,
                                   std::size_t byte) {
  std::size_t offset = 0;
  for (std::size_t i = 0; i < index; ++i) {
    offset += NvarDataOffset(records[i]) + records[i].data.size();
  }
  return offset + NvarDataOffset(records[index]) + byte;
}

// A record as the walk finds it: [offset, end) in the image, its name at kNvarNameOffset up to
// the zero byte at name_end (or up to end, when the record holds no zero byte).
struct NvarRecordView {
  std::size_t offset = 0;
  std::size_t end = 0;
  std::string name;
  std::size_t name_end = 0;
};

// The records from the image's start, each where the previous one's Size field says, while a
// whole header is left, it carries the "NVAR" signature and claims a size other than 0. A
// record that claims more than the image holds ends at the image's end.
inline std::vector<NvarRecordView> NvarWalk(const std::vector<UINT8> &image) {
  std::vector<NvarRecordView> records;
  std::size_t at = 0;
  while (at + kNvarNameOffset <= image.size() && std::memcmp(&image[at], "NVAR", 4) == 0) {
    const std::size_t size = image[at + 4] | image[at + 5] << 8;
    if (size == 0) {
      break;
    }
    NvarRecordView r;
    r.offset = at;
    r.end = std::min(at + size, image.size());
    r.name_end = at + kNvarNameOffset;
    while (r.name_end < r.end && image[r.name_end] != 0) {
      ++r.name_end;
    }
    r.name.assign(image.begin() + at + kNvarNameOffset, image.begin() + r.name_end);
    records.push_back(std::move(r));
    at += size;
  }
  return records;
}
