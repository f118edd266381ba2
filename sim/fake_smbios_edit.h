// Double of SMBIOS_EDIT_PROTOCOL over a small model of the SMBIOS table.
//
// The table is a list of structures in table order, each a formatted area (type, length,
// handle, fields) followed by its string set. ReadStructure(type, instance) finds the
// instance-th structure of that type, counting from `first_instance` (1 by default: the first
// structure of a type is instance 1), and returns a copy allocated from the FakeDxe pool (the
// caller frees it with FreePool; the ledger sees it) with a 16-bit token that WriteStructure
// must be given back for that handle. DeleteStructure and WriteStructure work by handle.
// Every call is recorded here and logged in the FakeDxe's call log, where faults for
// "ReadStructure", "DeleteStructure" and "WriteStructure" can be injected.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "fake_live.h"
#include "board_interfaces.h"
#include "fake_dxe.h"

struct SmbiosStructure {
  std::vector<UINT8> formatted; // formatted area: [0] type, [1] length, [2..3] handle, ...
  std::vector<UINT8> strings;   // string set, ending with two zero bytes
  UINT8 Type() const { return formatted[0]; }
  UINT16 Handle() const { return static_cast<UINT16>(formatted[2] | formatted[3] << 8); }
};

struct SmbiosEditCall {
  enum Op { kRead, kDelete, kWrite };
  Op op = kRead;
  UINT8 type = 0;               // read
  UINT8 instance = 0;           // read
  UINT16 handle = 0;            // delete, write; read: handle of the structure found
  UINT16 token = 0;             // read: token issued; write: token passed
  std::vector<UINT8> formatted; // write: formatted area passed
  EFI_STATUS status = 0;
};

class FakeSmbiosEdit : public LiveInstance<FakeSmbiosEdit> {
public:
  static constexpr const char *kCalledAs = "SMBIOS_EDIT_PROTOCOL";
  static constexpr const char *kFakeName = "FakeSmbiosEdit";

  explicit FakeSmbiosEdit(FakeDxe &dxe);
  ~FakeSmbiosEdit();
  FakeSmbiosEdit(const FakeSmbiosEdit &) = delete;
  FakeSmbiosEdit &operator=(const FakeSmbiosEdit &) = delete;

  // Puts the interface into the FakeDxe protocol database (not a logged service call).
  void Install();
  void Uninstall();
  SMBIOS_EDIT_PROTOCOL *Interface() { return interface_; }

  // Appends a structure; its length byte is 4 + fields.size(). Strings become the string
  // set ("\0\0" when there are none).
  void AddStructure(UINT8 type, UINT16 handle, std::vector<UINT8> fields = {},
                    std::vector<std::string> strings = {});
  const std::vector<SmbiosStructure> &Table() const { return table_; }
  const SmbiosStructure *Find(UINT16 handle) const;
  std::vector<UINT16> Handles() const;
  void set_first_instance(unsigned first) { first_instance_ = first; }

  const std::vector<SmbiosEditCall> &CallRecords() const { return records_; }

  // Service logic.
  EFI_STATUS DeleteStructure(UINT16 handle);
  EFI_STATUS ReadStructure(UINT8 type, UINT8 instance, VOID **copy, UINT16 *token);
  EFI_STATUS WriteStructure(UINT16 handle, VOID *copy, UINT16 token);

private:
  FakeDxe &dxe_;
  SMBIOS_EDIT_PROTOCOL *interface_ = nullptr;
  EFI_HANDLE handle_ = nullptr;
  std::vector<SmbiosStructure> table_;
  unsigned first_instance_ = 1;
  UINT16 next_token_ = 0x5A01;
  std::map<UINT16, UINT16> token_handles_;
  std::vector<SmbiosEditCall> records_;
};
