// Fuzz target: BoardReadyToBoot with an arbitrary Setup, board type and SMBIOS table.
//
// Input: [flags] [board type] [Setup size, 16 bits] [byte 3573] [subordinate bus] [count]
//        then per structure: [kind] [handle, 16 bits] [field count] [fields ...] [string length]
//   flags bit 0: Setup present; bit 1: SMBIOS_EDIT_PROTOCOL present; bit 2: instances count
//   from 0 (else from 1); bit 3: root port 0:28.5 present; bit 4: a PCH of another series.
//
// The SMBIOS provider hands out copies laid out as SMBIOS structures, whose formatted length
// (byte 1) is that of the copy's formatted area. Everything else (types, handles, formatted
// lengths, a type 41 structure shorter than its 11 bytes included, handles near 0xFFFF whose
// neighbours would lie beyond it, duplicate handles, missing instances, string sets) comes from
// the input. A neighbour handle beyond 0xFFFF is never deleted.
//
// Checked besides the sanitizers: no pool buffer leaked (structure copies included); the event
// closed; every USB2 register of the table programmed and port 10's left alone; the control pad
// changed only in its output bit and only from a readable Setup; the sequence of SMBIOS reads,
// deletions and the write-back is the one the fix-up rules give on this table, and the written
// type 41 copy differs from the stored structure only in its bus number, device/function
// number and device status bit, and a type 41 copy shorter than 11 bytes is neither edited
// nor written back and costs no bus number read (no legacy configuration access); no variable
// written.
#include <optional>
#include <string>

#include "board_dxe.h"
#include "fake_smbios_edit.h"
#include "fuzz_support.h"
#include "virtual_board.h"

namespace {

constexpr std::size_t kSetupSize = 3856;
constexpr std::size_t kOptionByte = 3573;
constexpr uint32_t kControlPad = 0x01070014;
constexpr uint64_t kUsb2Register = 0xFDCA4000;
constexpr uint32_t kUsb2Value = 0xFD85AD01;
constexpr uint32_t kUntouched = 0x5A5A5A5A;

struct Model {
  struct Entry {
    uint8_t type;
    uint16_t handle;
    std::vector<uint8_t> formatted;
  };
  std::vector<Entry> table;
  unsigned first_instance = 1;

  std::optional<Entry> Find(uint8_t type, uint8_t instance) const {
    unsigned seen = first_instance;
    for (const Entry &e : table) {
      if (e.type == type) {
        if (seen == instance) {
          return e;
        }
        ++seen;
      }
    }
    return std::nullopt;
  }
  // The provider replaces the first structure with the handle (of whatever type: handles may
  // repeat in an arbitrary table).
  void Replace(uint16_t handle, const std::vector<uint8_t> &formatted) {
    for (Entry &e : table) {
      if (e.handle == handle) {
        e = {formatted[0], handle, formatted};
        return;
      }
    }
  }
  void Delete(uint16_t handle) {
    for (auto it = table.begin(); it != table.end(); ++it) {
      if (it->handle == handle) {
        table.erase(it);
        return;
      }
    }
  }
};

struct Op {
  SmbiosEditCall::Op op;
  uint8_t type = 0, instance = 0;
  uint16_t handle = 0;
  bool found = true;
  std::vector<uint8_t> formatted;
};

// The calls the fix-up rules make on this table, simulated on the model.
std::vector<Op> ExpectedCalls(Model model, uint8_t board_type, uint8_t bus) {
  std::vector<Op> ops;
  auto read = [&](uint8_t type, uint8_t instance) {
    std::optional<Model::Entry> e = model.Find(type, instance);
    ops.push_back(
        {SmbiosEditCall::kRead, type, instance, e ? e->handle : uint16_t{0}, e.has_value(), {}});
    return e;
  };
  // A neighbour handle beyond 0xFFFF does not exist: nothing is deleted for it (no wrap).
  auto remove = [&](unsigned handle) {
    if (handle > 0xFFFF) {
      return;
    }
    ops.push_back({SmbiosEditCall::kDelete, 0, 0, static_cast<uint16_t>(handle), true, {}});
    model.Delete(static_cast<uint16_t>(handle));
  };
  if (auto e = read(17, 2)) {
    remove(e->handle);
    remove(e->handle + 2u);
  }
  if (auto e = read(41, 3); e && e->formatted[1] >= 11) {
    std::vector<uint8_t> f = e->formatted;
    f[5] |= 0x80;
    f[9] = bus;
    f[10] = 0;
    ops.push_back({SmbiosEditCall::kWrite, 0, 0, e->handle, true, f});
    model.Replace(e->handle, f);
  }
  if (board_type == 1) {
    if (auto e = read(8, 11)) {
      remove(e->handle);
    }
    if (auto e = read(8, 10)) {
      remove(e->handle);
    }
    if (auto e = read(8, 9)) {
      remove(e->handle);
      remove(e->handle + 1u);
      remove(e->handle + 2u);
    }
  }
  return ops;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  fuzz::InstallAbortOnFailure();
  fuzz::Input in(data, size);
  const uint8_t flags = in.U8();
  const uint8_t board_type = in.U8() & 7;
  const std::size_t setup_size = 1 + in.U16() % 4096;
  const uint8_t option = in.U8();
  const uint8_t subordinate = in.U8();
  const unsigned count = in.U8() % 32;

  sim::VirtualBoard board;
  if (in.Bit(flags, 4)) {
    board.SetLpcDeviceId(0x9D43);
  }
  if (in.Bit(flags, 3)) {
    board.AddRootPort(0, 28, 5, 1, subordinate, {});
  }
  board.Poke32(kUsb2Register + 0x100 * 10, kUntouched);
  const uint32_t pad_before = board.PadDw0(kControlPad);

  FakeDxe dxe;
  fuzz::GuardPool(dxe);
  FakeSmbiosEdit smbios(dxe);
  Model model;
  model.first_instance = in.Bit(flags, 2) ? 0 : 1;
  smbios.set_first_instance(model.first_instance);
  static constexpr uint8_t kKinds[] = {8, 17, 41};
  for (unsigned i = 0; i < count && !in.Empty(); ++i) {
    const uint8_t kind = in.U8();
    const uint8_t type = kind % 4 < 3 ? kKinds[kind % 4] : in.U8();
    // Small handles collide with the h + 1 / h + 2 deletions; large ones reach the top of the
    // handle range, where h + 1 / h + 2 would lie beyond 0xFFFF.
    const uint16_t handle = (kind & 0x80) ? in.U16() : static_cast<uint16_t>(in.U8() % 16);
    const std::size_t field_count = in.U8() % 24;
    std::vector<uint8_t> fields = in.Bytes(field_count);
    std::vector<std::string> strings;
    if (const uint8_t length = in.U8() % 8) {
      strings.push_back(std::string(length, static_cast<char>('A' + i % 26)));
    }
    smbios.AddStructure(type, handle, fields, strings);
    model.table.push_back({type, handle, smbios.Table().back().formatted});
  }
  if (in.Bit(flags, 1)) {
    smbios.Install();
  }
  std::vector<uint8_t> setup(setup_size, 0x33);
  if (setup_size > kOptionByte) {
    setup[kOptionByte] = option;
  }
  if (in.Bit(flags, 0)) {
    dxe.Variables().Put(u"Setup", gSetupVariableGuid,
                        EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, setup);
  }

  mBootServices = nullptr;
  mRuntimeServices = nullptr;
  fuzz::ResetPchCaches();
  CaptureServiceContext(dxe.SystemTable());
  BoardType = board_type;
  EFI_EVENT event = nullptr;
  fuzz::Check(dxe.CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, BoardReadyToBoot, nullptr,
                                &gEfiEventReadyToBootGuid, &event) == EFI_SUCCESS,
              "event created");
  dxe.SignalEventGroup(gEfiEventReadyToBootGuid);

  fuzz::CheckNoLeak(dxe);
  fuzz::Check(!dxe.FindEvent(event)->open, "the event is closed");
  for (unsigned port : {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12}) {
    fuzz::Check(board.Peek32(kUsb2Register + 0x100 * port) == kUsb2Value,
                "every USB2 port of the table is tuned");
  }
  fuzz::Check(board.Peek32(kUsb2Register + 0x100 * 10) == kUntouched, "port 10 left alone");

  const bool setup_read = in.Bit(flags, 0) && setup_size <= kSetupSize;
  const uint32_t pad_after = board.PadDw0(kControlPad);
  fuzz::Check((pad_after & ~1u) == (pad_before & ~1u), "only the control pad's output bit changes");
  if (pad_after != pad_before) {
    fuzz::Check(setup_read && setup_size > kOptionByte,
                "the control pad is driven from Setup only");
  }
  if (setup_read && setup_size > kOptionByte && !in.Bit(flags, 4)) {
    fuzz::Check((pad_after & 1) == (option != 0 ? 1u : 0u), "the control pad follows byte 3573");
  }
  for (const VariableCall &c : dxe.Variables().Calls()) {
    fuzz::Check(c.kind == VariableCall::kGet, "ready to boot writes no variable");
  }

  // The bus number is read once for each type 41 copy that gets edited.
  std::size_t config_accesses = 0;
  for (const sim::Access &a : board.Log()) {
    config_accesses += a.Kind == HwIoWrite || a.Kind == HwIoRead;
  }
  std::size_t edits = 0;
  for (const SmbiosEditCall &c : smbios.CallRecords()) {
    edits += c.op == SmbiosEditCall::kWrite;
  }
  fuzz::Check(config_accesses == 2 * edits, "a bus number read for an edited copy only");

  const uint8_t bus = in.Bit(flags, 3) ? subordinate : 0xFF;
  const std::vector<Op> expected =
      in.Bit(flags, 1) ? ExpectedCalls(model, board_type, bus) : std::vector<Op>{};
  const std::vector<SmbiosEditCall> &calls = smbios.CallRecords();
  if (calls.size() != expected.size()) {
    for (const SmbiosEditCall &c : calls) {
      std::fprintf(stderr, "made:     op %d type %u instance %u handle 0x%04X status 0x%llX\n",
                   static_cast<int>(c.op), c.type, c.instance, c.handle,
                   static_cast<unsigned long long>(c.status));
    }
    for (const Op &e : expected) {
      std::fprintf(stderr, "expected: op %d type %u instance %u handle 0x%04X found %d\n",
                   static_cast<int>(e.op), e.type, e.instance, e.handle, e.found);
    }
    fuzz::Fail("the SMBIOS calls the rules give");
  }
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const SmbiosEditCall &c = calls[i];
    const Op &e = expected[i];
    fuzz::Check(c.op == e.op, "SMBIOS call order");
    if (c.op == SmbiosEditCall::kRead) {
      fuzz::Check(c.type == e.type && c.instance == e.instance, "SMBIOS lookups by type, instance");
      fuzz::Check((c.status == EFI_SUCCESS) == e.found, "SMBIOS lookup result");
    } else {
      fuzz::Check(c.handle == e.handle, "SMBIOS handle of a deletion or write-back");
    }
    if (c.op == SmbiosEditCall::kWrite) {
      fuzz::Check(c.formatted == e.formatted, "type 41 edit changes only its three fields");
    }
  }
  return 0;
}
