/*
 * Keeps variables in a vector, in the order they were first stored, and looks them up by name and
 * GUID together. GetVariable and SetVariable fill a VariableCall as they go and leave through a
 * local finish, which appends it to calls_ with the status, so refused calls are logged too.
 * SetVariable changes the store through Put and Erase, the same functions a test uses directly.
 * NextVariableName walks the vector by position and logs nothing.
 */
#include "variable_store.h"

#include <cstring>

#include "efi_text.h"
#include "uefi_dxe.h"

namespace {

constexpr UINT32 kAccessAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

} // namespace

// Replaces in place, so a rewritten variable keeps its position in the enumeration. Nothing is
// validated here; the UEFI rules are applied in SetVariable.
void VariableStore::Put(std::u16string_view name, const EFI_GUID &guid, UINT32 attributes,
                        std::vector<UINT8> data) {
  if (StoredVariable *v = FindMutable(name, guid)) {
    v->attributes = attributes;
    v->data = std::move(data);
    return;
  }
  variables_.push_back({std::u16string(name), guid, attributes, std::move(data)});
}

// The pointer leads into variables_, so a later Put of a new variable or an Erase can invalidate
// it.
const StoredVariable *VariableStore::Find(std::u16string_view name, const EFI_GUID &guid) const {
  for (const StoredVariable &v : variables_) {
    if (v.name == name && EfiGuidEqual(v.guid, guid)) {
      return &v;
    }
  }
  return nullptr;
}

StoredVariable *VariableStore::FindMutable(std::u16string_view name, const EFI_GUID &guid) {
  return const_cast<StoredVariable *>(Find(name, guid));
}

bool VariableStore::Erase(std::u16string_view name, const EFI_GUID &guid) {
  for (auto it = variables_.begin(); it != variables_.end(); ++it) {
    if (it->name == name && EfiGuidEqual(it->guid, guid)) {
      variables_.erase(it);
      return true;
    }
  }
  return false;
}

EFI_STATUS VariableStore::GetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes,
                                      uint64_t *data_size, void *data) {
  VariableCall call;
  call.kind = VariableCall::kGet;
  call.name = ReadUtf16z(name);
  call.guid = guid != nullptr ? *guid : EFI_GUID{};
  call.attributes_wanted = attributes != nullptr;
  call.size_in = data_size != nullptr ? *data_size : 0;

  // Moves call into the log, so it must be the last step on each path; size_out is read here,
  // after *data_size may have been updated.
  auto finish = [&](EFI_STATUS status) {
    call.size_out = data_size != nullptr ? *data_size : 0;
    call.status = status;
    calls_.push_back(std::move(call));
    return status;
  };

  if (name == nullptr || guid == nullptr || data_size == nullptr) {
    return finish(EFI_INVALID_PARAMETER);
  }
  const StoredVariable *v = Find(call.name, *guid);
  if (v == nullptr) {
    return finish(EFI_NOT_FOUND);
  }
  // Tested before the null check on data, so a caller can ask for the size with *data_size 0 and
  // no buffer.
  if (*data_size < v->data.size()) {
    *data_size = v->data.size();
    if (attributes != nullptr) {
      *attributes = v->attributes;
      call.attributes = v->attributes;
    }
    return finish(EFI_BUFFER_TOO_SMALL);
  }
  if (data == nullptr) {
    return finish(EFI_INVALID_PARAMETER);
  }
  // An empty vector may return a null data(), which memcpy must not be given.
  if (!v->data.empty()) {
    std::memcpy(data, v->data.data(), v->data.size());
  }
  *data_size = v->data.size();
  if (attributes != nullptr) {
    *attributes = v->attributes;
    call.attributes = v->attributes;
  }
  return finish(EFI_SUCCESS);
}

EFI_STATUS VariableStore::SetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                                      uint64_t data_size, const void *data) {
  VariableCall call;
  call.kind = VariableCall::kSet;
  call.name = ReadUtf16z(name);
  call.guid = guid != nullptr ? *guid : EFI_GUID{};
  call.attributes = attributes;
  call.size_in = data_size;
  // Copied before the parameters are checked, so the log shows the bytes of a refused call as
  // well.
  if (data != nullptr && data_size != 0) {
    const auto *bytes = static_cast<const UINT8 *>(data);
    call.data.assign(bytes, bytes + data_size);
  }
  auto finish = [&](EFI_STATUS status) {
    call.status = status;
    calls_.push_back(std::move(call));
    return status;
  };

  if (name == nullptr || name[0] == 0 || guid == nullptr || (data == nullptr && data_size != 0)) {
    return finish(EFI_INVALID_PARAMETER);
  }
  if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0 &&
      (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
    return finish(EFI_INVALID_PARAMETER);
  }
  StoredVariable *existing = FindMutable(call.name, *guid);
  // Deletion comes before the attribute comparison, so it works whatever attributes the variable
  // was stored with.
  if (data_size == 0 || (attributes & kAccessAttributes) == 0) {
    if (existing == nullptr) {
      return finish(EFI_NOT_FOUND);
    }
    Erase(call.name, *guid);
    return finish(EFI_SUCCESS);
  }
  // For example, a variable stored with attributes 7 cannot be rewritten with 3; it has to be
  // deleted first.
  if (existing != nullptr && existing->attributes != attributes) {
    return finish(EFI_INVALID_PARAMETER);
  }
  // Passes a copy of call.data, since finish still needs the bytes for the log.
  Put(call.name, *guid, attributes, call.data);
  return finish(EFI_SUCCESS);
}

EFI_STATUS VariableStore::NextVariableName(uint64_t *name_size, CHAR16 *name,
                                           EFI_GUID *guid) const {
  if (name_size == nullptr || name == nullptr || guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::size_t next = 0;
  // An empty name starts the walk at the first variable. Otherwise the name and GUID of the
  // previous result must still be in the store: erasing that variable between two calls ends the
  // walk with EFI_INVALID_PARAMETER.
  if (name[0] != 0) {
    std::u16string current = ReadUtf16z(name, *name_size / sizeof(CHAR16));
    const StoredVariable *v = Find(current, *guid);
    if (v == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // Find returns an element of variables_, so the pointer difference is its index.
    next = static_cast<std::size_t>(v - variables_.data()) + 1;
  }
  if (next >= variables_.size()) {
    return EFI_NOT_FOUND;
  }
  const StoredVariable &v = variables_[next];
  // "Setup" needs (5 + 1) * 2 = 12 bytes. When the buffer is too small, name and guid stay
  // untouched, so the caller can repeat the call with a larger one.
  uint64_t needed = (v.name.size() + 1) * sizeof(CHAR16);
  if (*name_size < needed) {
    *name_size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(name, v.name.c_str(), needed);
  *name_size = needed;
  *guid = v.guid;
  return EFI_SUCCESS;
}

// Returns copies in call order, which stay valid after ClearCalls. Only the name is compared, so
// calls for different GUIDs come back together.
std::vector<VariableCall> VariableStore::CallsFor(std::u16string_view name) const {
  std::vector<VariableCall> out;
  for (const VariableCall &c : calls_) {
    if (c.name == name) {
      out.push_back(c);
    }
  }
  return out;
}
