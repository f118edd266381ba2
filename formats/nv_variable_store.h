// The firmware's non-volatile variable store: a firmware volume of the NV-data file system
// that holds a variable store of authenticated variable records, then (4 KiB further on) the
// fault-tolerant-write working block and its spare area. This is the layout of the variable
// files a virtual machine keeps beside its code flash, and of a board's NV flash region.
//
// Volume (offset 0): an ordinary firmware-volume header whose file-system GUID is the NV-data
// one (FFF12B8D-7696-4C8B-A985-2747075B4F50), the block map after it.
//
// Variable store header (at the volume's HeaderLength, 28 bytes): Signature GUID (the
// authenticated-variable one, AAF32C78-947B-439A-A180-2E144EC37792), Size (32-bit: the header
// and every record, up to the store's end), Format (0x5A formatted), State (0xFE healthy),
// two reserved fields (16 and 32 bits).
//
// Authenticated variable record (from the first 4-byte boundary after the store header, each
// next record at the next 4-byte boundary after the previous one's data; 60-byte header):
//   StartId (16-bit, 0x55AA), State (8-bit), Reserved (8-bit), Attributes (32-bit),
//   MonotonicCount (64-bit), TimeStamp (16-byte EFI_TIME), PubKeyIndex (32-bit),
//   NameSize (32-bit, bytes of the UTF-16 name with its terminator), DataSize (32-bit),
//   VendorGuid; then the name, then the data right after it.
// A record's State starts erased (0xFF) and loses bits as the firmware writes: 0x7F header
// written, 0x3F added (the record is whole); the bit 0x01 cleared marks it in transition to
// deleted while its replacement is written, the bit 0x02 cleared marks it deleted. The first
// position whose StartId is not 0x55AA is the start of the free space, which is erased up to
// the store's end.
//
// Fault-tolerant-write working block (32-byte header): Signature GUID
// (9E58292B-7C68-497D-A0CE-6500FD9F1B95), Crc (CRC32 of the header taken with the Crc field and
// the state byte erased), a state byte, three reserved bytes, WriteQueueSize (64-bit); the
// write queue follows, erased when no write is recorded.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "guid.h"

namespace guids {
extern const Guid kNvDataFileSystem;          // FFF12B8D-7696-4C8B-A985-2747075B4F50
extern const Guid kAuthenticatedVariables;    // AAF32C78-947B-439A-A180-2E144EC37792
extern const Guid kPlainVariables;            // DDCF3616-3275-4164-98B6-FE85707FFE7D
extern const Guid kFaultTolerantWorkingBlock; // 9E58292B-7C68-497D-A0CE-6500FD9F1B95
} // namespace guids

inline constexpr size_t kVariableStoreHeaderSize = 28;
inline constexpr size_t kVariableRecordHeaderSize = 60;
inline constexpr uint16_t kVariableStartId = 0x55AA;
inline constexpr uint8_t kVariableStoreFormatted = 0x5A;
inline constexpr uint8_t kVariableStoreHealthy = 0xFE;

// Record states (the bits a firmware clears, in order).
inline constexpr uint8_t kVarHeaderValidOnly = 0x7F;
inline constexpr uint8_t kVarAdded = 0x3F;
inline constexpr uint8_t kVarInDeletedTransition = 0xFE; // AND-ed into the state
inline constexpr uint8_t kVarDeleted = 0xFD;             // AND-ed into the state

// Variable attributes.
inline constexpr uint32_t kVarNonVolatile = 0x01;
inline constexpr uint32_t kVarBootServiceAccess = 0x02;
inline constexpr uint32_t kVarRuntimeAccess = 0x04;
inline constexpr uint32_t kVarHardwareErrorRecord = 0x08;
inline constexpr uint32_t kVarAuthenticatedWrite = 0x10;
inline constexpr uint32_t kVarTimeBasedAuthenticatedWrite = 0x20;
inline constexpr uint32_t kVarAppendWrite = 0x40;

// The longest name `SetStoreVariable` writes, in UTF-16 code units without the terminator.
inline constexpr size_t kVariableNameMaxChars = 512;

// The size of a fresh store made by BuildVariableStore: the layout of the 4 MiB flash's
// variable file (store 256 KiB with the volume header, 4 KiB gap, 4 KiB working block, spare).
inline constexpr size_t kFreshStoreFileSize = 0x84000;

struct StoreVariable {
  size_t Offset = 0; // of the record header in the file
  uint8_t State = 0xFF;
  uint32_t Attributes = 0;
  uint64_t MonotonicCount = 0;
  std::array<uint8_t, 16> TimeStamp{};
  uint32_t PubKeyIndex = 0;
  std::u16string Name; // without the terminator
  Guid Vendor;
  size_t DataOffset = 0;
  std::vector<uint8_t> Data;

  // Whole and not deleted (added, possibly in transition to deleted).
  bool Live() const;
  bool InDeletedTransition() const;
  // "added", "deleted", "in transition", "header only" or "bad state 0x..".
  std::string StateName() const;
  std::string NameText() const; // printable: non-ASCII units as \uXXXX
};

struct FaultTolerantWorkingBlock {
  size_t Offset = 0;
  bool CrcGood = false;
  uint8_t State = 0xFF;
  uint64_t WriteQueueSize = 0;
  size_t QueueBytesUsed = 0; // bytes of the queue that are not erased
};

struct VariableStoreInfo {
  uint64_t VolumeLength = 0;
  size_t StoreOffset = 0;               // the variable store header
  size_t StoreEnd = 0;                  // first byte behind the store (StoreOffset + its Size)
  size_t FreeOffset = 0;                // first byte of the free space (StoreEnd when full)
  std::vector<StoreVariable> Variables; // in store order, deleted ones included
  // What could not be read, each naming where; empty for a whole store. A store with damage
  // is listed as far as it reads and is never written to.
  std::vector<std::string> Damage;
  std::optional<FaultTolerantWorkingBlock> WorkingBlock;

  size_t FreeSpace() const { return StoreEnd - FreeOffset; }
  // The record a firmware reads for this name and GUID: the added one, or one in transition
  // to deleted when there is no added one. Null when there is none.
  const StoreVariable *Find(std::u16string_view name, const Guid &vendor) const;
};

// Reads a variable file. False (with the reason in `err`) when it is not such a store at all
// or its headers cannot be read: not a firmware volume, a volume of another file system, a
// store of another record format, an unformatted or unhealthy store. A store whose records
// are damaged reads (true), with what was readable and the damage listed.
bool ReadVariableStore(std::span<const uint8_t> file, VariableStoreInfo &store, std::string &err);

// The bytes of one record as a firmware appends it (state added, counters and time zero).
std::vector<uint8_t> VariableRecordBytes(std::u16string_view name, const Guid &vendor,
                                         uint32_t attributes, std::span<const uint8_t> data);

// Sets a variable in `file` (which `store` describes) the way the firmware does: the new record
// is appended, then the old one (every live record of that name and GUID) is marked deleted.
// `attributes` empty: those of the old record, or non-volatile + boot + runtime access for a
// new one. Refuses, leaving `file` unchanged: a damaged store, an empty or too long name, no
// data, attributes other than the old record's, attributes without non-volatile or with
// authenticated, hardware-error or append writes, runtime without boot access, and a record
// that does not fit in the free space (naming the free space).
bool SetStoreVariable(std::vector<uint8_t> &file, const VariableStoreInfo &store,
                      std::u16string_view name, const Guid &vendor,
                      std::optional<uint32_t> attributes, std::span<const uint8_t> data,
                      std::string &err);

// An empty store of kFreshStoreFileSize bytes: volume header, formatted healthy store,
// working block with an empty queue, erased spare.
std::vector<uint8_t> BuildVariableStore();

// "NV+BS+RT" etc. for listings.
std::string VariableAttributesText(uint32_t attributes);
// UTF-8 (ASCII) text to a UTF-16 name; empty optional when the text holds non-ASCII bytes.
std::optional<std::u16string> VariableNameFromText(std::string_view text);
