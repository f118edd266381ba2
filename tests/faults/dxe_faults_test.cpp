// Fault injection over the DXE driver's boot scenarios: the entry with identification and
// stored-defaults patching on a panel and on a standard board, ready to boot, and the MAC call
// of the hook protocol. Each firmware call of the phase fails in turn with each error status it
// may return; after every run: nothing leaked or written outside a pool buffer, every variable
// written back holds the data read with only the patched byte changed and the attributes and
// size read, results and skipped work as the driver documents them, no platform reset.
#include <array>
#include <map>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "board_dxe.h"
#include "fake_board_info.h"
#include "fake_dxe.h"
#include "fake_smbios_edit.h"
#include "fault_injection.h"
#include "nvar_image.h"
#include "virtual_board.h"

namespace {

using faults::Fault;
using faults::StatusOf;

// Errors the UEFI services may return; the provider doubles' calls with the statuses a
// provider may give.
const faults::ErrorTable kDxeErrors = {
    {"AllocatePool", {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER}},
    {"FreePool", {EFI_INVALID_PARAMETER}, true},
    {"CreateEventEx", {EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES}},
    {"InstallProtocolInterface", {EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES}},
    {"UninstallProtocolInterface", {EFI_NOT_FOUND, EFI_ACCESS_DENIED, EFI_INVALID_PARAMETER}},
    {"LocateProtocol", {EFI_INVALID_PARAMETER, EFI_NOT_FOUND}},
    {"GetVariable",
     {EFI_NOT_FOUND, EFI_BUFFER_TOO_SMALL, EFI_INVALID_PARAMETER, EFI_DEVICE_ERROR,
      EFI_SECURITY_VIOLATION}},
    {"SetVariable",
     {EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES, EFI_DEVICE_ERROR, EFI_WRITE_PROTECTED,
      EFI_SECURITY_VIOLATION, EFI_NOT_FOUND}},
    {"SetBoardString",
     {EFI_INVALID_PARAMETER, EFI_BUFFER_TOO_SMALL, EFI_DEVICE_ERROR, EFI_UNSUPPORTED}},
    {"ReadStructure", {EFI_NOT_FOUND, EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES}},
    {"DeleteStructure", {EFI_NOT_FOUND, EFI_INVALID_PARAMETER}},
    {"WriteStructure", {EFI_NOT_FOUND, EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES}},
};

constexpr UINT32 kLiveAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kDefaultsAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr std::size_t kSetupSize = 3856;
constexpr UINT32 kControlPad = 0x01070014;
constexpr uint64_t kUsb2Register = 0xFDCA4000;
constexpr std::array<UINT8, 6> kLanMac = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
constexpr std::array<UINT8, 8> kSerial = {0x01, 0xA0, 0xB0, 0xFE, 0xFF, 0xC0, 0xD0, 0xE0};
constexpr std::array<UINT8, 6> kSerialMac = {0xE0, 0xD0, 0xC0, 0xB0, 0xA0, 0x01};
constexpr UINT16 kRootPortLocator = 0x00E0; // 0:28.0

struct Variant {
  const char *name;
  UINT8 type, revision;
  // (variable, data byte, value) of each patch
  std::vector<std::tuple<std::u16string, std::size_t, UINT8>> live_patches;
  std::vector<UINTN> fields; // string fields handed over, in order
};
const Variant kPanel = {"panel", 1, 0, {{u"PNP0501_1_NV", 0, 0}, {u"Setup", 3855, 1}}, {5, 7, 10}};
const Variant kStandard = {"standard", 0, 1, {{u"Setup", 3574, 1}}, {5, 10}};

// A boot of the DXE driver on the virtual board: straps, variables, providers, SMBIOS table,
// the integrated LAN controller and a root port with a serial-number capability.
struct DxeBoot {
  sim::VirtualBoard board;
  FakeDxe dxe;
  FakeBoardInfo info{dxe};
  FakeSmbiosEdit smbios{dxe};
  std::vector<UINT8> image;         // StdDefaults as stored
  std::vector<UINT8> patched_image; // as the variant's patcher leaves it
  std::vector<StoredVariable> before;

  DxeBoot(const Variant &v, const Fault &fault, bool info_installed = true) {
    BoardDxeResetState();

    board.SetStraps(v.type, v.revision);
    board.SetPadDw0(kControlPad, 0x44000300); // output low
    board.SetLanPresent(true);
    board.SetLanBar0(0xD0000000);
    board.SetLanMac(kLanMac, 0xBEEF);
    board.AddRootPort(0, 28, 0, 2, 2, {{0x0001, 0x0003}, kSerial});
    board.AddRootPort(0, 28, 5, 5, 6, {});

    const std::vector<NvarRecordSpec> records = {NvarRecord("Lang", 4, 0x65),
                                                 NvarRecord("PNP0501_1_NV", 3, 0x01),
                                                 NvarRecord("Setup", kSetupSize, 0x00)};
    image = NvarImage(records);
    patched_image = image;
    if (v.type == 1) {
      patched_image[NvarImageOffset(records, 1, 0)] = 0;
      patched_image[NvarImageOffset(records, 2, 3855)] = 1;
    } else {
      patched_image[NvarImageOffset(records, 2, 3574)] = 1;
    }
    VariableStore &vars = dxe.Variables();
    vars.Put(u"StdDefaults", gStdDefaultsVariableGuid, kDefaultsAttributes, image);
    vars.Put(u"PNP0501_1_NV", gPnp0501VariableGuid, kLiveAttributes, {0x55, 0x66, 0x77});
    std::vector<UINT8> live(kSetupSize, 0);
    live[3573] = 1;
    vars.Put(u"Setup", gSetupVariableGuid, kLiveAttributes, live);
    before = vars.Variables();

    info.SetDeviceLocator(1, 0xFFFF);
    info.SetDeviceLocator(33, kRootPortLocator);
    if (info_installed) {
      info.Install();
    }
    for (unsigned i = 1; i <= 4; ++i) {
      smbios.AddStructure(17, static_cast<UINT16>(0x1700 + i), std::vector<UINT8>(0x24, 0x11));
    }
    for (unsigned i = 1; i <= 3; ++i) {
      smbios.AddStructure(41, static_cast<UINT16>(0x4100 + i), {1, 0x05, 1, 0, 0, 0x22, 0xFA},
                          {"LAN"});
    }
    for (unsigned i = 1; i <= 11; ++i) {
      smbios.AddStructure(8, static_cast<UINT16>(0x0800 + 0x10 * i), {1, 0x0B, 2, 0x0B, 0x1F},
                          {"J1"});
    }
    smbios.Install();
    if (fault) {
      fault->Arm(dxe.Calls());
    }
  }

  ~DxeBoot() {
    dxe.ExpectNoLeaks();
    EXPECT_EQ(board.ResetCount(), 0u) << "no platform reset from the DXE driver";
  }

  const StoredVariable *Before(std::u16string_view name) const {
    for (const StoredVariable &v : before) {
      if (v.name == name) {
        return &v;
      }
    }
    return nullptr;
  }

  // Every variable written holds the data that the last successful read of it returned, with
  // only the patched bytes changed, and the attributes and size of that read. Every read by a
  // patcher is followed by a write-back attempt, changed byte or not.
  void CheckWriteBacks(const Variant &v) {
    struct Read {
      UINT32 attributes;
      uint64_t size;
    };
    std::map<std::u16string, Read> last_read;
    for (const VariableCall &c : dxe.Variables().Calls()) {
      if (c.kind == VariableCall::kGet) {
        if (c.status == EFI_SUCCESS && c.attributes_wanted) {
          last_read[c.name] = {c.attributes, c.size_out};
        }
        continue;
      }
      const std::string name(c.name.begin(), c.name.end());
      auto read = last_read.find(c.name);
      ASSERT_NE(read, last_read.end()) << name << " written without a successful read";
      EXPECT_EQ(c.attributes, read->second.attributes) << name;
      EXPECT_EQ(c.size_in, read->second.size) << name;
      std::vector<UINT8> expected;
      if (c.name == u"StdDefaults") {
        expected = patched_image;
      } else {
        expected = Before(c.name)->data;
        expected.resize(read->second.size);
        for (const auto &[var, byte, value] : v.live_patches) {
          if (var == c.name && byte < expected.size()) {
            expected[byte] = value;
          }
        }
      }
      EXPECT_EQ(c.data, expected) << name << " holds the data read plus the patched byte";
      last_read.erase(read);
    }
    // Attempts, faulted ones included, from the firmware's call log.
    auto count = [&](const char *service, const std::string &name, bool succeeded) {
      unsigned n = 0;
      for (const FakeCall &c : dxe.Calls().Log()) {
        if (c.service == service && c.detail.rfind(name + " ", 0) == 0 &&
            (!succeeded || c.status == EFI_SUCCESS)) {
          ++n;
        }
      }
      return n;
    };
    for (const char *live : {"Setup", "PNP0501_1_NV"}) {
      EXPECT_EQ(count("SetVariable", live, false), count("GetVariable", live, true))
          << live << ": one write-back per successful read";
    }
  }
};

// ---- entry: identification and stored-defaults patching ---------------------------------------

// With `event_fails`, event creation fails on every run as a standing condition, so that the
// withdrawal of the hook protocol is among the calls that fail in turn.
constexpr EFI_STATUS kStandingEventError = EFI_OUT_OF_RESOURCES;

std::vector<faults::PhaseCall> RunEntry(const Variant &v, const Fault &fault,
                                        bool event_fails = false) {
  DxeBoot boot(v, fault);
  if (event_fails) {
    boot.dxe.InjectFault("CreateEventEx", kStandingEventError);
  }
  faults::Phase phase(kDxeErrors);
  phase.Start(boot.dxe.Calls());

  const EFI_STATUS status = BoardDxeEntryPoint(boot.dxe.ImageHandle(), boot.dxe.SystemTable());

  EFI_STATUS event_status = StatusOf(fault, "CreateEventEx");
  if (event_fails && !EFI_ERROR(event_status)) {
    event_status = kStandingEventError;
  }
  const bool installed = !fault || !fault->Hits("InstallProtocolInterface");
  const bool event = !EFI_ERROR(event_status);
  const bool refused = fault && fault->Hits("UninstallProtocolInterface");
  const bool withdrawn = installed && !event && !refused;
  // A withdrawal that is refused leaves the table installed: the entry then succeeds, so that
  // the image the table lives in is not unloaded.
  EXPECT_EQ(status, installed && !event && refused ? EFI_SUCCESS : event_status)
      << "the entry returns the event's status, or success when the hook cannot be withdrawn";
  EXPECT_EQ(BoardType, v.type) << "identification runs on every path";
  EXPECT_EQ(BoardRevision, v.revision);
  EXPECT_EQ(boot.dxe.FindProtocol(gBoardHookProtocolGuid) != nullptr, installed && !withdrawn)
      << "the hook stays installed exactly while the entry succeeds";
  EXPECT_EQ(boot.dxe.FindProtocol(gBoardHookProtocolGuid) != nullptr,
            !EFI_ERROR(status) && installed);
  unsigned open_events = 0;
  for (const FakeDxe::EventRecord &e : boot.dxe.Events()) {
    open_events += e.open ? 1 : 0;
  }
  EXPECT_EQ(open_events, event ? 1u : 0u);

  // The first hand-over is skipped when the provider's first lookup fails; the next one looks
  // again and finds it.
  std::vector<UINTN> fields = v.fields;
  if (fault && fault->Hits("LocateProtocol", 1)) {
    fields.erase(fields.begin());
  }
  std::vector<UINTN> handed;
  for (const FakeBoardInfo::StringCall &c : boot.info.StringCalls()) {
    handed.push_back(c.field);
  }
  EXPECT_EQ(handed, fields);

  boot.CheckWriteBacks(v);
  // No stored image read: no live variable touched either.
  const bool image_read =
      !fault || !(fault->Hits("GetVariable", 1) || fault->Hits("GetVariable", 2) ||
                  fault->Hits("AllocatePool", 1));
  if (!image_read) {
    EXPECT_EQ(boot.dxe.Calls().Count("SetVariable"), 0u);
  }
  return phase.Calls(boot.dxe.Calls());
}

TEST(DxeFaultInjection, EntryOnPanelBoard) {
  faults::RunAllCases("DXE entry, panel board", kDxeErrors,
                      [](const Fault &f) { return RunEntry(kPanel, f); });
}

TEST(DxeFaultInjection, EntryWhoseEventCannotBeCreated) {
  faults::RunAllCases("DXE entry, panel board, event creation failing", kDxeErrors,
                      [](const Fault &f) { return RunEntry(kPanel, f, true); });
}

TEST(DxeFaultInjection, EntryOnStandardBoard) {
  faults::RunAllCases("DXE entry, standard board", kDxeErrors,
                      [](const Fault &f) { return RunEntry(kStandard, f); });
}

// ---- ready to boot ----------------------------------------------------------------------------

// SMBIOS calls as text, grouped by the lookup that starts them.
std::vector<std::vector<std::string>> SmbiosGroups(const FakeSmbiosEdit &smbios) {
  std::vector<std::vector<std::string>> groups;
  for (const SmbiosEditCall &c : smbios.CallRecords()) {
    switch (c.op) {
    case SmbiosEditCall::kRead:
      groups.push_back({"read " + std::to_string(c.type) + " " + std::to_string(c.instance)});
      break;
    case SmbiosEditCall::kDelete:
      groups.back().push_back("delete " + std::to_string(c.handle));
      break;
    case SmbiosEditCall::kWrite:
      groups.back().push_back("write " + std::to_string(c.handle));
      break;
    }
  }
  return groups;
}

std::vector<faults::PhaseCall> RunReadyToBoot(const Fault &fault,
                                              std::vector<std::vector<std::string>> &baseline) {
  DxeBoot boot(kPanel, fault);
  EXPECT_EQ(BoardDxeEntryPoint(boot.dxe.ImageHandle(), boot.dxe.SystemTable()), EFI_SUCCESS);
  const std::size_t sets_before = boot.dxe.Calls().Count("SetVariable");
  faults::Phase phase(kDxeErrors);
  phase.Start(boot.dxe.Calls());
  boot.board.Poke32(kUsb2Register + 0x100 * 10, 0x5A5A5A5A);

  EXPECT_EQ(boot.dxe.SignalEventGroup(gEfiEventReadyToBootGuid), 1u);
  EXPECT_EQ(boot.dxe.SignalEventGroup(gEfiEventReadyToBootGuid), 0u) << "closed on every path";

  for (unsigned port : {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12}) {
    EXPECT_EQ(boot.board.Peek32(kUsb2Register + 0x100 * port), 0xFD85AD01u) << "port " << port;
  }
  EXPECT_EQ(boot.board.Peek32(kUsb2Register + 0x100 * 10), 0x5A5A5A5Au);
  const bool setup_read = !fault || !fault->Hits("GetVariable");
  EXPECT_EQ(boot.board.PadDw0(kControlPad) & 1, setup_read ? 1u : 0u)
      << "the control pad follows Setup only when Setup was read";
  EXPECT_EQ(boot.board.PadDw0(kControlPad) & ~1u, 0x44000300u);
  EXPECT_EQ(boot.dxe.Calls().Count("SetVariable"), sets_before) << "ready to boot writes nothing";

  // SMBIOS: the same calls as without the fault, except that a failed lookup drops only its
  // own edits and a missing protocol drops all of them.
  std::vector<std::vector<std::string>> expected = baseline;
  if (fault && fault->Hits("LocateProtocol")) {
    expected.clear();
  } else if (fault && fault->Hits("ReadStructure")) {
    expected[fault->occurrence - 1].resize(1);
  }
  const auto groups = SmbiosGroups(boot.smbios);
  if (!fault) {
    baseline = groups;
  } else {
    EXPECT_EQ(groups, expected);
  }
  return phase.Calls(boot.dxe.Calls());
}

TEST(DxeFaultInjection, ReadyToBoot) {
  std::vector<std::vector<std::string>> baseline;
  faults::RunAllCases("DXE ready to boot, panel board", kDxeErrors,
                      [&](const Fault &f) { return RunReadyToBoot(f, baseline); });
  EXPECT_EQ(baseline.size(), 5u) << "lookups: type 17, type 41, three port connectors";
}

// ---- hook protocol: MAC addresses -----------------------------------------------------------

std::vector<faults::PhaseCall> RunMacCall(const Fault &fault) {
  // The provider appears only after the entry, so the MAC call makes the first lookup.
  DxeBoot boot(kStandard, fault, false);
  EXPECT_EQ(BoardDxeEntryPoint(boot.dxe.ImageHandle(), boot.dxe.SystemTable()), EFI_SUCCESS);
  boot.info.Install();
  auto *hook = static_cast<BOARD_HOOK_PROTOCOL *>(boot.dxe.FindProtocol(gBoardHookProtocolGuid));
  EXPECT_NE(hook, nullptr);
  if (hook == nullptr) {
    return {};
  }
  faults::Phase phase(kDxeErrors);
  phase.Start(boot.dxe.Calls());
  const uint64_t writes = boot.board.Count(HwMmioWrite) + boot.board.Count(HwIoWrite);

  std::array<UINT8, 10> first;
  std::array<UINT8, 7> second;
  first.fill(0xC5);
  second.fill(0xC5);
  EXPECT_EQ(hook->Entry4(first.data(), second.data()), EFI_SUCCESS);

  const bool first_found = !fault || !fault->Hits("LocateProtocol", 1);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(first[4 + i], first_found ? kLanMac[i] : 0xC5) << "first MAC byte " << i;
    EXPECT_EQ(second[1 + i], kSerialMac[i]) << "second MAC byte " << i;
  }
  EXPECT_EQ(second[0], 1);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(first[i], 0xC5);
  }
  EXPECT_EQ(boot.board.Count(HwMmioWrite) + boot.board.Count(HwIoWrite), writes);
  return phase.Calls(boot.dxe.Calls());
}

TEST(DxeFaultInjection, HookProtocolMacCall) {
  faults::RunAllCases("DXE hook protocol MAC call", kDxeErrors, RunMacCall);
}

} // namespace
