/*
 * Turns PE and TE files into relocated images inside the guest region. The file variants read the
 * bytes and pass them to the byte variants, which parse the headers, take pages from the region,
 * load into a temporary vector for that address and copy the result into place. Failures come back
 * as faults prefixed with the image name. The returned LoadedImage holds no reference to the input
 * bytes.
 */
#include "image_loader.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include "guest_region.h"
#include "pe_image.h"
#include "te_image.h"

namespace emu {

using host_result::Fault;
using host_result::Result;

Result<std::vector<uint8_t>> ReadFileBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Fault("cannot read " + path);
  }
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

Result<LoadedImage> LoadPeImageBytes(std::span<const uint8_t> file, std::string name,
                                     GuestRegion &region) {
  PeImageInfo info;
  std::string err;
  if (!ParsePeImage(file, info, err)) {
    return Fault(name + ": " + err);
  }
  uint64_t base = region.AllocatePages(info.SizeOfImage);
  std::vector<uint8_t> mapped;
  uint64_t entry = 0;
  if (!LoadPeImage(file, base, mapped, err, &entry)) {
    return Fault(name + ": " + err);
  }
  std::memcpy(region.At(base), mapped.data(), mapped.size());
  return LoadedImage{std::move(name), base, mapped.size(), entry, base, info.ImageBase};
}

Result<LoadedImage> LoadTeImageBytes(std::span<const uint8_t> file, std::string name,
                                     GuestRegion &region) {
  TeImageInfo info;
  std::string err;
  if (!ParseTeImage(file, info, err)) {
    return Fault(name + ": " + err);
  }
  // First pass for the mapped size, then the real load at the chosen address.
  std::vector<uint8_t> mapped;
  uint32_t entry = 0;
  // Relocation needs the final address, but the pages can only be requested once the size is
  // known. This pass supplies the size; its bytes and entry are replaced by the second load.
  if (!LoadTeImage(file, 0x10000000u, mapped, err, &entry)) {
    return Fault(name + ": " + err);
  }
  uint64_t base = region.AllocatePages(mapped.size());
  // The TE loader takes a 32-bit address, so this check must come before the cast below.
  if (base + mapped.size() > 0x100000000ull) {
    return Fault(name + ": the region lies above 4 GiB");
  }
  if (!LoadTeImage(file, static_cast<uint32_t>(base), mapped, err, &entry)) {
    return Fault(name + ": " + err);
  }
  std::memcpy(region.At(base), mapped.data(), mapped.size());
  // With base 0x60001000 and an Adjust of 0x1D8, relative address 0 is at 0x60000E28, and relative
  // address 0x1D8 is the first mapped byte.
  return LoadedImage{std::move(name),      base,          mapped.size(), entry,
                     base - info.Adjust(), info.ImageBase};
}

Result<LoadedImage> LoadPeImageFile(const std::string &path, GuestRegion &region) {
  Result<std::vector<uint8_t>> file = ReadFileBytes(path);
  if (!file) {
    return file.TakeFailure();
  }
  // Without a slash, npos + 1 wraps to 0 and the whole path is the name.
  return LoadPeImageBytes(*file, path.substr(path.find_last_of('/') + 1), region);
}

Result<LoadedImage> LoadTeImageFile(const std::string &path, GuestRegion &region) {
  Result<std::vector<uint8_t>> file = ReadFileBytes(path);
  if (!file) {
    return file.TakeFailure();
  }
  return LoadTeImageBytes(*file, path.substr(path.find_last_of('/') + 1), region);
}

} // namespace emu
