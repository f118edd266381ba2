// Double of BOARD_INFO_PROTOCOL, the firmware's board-information provider.
//
// Records every SetBoardString (field, size as passed, string) and every GetDeviceLocator,
// answers the locator from a table (0 for unknown identifiers), and can rewrite the caller's
// size variable during a chosen call. Calls are logged in the FakeDxe's call log, where
// "SetBoardString" faults can be injected; a "GetDeviceLocator" fault returns the injected
// value as the locator.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fake_live.h"
#include "board_interfaces.h"
#include "fake_dxe.h"

class FakeBoardInfo : public LiveInstance<FakeBoardInfo> {
public:
  static constexpr const char *kCalledAs = "BOARD_INFO_PROTOCOL";
  static constexpr const char *kFakeName = "FakeBoardInfo";

  struct StringCall {
    UINTN field;
    UINT64 size; // *Size on entry
    std::u16string text;
    EFI_STATUS status;
  };

  explicit FakeBoardInfo(FakeDxe &dxe);
  ~FakeBoardInfo();
  FakeBoardInfo(const FakeBoardInfo &) = delete;
  FakeBoardInfo &operator=(const FakeBoardInfo &) = delete;

  // Puts the interface into the FakeDxe protocol database on a new handle (not a logged
  // service call), or takes it out again.
  void Install();
  void Uninstall();
  bool Installed() const { return handle_ != nullptr; }
  BOARD_INFO_PROTOCOL *Interface() { return interface_; }

  // A provider that keeps the caller's string by pointer instead of copying it: what it holds
  // is listed in HeldStrings() (for the unload model's search; the contents are still
  // recorded in StringCalls()).
  struct HeldString {
    UINTN field;
    const CHAR16 *string;
  };
  void set_keeps_string_pointers(bool keeps) { keeps_pointers_ = keeps; }
  const std::vector<HeldString> &HeldStrings() const { return held_; }

  void SetDeviceLocator(UINTN device_id, UINTN locator) { locators_[device_id] = locator; }
  // During the nth SetBoardString call (counted from 1) *Size is replaced by `size`, after the
  // size passed has been recorded.
  void OverwriteSizeDuringCall(unsigned nth, UINT64 size) { size_overwrites_[nth] = size; }

  const std::vector<StringCall> &StringCalls() const { return string_calls_; }
  const std::vector<UINTN> &LocatorCalls() const { return locator_calls_; }

  // Service logic.
  UINTN GetDeviceLocator(UINTN device_id);
  EFI_STATUS SetBoardString(UINTN field, UINT64 *size, const CHAR16 *string);

private:
  FakeDxe &dxe_;
  BOARD_INFO_PROTOCOL *interface_ = nullptr;
  EFI_HANDLE handle_ = nullptr;
  std::map<UINTN, UINTN> locators_;
  std::map<unsigned, UINT64> size_overwrites_;
  std::vector<StringCall> string_calls_;
  std::vector<UINTN> locator_calls_;
  bool keeps_pointers_ = false;
  std::vector<HeldString> held_;
};
