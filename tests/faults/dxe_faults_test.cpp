// Fault injection over the DXE driver's boot scenarios, on the scenarios' default board and its
// panel variant: the entry with identification and stored-defaults patching on each, ready to boot,
// and the MAC call of the hook protocol. Each firmware call of the phase fails in turn with each
// error status it may return; after every run: nothing leaked or written outside a pool buffer,
// every variable written back holds the data read with only the patched byte changed and the
// attributes and size read, results and skipped work as the driver documents them, no platform
// reset.
#include <array>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include <gtest/gtest.h>

#include "board_config.h"
#include "board_dxe.h"
#include "boot_world.h"
#include "fake_board_info.h"
#include "fake_dxe.h"
#include "fake_smbios_edit.h"
#include "fault_injection.h"
#include "host_module_images.h"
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

constexpr UINT32 kControlPad = 0x01070014;
constexpr uint64_t kUsb2Register = 0xFDCA4000;

struct Variant {
  const char *name;
  UINT8 type, revision;
  // (variable, data byte, value) of each patch
  std::vector<std::tuple<std::u16string, std::size_t, UINT8>> live_patches;
  std::vector<UINTN> fields; // string fields handed over, in order
};
const Variant kPanel = {"panel", 1, 0, {{u"PNP0501_1_NV", 0, 0}, {u"Setup", 3855, 1}}, {5, 7, 10}};
const Variant kStandard = {"standard", 0, 1, {{u"Setup", 3574, 1}}, {5, 10}};

// The board of every run: the scenarios' default board (standard, revision 1) or its panel
// variant, with the control pad an output driven low.
boot::BoardConfig BoardOf(const Variant &v, bool info_installed) {
  boot::BoardConfig config = v.type == 1 ? boot::PanelBoard(v.revision) : boot::DefaultBoard();
  config.BoardRevision = v.revision;
  boot::PadSetup control;
  control.Pad = kControlPad;
  control.Dw0 = 0x44000300; // output low
  config.Pads.push_back(control);
  config.BoardInfoInstalled = info_installed;
  return config;
}

// Offset in a StdDefaults image of data byte `byte` of the record named `name`, by walking the
// records (signature, 16-bit size at +4, name at +11 ending in a zero byte, then the data).
std::size_t NvarDataByteOffset(const std::vector<UINT8> &image, std::string_view name,
                               std::size_t byte) {
  for (std::size_t offset = 0; offset + kNvarNameOffset < image.size();) {
    const std::size_t size = image[offset + 4] | image[offset + 5] << 8;
    const char *record_name = reinterpret_cast<const char *>(&image[offset + kNvarNameOffset]);
    if (name == record_name) {
      return offset + kNvarNameOffset + name.size() + 1 + byte;
    }
    if (size == 0) {
      break;
    }
    offset += size;
  }
  ADD_FAILURE() << "no record " << name << " in the stored image";
  return 0;
}

// A boot of the DXE driver on the board and firmware that BoardOf describes.
struct DxeBoot {
  HeapGuestArena arena;
  boot::World world;
  sim::VirtualBoard &board = world.board;
  FakeDxe &dxe = world.dxe;
  FakeBoardInfo &info = world.board_info;
  FakeSmbiosEdit &smbios = world.smbios;
  std::vector<UINT8> patched_image; // StdDefaults as the variant's patcher leaves it
  std::vector<StoredVariable> before;

  DxeBoot(const Variant &v, const Fault &fault, bool info_installed = true)
      : world(BoardOf(v, info_installed), arena) {
    BoardDxeResetState();
    for (const boot::VariableSetup &var : world.Config().Variables) {
      if (var.Name == u"StdDefaults") {
        patched_image = var.Data;
      }
    }
    if (v.type == 1) {
      patched_image[NvarDataByteOffset(patched_image, "PNP0501_1_NV", 0)] = 0;
      patched_image[NvarDataByteOffset(patched_image, "Setup", 3855)] = 1;
    } else {
      patched_image[NvarDataByteOffset(patched_image, "Setup", 3574)] = 1;
    }
    before = dxe.Variables().Variables();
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
  // A failed entry: the firmware unloads the image, and nothing may point into it.
  faults::UnloadAfterEntry(boot::HostDxeImage(),
                           {&boot.dxe, &boot.world.smm, &boot.info, &boot.world.pei}, status);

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

struct EntryCase {
  const char *name;
  const char *title; // of the fault report
  const Variant *variant;
  bool event_fails;
};
void PrintTo(const EntryCase &c, std::ostream *os) {
  *os << c.name;
}

class DxeEntryFaults : public ::testing::TestWithParam<EntryCase> {};

TEST_P(DxeEntryFaults, EveryCallFailingInTurn) {
  const EntryCase &c = GetParam();
  faults::RunAllCases(c.title, kDxeErrors,
                      [&](const Fault &f) { return RunEntry(*c.variant, f, c.event_fails); });
}

INSTANTIATE_TEST_SUITE_P(
    DxeFaultInjection, DxeEntryFaults,
    ::testing::Values(EntryCase{"PanelBoard", "DXE entry, panel board", &kPanel, false},
                      EntryCase{"EventCannotBeCreated",
                                "DXE entry, panel board, event creation failing", &kPanel, true},
                      EntryCase{"StandardBoard", "DXE entry, standard board", &kStandard, false}),
    [](const auto &info) { return std::string(info.param.name); });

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

  // The second controller's MAC is its serial number's bytes 7, 6, 5, 2, 1, 0.
  const std::array<UINT8, 6> lan_mac = boot.world.Config().LanMac;
  const std::array<UINT8, 8> &serial = boot.world.Config().RootPorts.at(0).Endpoint.Serial;
  const std::array<UINT8, 6> serial_mac = {serial[7], serial[6], serial[5],
                                           serial[2], serial[1], serial[0]};
  const bool first_found = !fault || !fault->Hits("LocateProtocol", 1);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(first[4 + i], first_found ? lan_mac[i] : 0xC5) << "first MAC byte " << i;
    EXPECT_EQ(second[1 + i], serial_mac[i]) << "second MAC byte " << i;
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
