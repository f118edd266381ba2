/*
 * Reads, edits and creates the image of a UEFI variable store that lies in a firmware volume at
 * offset 0. ReadVariableStore checks the volume and store headers, then walks the records and
 * looks for the fault-tolerant working block, gathering everything in a VariableStoreInfo whose
 * offsets count from the start of the file. SetStoreVariable relies on that information to append
 * a record and retire the old one, so it must come from the very bytes being changed and be read
 * again after a successful set. BuildVariableStore lays out an empty store with the same
 * structures.
 */
#include "nv_variable_store.h"

#include <algorithm>

#include "byte_order.h"
#include "firmware_volume.h"
#include "format_error.h"
#include "lzma_section.h"

using format_error::Fail;
using format_error::Hex;

namespace guids {
// The parse results are dereferenced without a test, so each literal here must be a well-formed
// GUID.
const Guid kNvDataFileSystem = *Guid::Parse("FFF12B8D-7696-4C8B-A985-2747075B4F50");
const Guid kAuthenticatedVariables = *Guid::Parse("AAF32C78-947B-439A-A180-2E144EC37792");
const Guid kPlainVariables = *Guid::Parse("DDCF3616-3275-4164-98B6-FE85707FFE7D");
const Guid kFaultTolerantWorkingBlock = *Guid::Parse("9E58292B-7C68-497D-A0CE-6500FD9F1B95");
} // namespace guids

namespace {

// The working block header holds its GUID at 0, the CRC32 at 16, the state byte at 20 and the
// 64-bit queue size at 24.
constexpr size_t kWorkingBlockHeaderSize = 32;
constexpr size_t kWorkingBlockSearchStep = 0x1000;

// Record header fields.
constexpr size_t kRecState = 2;
constexpr size_t kRecAttributes = 4;
constexpr size_t kRecMonotonicCount = 8;
constexpr size_t kRecTimeStamp = 16;
constexpr size_t kRecPubKeyIndex = 32;
constexpr size_t kRecNameSize = 36;
constexpr size_t kRecDataSize = 40;
// The vendor GUID takes bytes 44 to 59; the name follows the record header, and the data follows
// the name directly.
constexpr size_t kRecVendor = 44;

// A state is one the firmware's writes can leave: the header-written bit cleared, bits 2..5
// still set.
bool StateWellFormed(uint8_t state) {
  // Flash writes only clear bits, so a state moves downwards: 0x7F (header written), 0x3F (added),
  // 0x3E (in transition), 0x3C (deleted). An erased byte, 0xFF, is not well formed.
  return (state & 0x80) == 0 && (state & 0x3C) == 0x3C;
}
bool StateAdded(uint8_t state) {
  // This stays true for deleted records, whose added bit remains cleared; Live tests the deleted
  // bit as well.
  return StateWellFormed(state) && (state & 0x40) == 0;
}

// The CRC is taken over a copy with its own field and the state byte set to 0xFF, so the state can
// change later without making the stored CRC wrong. The caller must pass at least 32 bytes.
uint32_t WorkingBlockCrc(std::span<const uint8_t> header) {
  std::array<uint8_t, kWorkingBlockHeaderSize> copy{};
  std::copy(header.begin(), header.begin() + kWorkingBlockHeaderSize, copy.begin());
  StoreLe32(copy, 16, 0xFFFFFFFF);
  copy[20] = 0xFF;
  return Crc32(copy);
}

void ReadWorkingBlock(std::span<const uint8_t> file, VariableStoreInfo &store) {
  // The search begins at the first 4 KiB boundary at or after the end of the store and stays
  // within both the file and the volume. In a fresh store it tries 0x40000, which is erased, and
  // finds the block at 0x41000. If there is none, the store simply has no working block; that is
  // not recorded as damage.
  for (size_t at = AlignUp(store.StoreEnd, kWorkingBlockSearchStep);
       at + kWorkingBlockHeaderSize <= std::min<uint64_t>(file.size(), store.VolumeLength);
       at += kWorkingBlockSearchStep) {
    if (Guid::FromBytes(file.subspan(at, 16)) != guids::kFaultTolerantWorkingBlock) {
      continue;
    }
    FaultTolerantWorkingBlock w;
    w.Offset = at;
    w.CrcGood = LoadLe32(file, at + 16) == WorkingBlockCrc(file.subspan(at));
    w.State = file[at + 20];
    w.WriteQueueSize = LoadLe64(file, at + 24);
    size_t queue = at + kWorkingBlockHeaderSize;
    // The queue size is read from the file and may be anything: the inner minimum keeps the
    // addition from wrapping, the outer one keeps the scan inside the file.
    size_t queueEnd =
        std::min<uint64_t>(file.size(), queue + std::min<uint64_t>(w.WriteQueueSize, file.size()));
    for (size_t i = queue; i < queueEnd; ++i) {
      if (file[i] != 0xFF) {
        // The last byte that is not erased decides, so erased gaps inside the queue count as used.
        w.QueueBytesUsed = i + 1 - queue;
      }
    }
    // The first block with the GUID is taken even when its CRC does not match; CrcGood tells the
    // two cases apart.
    store.WorkingBlock = w;
    return;
  }
}

void ReadRecords(std::span<const uint8_t> file, VariableStoreInfo &store) {
  size_t at = AlignUp(store.StoreOffset + kVariableStoreHeaderSize, 4);
  while (at < store.StoreEnd) {
    // A missing start mark ends the walk without an error. Whether free space really begins here
    // is settled by the erased-byte check after the loop.
    if (at + 2 > store.StoreEnd || LoadLe16(file, at) != kVariableStartId) {
      break;
    }
    if (!RangeInside(at, kVariableRecordHeaderSize, store.StoreEnd)) {
      store.Damage.push_back("record at " + Hex(at) +
                             ": header runs past the end of the store at " + Hex(store.StoreEnd));
      // Where the next record would start is unknown from here on, so the store is reported as
      // having no free space.
      store.FreeOffset = store.StoreEnd;
      return;
    }
    StoreVariable v;
    v.Offset = at;
    v.State = file[at + kRecState];
    v.Attributes = LoadLe32(file, at + kRecAttributes);
    v.MonotonicCount = LoadLe64(file, at + kRecMonotonicCount);
    std::copy_n(file.begin() + at + kRecTimeStamp, 16, v.TimeStamp.begin());
    v.PubKeyIndex = LoadLe32(file, at + kRecPubKeyIndex);
    const uint32_t nameSize = LoadLe32(file, at + kRecNameSize);
    const uint32_t dataSize = LoadLe32(file, at + kRecDataSize);
    v.Vendor = Guid::FromBytes(file.subspan(at + kRecVendor, 16));
    const size_t nameAt = at + kVariableRecordHeaderSize;
    // The sum is made in 64 bits: two large 32-bit sizes would otherwise wrap to a small one and
    // pass.
    if (!RangeInside(nameAt, uint64_t{nameSize} + dataSize, store.StoreEnd)) {
      store.Damage.push_back("record at " + Hex(at) + ": name and data (" + Hex(nameSize) + " + " +
                             Hex(dataSize) + " bytes) run past the end of the store at " +
                             Hex(store.StoreEnd));
      store.FreeOffset = store.StoreEnd;
      return;
    }
    if (!StateWellFormed(v.State)) {
      // The record is damaged but its sizes still lead to the next one, so it is kept and the walk
      // goes on. Such a record is not live.
      store.Damage.push_back("record at " + Hex(at) + ": bad state " + Hex(v.State, 2));
    }
    // The size test comes first, since `nameSize - 2` would wrap for a size below 2.
    if (nameSize < 2 || nameSize % 2 != 0 || LoadLe16(file, nameAt + nameSize - 2) != 0) {
      store.Damage.push_back("record at " + Hex(at) + ": name of " + Hex(nameSize) +
                             " bytes is not a terminated UTF-16 name");
    }
    for (size_t i = 0; i + 1 < nameSize; i += 2) {
      const char16_t unit = LoadLe16(file, nameAt + i);
      if (unit == 0) {
        // The text ends at the first zero unit, while the data offset below follows the stored
        // name size, so units behind the terminator do not shift the data.
        break;
      }
      v.Name.push_back(unit);
    }
    v.DataOffset = nameAt + nameSize;
    v.Data.assign(file.begin() + v.DataOffset, file.begin() + v.DataOffset + dataSize);
    store.Variables.push_back(std::move(v));
    // Records start on 4-byte file offsets: one of 71 bytes at 0x100 ends at 0x147, and the next
    // begins at 0x148.
    at = AlignUp(nameAt + uint64_t{nameSize} + dataSize, 4);
  }
  // Rounding up can step past the end of a store whose end is not a multiple of 4.
  store.FreeOffset = std::min(at, store.StoreEnd);
  for (size_t i = store.FreeOffset; i < store.StoreEnd; ++i) {
    if (file[i] != 0xFF) {
      store.Damage.push_back("free space from " + Hex(store.FreeOffset) + " is not erased at " +
                             Hex(i) + " (a record without its 0x55AA start?)");
      break;
    }
  }
}

} // namespace

bool StoreVariable::Live() const {
  // A record in transition (0x3E) still counts as live, because its replacement may never have
  // been completed. 0x7F and 0x3C do not.
  return StateAdded(State) && (State & 0x02) != 0;
}

bool StoreVariable::InDeletedTransition() const {
  return Live() && (State & 0x01) == 0;
}

std::string StoreVariable::StateName() const {
  if (!StateWellFormed(State)) {
    return "bad state " + Hex(State, 2);
  }
  if (!StateAdded(State)) {
    return "header only";
  }
  // Deleted is tested before the transition bit, since a record that went through both steps has
  // both bits cleared.
  if ((State & 0x02) == 0) {
    return "deleted";
  }
  return (State & 0x01) == 0 ? "in transition" : "added";
}

std::string StoreVariable::NameText() const {
  std::string text;
  for (char16_t c : Name) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      text.push_back(static_cast<char>(c));
    } else {
      text += "\\u" + host_text::HexDigits(c, 4);
    }
  }
  return text;
}

// An interrupted update can leave an old copy in transition beside its replacement: the
// replacement wins wherever it stands, and a copy in transition is returned only when there is no
// other. The pointer refers into Variables and lasts only as long as that list is unchanged.
const StoreVariable *VariableStoreInfo::Find(std::u16string_view name, const Guid &vendor) const {
  const StoreVariable *transition = nullptr;
  for (const StoreVariable &v : Variables) {
    if (!v.Live() || v.Name != name || v.Vendor != vendor) {
      continue;
    }
    if (!v.InDeletedTransition()) {
      return &v;
    }
    transition = &v;
  }
  return transition;
}

// True means that the headers are sound, not that the records are: trouble in those goes into
// Damage, so a damaged store can still be listed. After a failure `store` may be partly filled.
bool ReadVariableStore(std::span<const uint8_t> file, VariableStoreInfo &store, std::string &err) {
  store = {};
  if (!LooksLikeVolume(file)) {
    return Fail(err, "not a variable store: no firmware volume header at offset 0 (" +
                         std::to_string(file.size()) + " bytes)");
  }
  VolumeInfo volume;
  if (!format_error::Ok(ParseVolume(file, 0, volume), err)) {
    err = "not a readable variable store: " + err;
    return false;
  }
  if (volume.FileSystem != guids::kNvDataFileSystem) {
    return Fail(err, "not a variable store: the volume's file system is " +
                         volume.FileSystem.ToString() + ", not the NV-data one " +
                         guids::kNvDataFileSystem.ToString());
  }
  store.VolumeLength = volume.Length;
  store.StoreOffset = volume.HeaderLength;
  if (!RangeInside(store.StoreOffset, kVariableStoreHeaderSize, volume.Length)) {
    return Fail(err, "variable store header at " + Hex(store.StoreOffset) +
                         " runs past the end of the volume");
  }
  const Guid signature = Guid::FromBytes(file.subspan(store.StoreOffset, 16));
  // Plain records have a shorter header, so the field offsets used here would misread them.
  if (signature == guids::kPlainVariables) {
    return Fail(err, "variable store at " + Hex(store.StoreOffset) +
                         " holds plain (not authenticated) variable records: not supported");
  }
  if (signature != guids::kAuthenticatedVariables) {
    return Fail(err, "variable store at " + Hex(store.StoreOffset) + " has the signature " +
                         signature.ToString() + ", not that of authenticated variables " +
                         guids::kAuthenticatedVariables.ToString());
  }
  const uint32_t size = LoadLe32(file, store.StoreOffset + 16);
  const uint8_t format = file[store.StoreOffset + 20];
  const uint8_t state = file[store.StoreOffset + 21];
  // The size counts from the store header itself, so it must at least cover that header.
  if (size < kVariableStoreHeaderSize || !RangeInside(store.StoreOffset, size, volume.Length)) {
    return Fail(err, "variable store at " + Hex(store.StoreOffset) + " claims " + Hex(size) +
                         " bytes; the volume ends at " + Hex(volume.Length));
  }
  if (format != kVariableStoreFormatted || state != kVariableStoreHealthy) {
    return Fail(err, "variable store at " + Hex(store.StoreOffset) +
                         " is not formatted and healthy " + "(format " + Hex(format, 2) +
                         ", state " + Hex(state, 2) + "; want 0x5A, 0xFE)");
  }
  store.StoreEnd = store.StoreOffset + size;
  // Both readers depend on StoreEnd, which therefore has to be set first.
  ReadRecords(file, store);
  ReadWorkingBlock(file, store);
  return true;
}

std::vector<uint8_t> VariableRecordBytes(std::u16string_view name, const Guid &vendor,
                                         uint32_t attributes, std::span<const uint8_t> data) {
  // The stored size includes the terminating zero: "Boot" takes (4 + 1) * 2 = 10 bytes. The
  // terminator itself comes from the zero fill below, as do the monotonic count, time stamp and
  // key index.
  const size_t nameSize = (name.size() + 1) * 2;
  std::vector<uint8_t> r(kVariableRecordHeaderSize + nameSize + data.size(), 0);
  StoreLe16(r, 0, kVariableStartId);
  r[kRecState] = kVarAdded;
  StoreLe32(r, kRecAttributes, attributes);
  StoreLe32(r, kRecNameSize, static_cast<uint32_t>(nameSize));
  StoreLe32(r, kRecDataSize, static_cast<uint32_t>(data.size()));
  std::copy(vendor.Bytes.begin(), vendor.Bytes.end(), r.begin() + kRecVendor);
  for (size_t i = 0; i < name.size(); ++i) {
    StoreLe16(r, kVariableRecordHeaderSize + 2 * i, name[i]);
  }
  std::copy(data.begin(), data.end(), r.begin() + kVariableRecordHeaderSize + nameSize);
  return r;
}

// All checks come before the first change, and the changes are made on a copy, so `file` is
// untouched when this returns false.
bool SetStoreVariable(std::vector<uint8_t> &file, const VariableStoreInfo &store,
                      std::u16string_view name, const Guid &vendor,
                      std::optional<uint32_t> attributes, std::span<const uint8_t> data,
                      std::string &err) {
  // With damaged records, neither the free offset nor the search for an existing copy can be
  // relied on.
  if (!store.Damage.empty()) {
    return Fail(err, "the store is damaged (" + store.Damage.front() + "): nothing is written");
  }
  if (name.empty()) {
    return Fail(err, "a variable needs a name");
  }
  if (name.size() > kVariableNameMaxChars) {
    return Fail(err, "the name has " + std::to_string(name.size()) + " characters; at most " +
                         std::to_string(kVariableNameMaxChars) + " are written");
  }
  if (data.empty()) {
    return Fail(err, "no data: an empty variable is a deletion, which set does not do");
  }
  const StoreVariable *old = store.Find(name, vendor);
  // Attributes kept from the stored variable go through the same checks as given ones, so an
  // existing authenticated variable is refused even when the caller names no attributes.
  const uint32_t attrs = attributes.value_or(
      old != nullptr ? old->Attributes
                     : kVarNonVolatile | kVarBootServiceAccess | kVarRuntimeAccess);
  if (old != nullptr && old->Attributes != attrs) {
    return Fail(err, "the stored variable has attributes " + Hex(old->Attributes) + " (" +
                         VariableAttributesText(old->Attributes) + "); a firmware refuses " +
                         Hex(attrs) + " for it (leave --attributes out to keep them)");
  }
  if ((attrs & kVarNonVolatile) == 0) {
    return Fail(err, "attributes " + Hex(attrs) +
                         " lack non-volatile (0x1): such a variable is never in the store");
  }
  if ((attrs & (kVarAuthenticatedWrite | kVarTimeBasedAuthenticatedWrite | kVarAppendWrite |
                kVarHardwareErrorRecord)) != 0) {
    return Fail(err, "attributes " + Hex(attrs) +
                         ": authenticated, append and hardware-error-record writes are not done");
  }
  if ((attrs & kVarRuntimeAccess) != 0 && (attrs & kVarBootServiceAccess) == 0) {
    return Fail(err, "attributes " + Hex(attrs) + ": runtime access needs boot-service access");
  }
  const std::vector<uint8_t> record = VariableRecordBytes(name, vendor, attrs, data);
  // The space of the old record is not reclaimed, so every set uses up free space. A 71-byte
  // record needs 72 bytes, leaving the next one aligned.
  const uint64_t needed = AlignUp(record.size(), 4);
  if (needed > store.FreeSpace()) {
    return Fail(err, "the store is full: the record needs " + std::to_string(needed) + " bytes, " +
                         std::to_string(store.FreeSpace()) + " bytes are free (from " +
                         Hex(store.FreeOffset) + " to " + Hex(store.StoreEnd) + ")");
  }
  // The firmware's order: old record in transition, new record written, old record deleted.
  std::vector<uint8_t> out = file;
  for (const StoreVariable &v : store.Variables) {
    if (v.Live() && v.Name == name && v.Vendor == vendor) {
      // Every live copy is marked, including one left in transition earlier. The AND can only
      // clear bits, as a flash write would.
      out[v.Offset + kRecState] &= kVarInDeletedTransition;
    }
  }
  // The padding behind the record is not written and stays 0xFF.
  std::copy(record.begin(), record.end(), out.begin() + store.FreeOffset);
  for (const StoreVariable &v : store.Variables) {
    // Live looks at the states in `store`, not at the bytes changed in `out`, so this loop finds
    // the same records as the first one. The new record is not in that list and keeps its added
    // state.
    if (v.Live() && v.Name == name && v.Vendor == vendor) {
      out[v.Offset + kRecState] &= kVarDeleted;
    }
  }
  file = std::move(out);
  return true;
}

std::vector<uint8_t> BuildVariableStore() {
  constexpr size_t kBlock = 0x1000;
  constexpr size_t kStoreRegion = 0x40000;
  constexpr size_t kWorkingBlock = kStoreRegion + kBlock;
  // Whatever is not written below stays 0xFF, which the record walk takes for free space.
  std::vector<uint8_t> f(kFreshStoreFileSize, 0xFF);
  // Volume header: zero vector, file system, length, "_FVH", attributes (erase polarity 1,
  // read/write enabled and their capabilities, 16-byte alignment), header length, checksum,
  // no extended header, revision 2, block map.
  constexpr size_t kHeaderLength = kVolumeHeaderSize + 16;
  // The header starts as zeros because the zero vector, the absent extended header and the pair
  // ending the block map are not written again.
  std::fill(f.begin(), f.begin() + kHeaderLength, 0);
  std::copy(guids::kNvDataFileSystem.Bytes.begin(), guids::kNvDataFileSystem.Bytes.end(),
            f.begin() + 16);
  StoreLe64(f, 32, kFreshStoreFileSize);
  StoreLe32(f, kVolumeSignatureOffset, kVolumeSignature);
  StoreLe32(f, 44, 0x0004FEFF);
  StoreLe16(f, 48, kHeaderLength);
  f[55] = 2;
  StoreLe32(f, 56, kFreshStoreFileSize / kBlock);
  StoreLe32(f, 60, kBlock);
  // The checksum covers the header fields, so it has to follow the last of them.
  RefreshVolumeChecksum(std::span(f).first(kHeaderLength));
  // Store header.
  std::fill(f.begin() + kHeaderLength, f.begin() + kHeaderLength + kVariableStoreHeaderSize, 0);
  std::copy(guids::kAuthenticatedVariables.Bytes.begin(),
            guids::kAuthenticatedVariables.Bytes.end(), f.begin() + kHeaderLength);
  // Counted from the store header, this puts the end of the store exactly at 0x40000.
  StoreLe32(f, kHeaderLength + 16, kStoreRegion - kHeaderLength);
  f[kHeaderLength + 20] = kVariableStoreFormatted;
  f[kHeaderLength + 21] = kVariableStoreHealthy;
  // Working block: valid, empty queue filling the rest of its block.
  std::copy(guids::kFaultTolerantWorkingBlock.Bytes.begin(),
            guids::kFaultTolerantWorkingBlock.Bytes.end(), f.begin() + kWorkingBlock);
  // The queue size, 0x1000 - 32 = 0xFE0, has to be in place before the CRC is taken, as does the
  // GUID. The state byte may follow, since the CRC treats it as 0xFF.
  StoreLe64(f, kWorkingBlock + 24, kBlock - kWorkingBlockHeaderSize);
  StoreLe32(f, kWorkingBlock + 16, WorkingBlockCrc(std::span(f).subspan(kWorkingBlock)));
  f[kWorkingBlock + 20] = 0xFE;
  return f;
}

// Known bits are joined in table order, so 0x7 gives "NV+BS+RT". Bits outside the table are added
// as one hexadecimal number instead of being dropped.
std::string VariableAttributesText(uint32_t attributes) {
  static constexpr std::pair<uint32_t, const char *> kNames[] = {
      {kVarNonVolatile, "NV"},        {kVarBootServiceAccess, "BS"},
      {kVarRuntimeAccess, "RT"},      {kVarHardwareErrorRecord, "HR"},
      {kVarAuthenticatedWrite, "AW"}, {kVarTimeBasedAuthenticatedWrite, "AT"},
      {kVarAppendWrite, "AP"}};
  std::string text;
  uint32_t rest = attributes;
  for (const auto &[bit, name] : kNames) {
    if ((attributes & bit) != 0) {
      text += text.empty() ? "" : "+";
      text += name;
      rest &= ~bit;
    }
  }
  if (rest != 0) {
    text += (text.empty() ? "" : "+") + Hex(rest);
  }
  return text.empty() ? "none" : text;
}

// Accepts printable ASCII only and gives no value for anything else. Escapes written by NameText
// are not decoded: a backslash is taken literally. Empty text gives an empty name, which
// SetStoreVariable refuses.
std::optional<std::u16string> VariableNameFromText(std::string_view text) {
  std::u16string name;
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative without this cast.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7F) {
      return std::nullopt;
    }
    name.push_back(u);
  }
  return name;
}
