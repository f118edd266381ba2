// Shared pieces of the flash-image fuzz targets (flash_image_fuzz, flash_edit_fuzz): the
// abort that a broken property becomes, the small decoded-data budget of their reads and
// edits, and the files of a listing keyed for the "every other file is kept" checks.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <span>
#include <tuple>
#include <vector>

#include "ffs.h"
#include "flash_image.h"

namespace flash_fuzz {

inline void Check(bool condition, const char *what) {
  if (!condition) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
  }
}

// The budget of the fuzzed reads and edits: small, so that each input stays fast.
inline constexpr uint64_t kBudget = uint64_t{16} << 20;

// The strict read of `image` within kBudget.
inline bool Read(std::span<const uint8_t> image, std::vector<FlashEntry> &entries) {
  FlashReadOptions options;
  options.DecodedBudget = kBudget;
  return ReadFlashImage(image, entries, options).ok();
}

using Key = std::tuple<Guid, size_t, std::vector<uint8_t>>;

// Files by name, offset in their volume and bytes, leaving out the pad files and `skip`.
inline std::map<Key, int> Files(const std::vector<FlashEntry> &entries,
                                const std::vector<const FlashEntry *> &skip) {
  std::map<Key, int> files;
  for (const FlashEntry &e : entries) {
    if (e.What == FlashEntry::Kind::File && e.File.Type != kFilePad &&
        std::find(skip.begin(), skip.end(), &e) == skip.end()) {
      ++files[{e.File.Name, e.File.Offset, std::vector<uint8_t>(e.Bytes)}];
    }
  }
  return files;
}

// Every file of `before` is in `after` (as often).
inline bool Kept(const std::map<Key, int> &before, const std::map<Key, int> &after) {
  for (const auto &[key, count] : before) {
    const auto it = after.find(key);
    if (it == after.end() || it->second < count) {
      return false;
    }
  }
  return true;
}

// The files that enclose the entry at `index` (tree order: the last entry one level up).
inline std::vector<const FlashEntry *> Enclosing(const std::vector<FlashEntry> &entries,
                                                 size_t index) {
  std::vector<const FlashEntry *> out;
  int depth = entries[index].Depth;
  for (size_t i = index; i-- > 0 && depth > 0;) {
    if (entries[i].Depth < depth) {
      depth = entries[i].Depth;
      if (entries[i].What == FlashEntry::Kind::File) {
        out.push_back(&entries[i]);
      }
    }
  }
  return out;
}

} // namespace flash_fuzz
