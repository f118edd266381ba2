// Common fixture of the DXE driver tests: a virtual board, the fake DXE firmware with the
// board-information provider installed, and the driver's module-wide state reset.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board_dxe.h"
#include "fake_board_info.h"
#include "fake_dxe.h"
#include "virtual_board.h"

inline constexpr UINT32 kVariableAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
inline constexpr UINT32 kStdDefaultsAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
inline constexpr std::size_t kSetupSize = 3856;

class DxeTest : public ::testing::Test {
protected:
  void SetUp() override {
    BoardDxeResetState();
    info.Install();
  }
  void TearDown() override { dxe.ExpectNoLeaks(); }

  // The capture the entry makes, for tests that call a part of the driver directly.
  void CaptureServices() { CaptureServiceContext(dxe.SystemTable()); }

  VariableStore &Vars() { return dxe.Variables(); }
  void PutSetup(std::vector<UINT8> data) {
    Vars().Put(u"Setup", gSetupVariableGuid, kVariableAttributes, std::move(data));
  }
  std::vector<UINT8> Variable(std::u16string_view name, const EFI_GUID &guid) {
    const StoredVariable *v = Vars().Find(name, guid);
    return v != nullptr ? v->data : std::vector<UINT8>{};
  }
  std::vector<UINT8> LiveSetup() { return Variable(u"Setup", gSetupVariableGuid); }

  // Names of the firmware services and provider functions called, in order.
  std::vector<std::string> Services() { return dxe.Calls().Services(); }

  sim::VirtualBoard board;
  FakeDxe dxe;
  FakeBoardInfo info{dxe};
};
