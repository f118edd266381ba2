/*
 * Builds a board-information interface whose two services forward to this object and log through
 * the FakeDxe's call tracker. Each service enters the tracker, returns the injected result when
 * told to skip, and otherwise answers from the tables the test has filled. The FakeDxe supplies
 * the arena and the protocol database, so it must outlive this object.
 */
#include "fake_board_info.h"

#include <cstdlib>

#include "fake_service_traps.h"
#include "efi_text.h"

namespace {

constexpr std::size_t kSlots = sizeof(BOARD_INFO_PROTOCOL) / sizeof(void *);

} // namespace

FakeBoardInfo::FakeBoardInfo(FakeDxe &dxe) : dxe_(dxe) {
  dxe_.Calls().AddServices({"GetDeviceLocator", "SetBoardString"});
  interface_ = dxe_.Arena().Create<BOARD_INFO_PROTOCOL>();
  // The fill covers the whole table, so the two real services have to be assigned after it.
  FillWithServiceTraps<ServiceTable::kBoardInfoProtocol, kSlots>(interface_);
  interface_->GetDeviceLocator = ServiceThunk<&FakeBoardInfo::GetDeviceLocator>;
  interface_->SetBoardString = ServiceThunk<&FakeBoardInfo::SetBoardString>;
}

FakeBoardInfo::~FakeBoardInfo() {
  // Taken out of the database first, which would otherwise still list a destroyed interface.
  Uninstall();
  dxe_.Arena().Destroy(interface_);
}

void FakeBoardInfo::Install() {
  if (handle_ == nullptr) {
    handle_ = dxe_.AddProtocol(gBoardInfoProtocolGuid, interface_);
  }
}

void FakeBoardInfo::Uninstall() {
  if (handle_ != nullptr) {
    dxe_.RemoveProtocol(gBoardInfoProtocolGuid, interface_);
    handle_ = nullptr;
  }
}

UINTN FakeBoardInfo::GetDeviceLocator(UINTN device_id) {
  auto call = dxe_.Calls().Enter("GetDeviceLocator", "id=" + std::to_string(device_id),
                                 DeviceLocatorArgs{device_id});
  // Recorded before the fault check, so LocatorCalls() includes calls answered by a fault.
  locator_calls_.push_back(device_id);
  if (call.Skip()) {
    return call.Finish(0);
  }
  auto it = locators_.find(device_id);
  return call.Finish(it != locators_.end() ? it->second : 0);
}

EFI_STATUS FakeBoardInfo::SetBoardString(UINTN field, UINT64 *size, const CHAR16 *string) {
  // Captured before any overwrite, so the record keeps the size as passed; a null size is recorded
  // as 0.
  StringCall record{field, size != nullptr ? *size : 0, ReadUtf16z(string), 0};
  auto call = dxe_.Calls().Enter("SetBoardString", "field=" + std::to_string(field) +
                                                       " size=" + std::to_string(record.size) +
                                                       " \"" + Utf16Text(record.text) + "\"");
  EFI_STATUS status;
  if (call.Skip()) {
    status = call.Finish(0);
  } else if (size == nullptr || string == nullptr) {
    status = call.Finish(EFI_INVALID_PARAMETER);
  } else {
    // This call joins string_calls_ only at the end, hence the + 1: with two calls recorded, the
    // third looks up key 3. Skipped and rejected calls are recorded too and so advance the number.
    auto overwrite = size_overwrites_.find(static_cast<unsigned>(string_calls_.size() + 1));
    if (overwrite != size_overwrites_.end()) {
      *size = overwrite->second;
    }
    if (keeps_pointers_) {
      held_.push_back({field, string});
    }
    status = call.Finish(EFI_SUCCESS);
  }
  record.status = status;
  string_calls_.push_back(std::move(record));
  return status;
}
