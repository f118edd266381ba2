// The bounds that every walk of a flash image's tree keeps (the reader, the survey and the
// editor): how deep it nests, and how much decoded data and listing it may hold. Passing one is
// a limit, never a fault of the image. Internal to the image-format library.
#pragma once

#include "flash_image.h"
#include "format_error.h"
#include "lzma_section.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace flash_limits {

using format_error::Hex;
using host_result::Status;

inline std::string MiB(uint64_t bytes) {
  return std::to_string((bytes + (1u << 20) - 1) >> 20) + " MiB";
}

// What one read or edit of an image may hold: decoded bytes and listing entries together.
struct Budget {
  uint64_t Limit = kDefaultDecodedBudget;
  uint64_t Used = 0;

  Status Take(uint64_t bytes, const std::string &what, size_t offset) {
    if (bytes > Limit - Used) {
      return host_result::Limit(what + " takes the decoded data of this image past its budget of " +
                                    MiB(Limit) + " (raise it with --decoded-budget)",
                                offset);
    }
    Used += bytes;
    return {};
  }
  // How many more sections (files) the budget can list.
  size_t SectionsLeft() const { return static_cast<size_t>((Limit - Used) / sizeof(FlashEntry)); }
  size_t FilesLeft() const {
    return static_cast<size_t>((Limit - Used) / (sizeof(FlashEntry) + sizeof(FileInfo)));
  }
  // The limit of a list (files, sections) longer than the budget leaves room for.
  host_result::Failure Refusal(const std::string &what, size_t offset) const {
    return host_result::Limit(what +
                                  " take the listing of this image past its decoded-data "
                                  "budget of " +
                                  MiB(Limit) + " (raise it with --decoded-budget)",
                              offset);
  }
};

// A volume read with the files the budget can list.
inline Status ReadVolume(std::span<const uint8_t> bytes, size_t offset, VolumeInfo &v,
                         const Budget &budget) {
  Status read = ParseVolume(bytes, offset, v, budget.FilesLeft());
  if (!read && read.failure().IsLimit()) {
    return budget.Refusal("the files of the volume at " + Hex(offset), offset);
  }
  return read;
}

inline Status CheckDepth(int depth, size_t offset) {
  if (depth <= kMaxNestingDepth) {
    return {};
  }
  return host_result::Limit("nesting at " + Hex(offset) + " is deeper than the limit of " +
                                std::to_string(kMaxNestingDepth) + " levels",
                            offset);
}

inline Status ListSections(std::span<const uint8_t> stream, size_t offset,
                           std::vector<SectionInfo> &sections, const Budget &budget) {
  Status read = ParseSections(stream, sections, budget.SectionsLeft());
  if (!read && read.failure().IsLimit()) {
    return budget.Refusal("its sections", offset);
  }
  return read;
}

// Decodes an LZMA section's data, after checking its stated size against the budget.
inline Status Decode(std::span<const uint8_t> body, Budget &budget, size_t at,
                     std::vector<uint8_t> &decoded) {
  LzmaProperties props;
  uint64_t size = 0;
  std::string err;
  if (!ReadLzmaHeader(body, props, size, err)) {
    return host_result::Fault("LZMA section at " + Hex(at) + ": " + err, at);
  }
  if (size != UINT64_MAX) {
    if (Status taken = budget.Take(size, "LZMA section at " + Hex(at), at); !taken) {
      return taken;
    }
  }
  if (!LzmaDecompress(body, decoded, err)) {
    return host_result::Fault("LZMA section at " + Hex(at) + ": " + err, at);
  }
  return {};
}

} // namespace flash_limits
