// UEFI variables of the fake firmware: name and vendor GUID to attributes and bytes.
//
// One store serves the DXE runtime services and the PEI read-only variable PPI, so a boot
// scenario sees the same Setup in both phases. Get and Set follow the UEFI rules and every
// call through them is recorded; Put/Find/Erase are the test's own access and not recorded.
// Sizes pass as 64-bit values so that callers of either width (host thunks, the emulator)
// use the same functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "uefi_base.h"

struct StoredVariable {
  std::u16string name;
  EFI_GUID guid{};
  UINT32 attributes = 0;
  std::vector<UINT8> data;
};

struct VariableCall {
  enum Kind { kGet, kSet };
  Kind kind = kGet;
  std::u16string name;
  EFI_GUID guid{};
  bool attributes_wanted = false; // Get: a non-null Attributes pointer was passed
  UINT32 attributes = 0;          // Set: as passed; Get: as returned (when returned)
  uint64_t size_in = 0;           // Get: *DataSize on entry; Set: DataSize
  uint64_t size_out = 0;          // Get: *DataSize on return
  std::vector<UINT8> data;        // Set: the bytes passed
  EFI_STATUS status = 0;
};

class VariableStore {
public:
  // Test access, not recorded.
  void Put(std::u16string_view name, const EFI_GUID &guid, UINT32 attributes,
           std::vector<UINT8> data);
  const StoredVariable *Find(std::u16string_view name, const EFI_GUID &guid) const;
  bool Erase(std::u16string_view name, const EFI_GUID &guid);
  const std::vector<StoredVariable> &Variables() const { return variables_; }

  // UEFI GetVariable. Null name, GUID or size, or a null Data with a size that is not too
  // small: EFI_INVALID_PARAMETER. Absent: EFI_NOT_FOUND, nothing written. *DataSize smaller
  // than the variable: EFI_BUFFER_TOO_SMALL with the needed size in *DataSize. Otherwise the
  // bytes are copied and *DataSize set to the variable's size. Attributes, when non-null, are
  // written both on success and on EFI_BUFFER_TOO_SMALL.
  EFI_STATUS GetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes,
                         uint64_t *data_size, void *data);
  // UEFI SetVariable. DataSize 0 or no access attribute deletes (EFI_NOT_FOUND if absent);
  // rewriting an existing variable with other attributes is refused with
  // EFI_INVALID_PARAMETER; runtime access without boot-service access is invalid. The
  // variable then holds exactly DataSize bytes and the attributes passed.
  EFI_STATUS SetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                         uint64_t data_size, const void *data);
  // UEFI GetNextVariableName over the store's order (name size in bytes, terminator
  // included).
  EFI_STATUS NextVariableName(uint64_t *name_size, CHAR16 *name, EFI_GUID *guid) const;

  const std::vector<VariableCall> &Calls() const { return calls_; }
  std::vector<VariableCall> CallsFor(std::u16string_view name) const;
  void ClearCalls() { calls_.clear(); }

private:
  StoredVariable *FindMutable(std::u16string_view name, const EFI_GUID &guid);
  std::vector<StoredVariable> variables_;
  std::vector<VariableCall> calls_;
};
