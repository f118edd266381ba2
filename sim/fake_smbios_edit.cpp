/*
 * Serves read, delete and write requests on an in-memory list of SMBIOS structures, through thunks
 * placed in a protocol interface that lives in the FakeDxe arena. A caller normally reads a
 * structure first, which hands out a pool copy and a token, then passes the edited copy back with
 * that token; a write whose token was not issued for its handle is refused. Each service call
 * enters the shared call tracker, may be skipped there, and leaves one record with its final
 * status. The FakeDxe must outlive this object, because the destructor still uses it.
 */
#include "fake_smbios_edit.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "fake_service_traps.h"
#include "host_text.h"

namespace {

constexpr std::size_t kSlots = sizeof(SMBIOS_EDIT_PROTOCOL) / sizeof(void *);
// Longest string set accepted back from a copy that is not a pool buffer of ours.
constexpr std::size_t kMaxStringSet = 4096;

} // namespace

FakeSmbiosEdit::FakeSmbiosEdit(FakeDxe &dxe) : dxe_(dxe) {
  dxe_.Calls().AddServices({"ReadStructure", "DeleteStructure", "WriteStructure"});
  interface_ = dxe_.Arena().Create<SMBIOS_EDIT_PROTOCOL>();
  // The fill covers all slots of the interface, so it has to come before the three real thunks;
  // run later, it would overwrite them with traps.
  FillWithServiceTraps<ServiceTable::kSmbiosEditProtocol, kSlots>(interface_);
  interface_->DeleteStructure = ServiceThunk<&FakeSmbiosEdit::DeleteStructure>;
  interface_->ReadStructure = ServiceThunk<&FakeSmbiosEdit::ReadStructure>;
  interface_->WriteStructure = ServiceThunk<&FakeSmbiosEdit::WriteStructure>;
}

FakeSmbiosEdit::~FakeSmbiosEdit() {
  // The protocol database refers to the interface, so it is taken out before its arena block is
  // destroyed.
  Uninstall();
  dxe_.Arena().Destroy(interface_);
}

void FakeSmbiosEdit::Install() {
  // handle_ doubles as the installed flag, so a second Install does not add the interface twice.
  if (handle_ == nullptr) {
    handle_ = dxe_.AddProtocol(gSmbiosEditProtocolGuid, interface_);
  }
}

void FakeSmbiosEdit::Uninstall() {
  if (handle_ != nullptr) {
    dxe_.RemoveProtocol(gSmbiosEditProtocolGuid, interface_);
    handle_ = nullptr;
  }
}

void FakeSmbiosEdit::AddStructure(UINT8 type, UINT16 handle, std::vector<UINT8> fields,
                                  std::vector<std::string> strings) {
  SmbiosStructure s;
  // The handle is stored low byte first, the order Handle() reads: 0x0102 becomes 0x02, 0x01.
  s.formatted = {type, static_cast<UINT8>(4 + fields.size()), static_cast<UINT8>(handle),
                 static_cast<UINT8>(handle >> 8)};
  s.formatted.insert(s.formatted.end(), fields.begin(), fields.end());
  // Each string gets its own zero and one more closes the set: "AB" and "C" become 'A' 'B' 0 'C' 0
  // 0.
  for (const std::string &text : strings) {
    s.strings.insert(s.strings.end(), text.begin(), text.end());
    s.strings.push_back(0);
  }
  if (strings.empty()) {
    s.strings.push_back(0);
  }
  s.strings.push_back(0);
  table_.push_back(std::move(s));
}

// The result points into table_, so a later AddStructure or DeleteStructure can invalidate it.
const SmbiosStructure *FakeSmbiosEdit::Find(UINT16 handle) const {
  for (const SmbiosStructure &s : table_) {
    if (s.Handle() == handle) {
      return &s;
    }
  }
  return nullptr;
}

std::vector<UINT16> FakeSmbiosEdit::Handles() const {
  std::vector<UINT16> handles;
  for (const SmbiosStructure &s : table_) {
    handles.push_back(s.Handle());
  }
  return handles;
}

EFI_STATUS FakeSmbiosEdit::DeleteStructure(UINT16 handle) {
  SmbiosEditCall record;
  record.op = SmbiosEditCall::kDelete;
  record.handle = handle;
  auto call = dxe_.Calls().Enter("DeleteStructure", "handle=" + host_text::Hex(handle, 4));
  EFI_STATUS status;
  if (call.Skip()) {
    status = call.Finish(0);
  } else {
    auto it = std::find_if(table_.begin(), table_.end(),
                           [handle](const SmbiosStructure &s) { return s.Handle() == handle; });
    if (it == table_.end()) {
      status = call.Finish(EFI_NOT_FOUND);
    } else {
      // Tokens issued for this handle stay in token_handles_, but WriteStructure finds no target
      // for them unless the handle is in the table again.
      table_.erase(it);
      status = call.Finish(EFI_SUCCESS);
    }
  }
  record.status = status;
  records_.push_back(std::move(record));
  return status;
}

EFI_STATUS FakeSmbiosEdit::ReadStructure(UINT8 type, UINT8 instance, VOID **copy, UINT16 *token) {
  SmbiosEditCall record;
  record.op = SmbiosEditCall::kRead;
  record.type = type;
  record.instance = instance;
  auto call = dxe_.Calls().Enter("ReadStructure", "type=" + std::to_string(type) +
                                                      " instance=" + std::to_string(instance));
  // Files the record with the status Finish returns, not the one passed in. The record is copied
  // here, so its fields must be set before the call.
  auto finish = [&](EFI_STATUS status) {
    record.status = call.Finish(status);
    records_.push_back(record);
    return record.status;
  };
  if (call.Skip()) {
    return finish(0);
  }
  if (copy == nullptr || token == nullptr) {
    return finish(EFI_INVALID_PARAMETER);
  }
  const SmbiosStructure *found = nullptr;
  // With first_instance_ at 1, instance 2 passes over the first match (seen 1) and takes the
  // second (seen 2), while instance 0 finds nothing.
  unsigned seen = first_instance_;
  for (const SmbiosStructure &s : table_) {
    if (s.Type() == type) {
      if (seen == instance) {
        found = &s;
        break;
      }
      ++seen;
    }
  }
  if (found == nullptr) {
    return finish(EFI_NOT_FOUND);
  }
  std::size_t size = found->formatted.size() + found->strings.size();
  auto *bytes =
      static_cast<UINT8 *>(dxe_.Pool().Allocate(size, EfiBootServicesData, "ReadStructure copy"));
  std::memcpy(bytes, found->formatted.data(), found->formatted.size());
  std::memcpy(bytes + found->formatted.size(), found->strings.data(), found->strings.size());
  *copy = bytes;
  *token = next_token_++;
  token_handles_[*token] = found->Handle();
  record.handle = found->Handle();
  record.token = *token;
  return finish(EFI_SUCCESS);
}

EFI_STATUS FakeSmbiosEdit::WriteStructure(UINT16 handle, VOID *copy, UINT16 token) {
  SmbiosEditCall record;
  record.op = SmbiosEditCall::kWrite;
  record.handle = handle;
  record.token = token;
  const auto *bytes = static_cast<const UINT8 *>(copy);
  // The formatted area as its own length byte gives it, within the buffer when we know it.
  const PoolBlock *block = dxe_.Pool().Find(copy);
  std::size_t limit = block != nullptr ? block->size : 4 + 255 + kMaxStringSet;
  std::size_t length = 0;
  // Two bytes are needed to reach the length byte. The area is recorded before Enter, so skipped
  // and refused calls also show what was passed.
  if (bytes != nullptr && limit >= 2) {
    length = std::min<std::size_t>(bytes[1], limit);
    record.formatted.assign(bytes, bytes + length);
  }
  auto call = dxe_.Calls().Enter("WriteStructure", "handle=" + host_text::Hex(handle, 4) +
                                                       " token=" + host_text::Hex(token, 4));
  auto finish = [&](EFI_STATUS status) {
    record.status = call.Finish(status);
    records_.push_back(record);
    return record.status;
  };
  if (call.Skip()) {
    return finish(0);
  }
  // A shorter area would not contain the handle bytes [2] and [3] that are written below.
  if (bytes == nullptr || length < 4) {
    return finish(EFI_INVALID_PARAMETER);
  }
  auto target = std::find_if(table_.begin(), table_.end(),
                             [handle](const SmbiosStructure &s) { return s.Handle() == handle; });
  if (target == table_.end()) {
    return finish(EFI_NOT_FOUND);
  }
  auto issued = token_handles_.find(token);
  // The entry is not erased after a write, so a token can be used again for its handle.
  if (issued == token_handles_.end() || issued->second != handle) {
    return finish(EFI_INVALID_PARAMETER);
  }
  SmbiosStructure updated;
  updated.formatted = record.formatted;
  // The handle argument replaces whatever the copy holds there, so a write cannot renumber the
  // structure.
  updated.formatted[2] = static_cast<UINT8>(handle);
  updated.formatted[3] = static_cast<UINT8>(handle >> 8);
  // String set: up to and including the double zero, inside the buffer.
  for (std::size_t i = length; i < limit; ++i) {
    updated.strings.push_back(bytes[i]);
    std::size_t n = updated.strings.size();
    if (n >= 2 && updated.strings[n - 1] == 0 && updated.strings[n - 2] == 0) {
      break;
    }
  }
  *target = std::move(updated);
  return finish(EFI_SUCCESS);
}
