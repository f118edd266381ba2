/*
 * Runs the steps of a simulated boot on a backend and turns what they did into a text record. Each
 * step opens a Step, which notes how long the world's logs are, and does its work through Guard;
 * when the Step goes out of scope, the log entries added since then go into that step's sections.
 * A failed attach or a caught exception sets the stop reason, after which later steps still get
 * their sections but do no work. The steps share one world, so each sees what earlier ones
 * installed or left behind. Finish adds the end state once and hands out the record.
 */
#include "boot_session.h"

#include <cstring>

#include "board_interfaces.h"
#include "fake_pool_ledger.h"
#include "efi_text.h"
#include "pi_smm.h"
#include "host_text.h"

namespace boot {

namespace {

using host_text::Hex;

std::string Bytes(const UINT8 *bytes, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text += (i == 0 ? "" : " ") + host_text::HexDigits(bytes[i], 2, true);
  }
  return text;
}

// The byte itself is shown for TRUE, so two backends that return different nonzero values differ
// in the record.
std::string BooleanText(uint64_t value) {
  return value == 0 ? "FALSE" : "TRUE (" + Hex(value, 2) + ")";
}

// Numbers distinct addresses in order of first appearance: "#1", "#2", ...
class Namer {
public:
  std::string operator()(uint64_t address) {
    if (address == 0) {
      return "null";
    }
    // emplace leaves a known address with its old number, and the size is read before the
    // insertion. The addresses 0x1000, 0x2000, 0x1000 thus give #1, #2, #1.
    auto [it, added] = numbers_.emplace(address, numbers_.size() + 1);
    return "#" + std::to_string(it->second);
  }

private:
  std::map<uint64_t, std::size_t> numbers_;
};

template <class T> uint64_t Address(const T *pointer) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pointer));
}

// Filler arguments for hook entries that read none: values a function must not depend on.
constexpr uint64_t kIgnoredArguments[] = {0x5A5A5A5A00000001ull, 0x5A5A5A5A00000002ull,
                                          0x5A5A5A5A00000003ull, 0x5A5A5A5A00000004ull};
// Fillers for the PEI hooks fit in 32 bits, so they pass whole to a module whose pointers are 4
// bytes wide.
constexpr uint64_t kIgnoredArguments32[] = {0x5A5A0001u, 0x5A5A0002u, 0x5A5A0003u, 0x5A5A0004u};

} // namespace

// Marks where the logs stood when a step began; on destruction, records what the step added.
class BootSession::Step {
public:
  // A second run of a step gets " #2" after its name and so its own sections, instead of adding
  // lines to those of the first run.
  Step(BootSession &session, const std::string &base) : s_(session) {
    unsigned n = ++s_.step_counts_[base];
    name_ = n == 1 ? base : base + " #" + std::to_string(n);
    World &w = *s_.world_;
    board_ = w.board.Log().size();
    pei_ = w.pei.Calls().Log().size();
    dxe_ = w.dxe.Calls().Log().size();
    // Creating the three sections now fixes their order and makes them exist even for a step that
    // adds nothing. It also means that the destructor finds them and appends none.
    s_.record_.Section(name_ + ": hardware");
    s_.record_.Section(name_ + ": firmware calls");
    s_.record_.Section(name_ + ": results");
    // The observer is called after the marks are taken and, at the end, before the logs are read,
    // so anything it causes in the world's logs is recorded as part of the step.
    if (s_.observer_) {
      s_.observer_(name_, true);
    }
  }
  // Entries are picked by position, so the logs may only grow while a step is open.
  ~Step() {
    if (s_.observer_) {
      s_.observer_(name_, false);
    }
    World &w = *s_.world_;
    RecordSection &hw = s_.record_.Section(name_ + ": hardware");
    const auto &log = w.board.Log();
    for (std::size_t i = board_; i < log.size(); ++i) {
      hw.Lines.push_back(sim::Describe(log[i]));
    }
    // PEI calls are listed before the DXE side's, whatever order they were made in, because the
    // two trackers keep separate logs.
    RecordSection &calls = s_.record_.Section(name_ + ": firmware calls");
    const auto &pei = w.pei.Calls().Log();
    for (std::size_t i = pei_; i < pei.size(); ++i) {
      calls.Lines.push_back("PEI " + s_.CallLine(pei[i], true));
    }
    const auto &dxe = w.dxe.Calls().Log();
    for (std::size_t i = dxe_; i < dxe.size(); ++i) {
      calls.Lines.push_back(s_.CallLine(dxe[i], false));
    }
  }
  void Result(std::string line) { s_.record_.Add(name_ + ": results", std::move(line)); }
  const std::string &Name() const { return name_; }

private:
  BootSession &s_;
  std::string name_;
  // Log lengths when the step began, which are also the indices of its first own entries.
  std::size_t board_, pei_, dxe_;
};

// Results that the body added before it threw stay in the record. The Step outlives this call, so
// its destructor still records the accesses and calls made up to the exception.
template <class Body> void BootSession::Guard(Step &step, Body &&body) {
  if (!stop_reason_.empty()) {
    step.Result("not run: an earlier step stopped");
    return;
  }
  try {
    body();
  } catch (const std::exception &e) {
    stop_reason_ = e.what();
    step.Result("stopped: " + stop_reason_);
  }
}

BootSession::BootSession(Backend &backend, const BoardConfig &config)
    : backend_(backend), world_(std::make_unique<World>(config, backend.Arena())) {
  // A failed attach does not throw. The session is still constructed, and its message becomes the
  // stop reason that makes Guard turn the steps away.
  if (host_result::Status attached = backend_.Attach(*world_); !attached) {
    stop_reason_ = attached.failure().message;
  }
}

BootSession::~BootSession() {
  // Members are destroyed only after this body, so the world still exists while the routing into
  // the modules is undone. This is also reached when Attach failed.
  backend_.Detach();
}

// The host build runs the PEI module at 64 bits, where an EFI_PEI_PPI_DESCRIPTOR takes 24
// bytes; the shipped module asks for 12. PEI pool sizes of three pointers are recorded as the
// 12 bytes of the shipped width, so that the records of both backends compare.
std::string BootSession::PeiSizeText(uint64_t size) const {
  // At 8-byte pointers a size of 24 is written as 12 and a size of 32 stays 32; at 4-byte pointers
  // nothing changes. The match is by size alone, whatever the block is used for.
  unsigned width = backend_.PeiPointerBytes();
  if (width != 4 && size == 3ull * width) {
    size = 12;
  }
  return std::to_string(size);
}

std::string BootSession::CallLine(const FakeCall &call, bool pei) const {
  std::string detail = call.detail;
  const auto *pool = std::get_if<PoolCallArgs>(&call.args);
  // The size in a PEI pool call depends on the pointer width, so its detail text is built anew
  // from the arguments instead of being taken from the log.
  if (pei && pool != nullptr) {
    detail = "size=" + PeiSizeText(pool->size);
  }
  // Calls from the firmware into a module are marked with an arrow and carry no status here.
  if (call.into_module) {
    return "-> " + call.service + "(" + detail + ")";
  }
  return call.service + "(" + detail + ") = " + StatusText(call.status) +
         (call.injected ? " [injected]" : "");
}

// Entry 3 lies at table + 12 with 4-byte pointers and at table + 24 with 8-byte ones. The value
// starts at zero because a narrow entry fills only its low bytes; width must not exceed 8.
uint64_t BootSession::HookTableEntry(uint64_t table, unsigned entry, unsigned width) const {
  uint64_t value = 0;
  std::memcpy(&value, reinterpret_cast<const void *>(table + entry * width), width);
  return value;
}

// ---- steps -------------------------------------------------------------------------------------

EFI_STATUS BootSession::PeiEntry() {
  Step step(*this, kPeiEntry);
  // Returned unchanged when Guard turns the step away or the entry throws before giving a status.
  EFI_STATUS status = kStepNotRun;
  Guard(step, [&] {
    status = backend_.RunPeiEntry();
    step.Result("status " + StatusText(status));
    if (EFI_ERROR(status)) {
      step.Result("entry failed: the PEI core keeps the PEIM where it runs, nothing unloaded");
    }
  });
  return status;
}

void BootSession::PeiTrigger() {
  Step step(*this, kPeiPolicy);
  Guard(step, [&] {
    // The list of invocations covers the whole boot, so its length is kept to report only the
    // notifications that this trigger ran.
    std::size_t before = world_->pei.NotifyInvocations().size();
    uint32_t resets = world_->board.ResetCount();
    // Installing the PPI is the trigger itself: the policy runs from the notification that the
    // module's entry registered, so PeiEntry has to come first.
    world_->pei.InstallPpiFromTest(gBoardPeiTriggerPpiGuid);
    const auto &runs = world_->pei.NotifyInvocations();
    if (runs.size() == before) {
      step.Result("no notification ran");
    }
    for (std::size_t i = before; i < runs.size(); ++i) {
      step.Result("notification for " + GuidText(runs[i].guid) + " returned " +
                  StatusText(runs[i].status));
    }
    // The board's counter is cumulative; the difference leaves out resets requested by earlier
    // steps.
    step.Result("platform resets requested: " +
                std::to_string(world_->board.ResetCount() - resets));
  });
}

void BootSession::PeiHookPpi() {
  Step step(*this, kPeiHookPpi);
  Guard(step, [&] {
    uint64_t table = 0;
    for (const FakePei::InstalledPpi &p : world_->pei.Ppis()) {
      if (EfiGuidEqual(p.guid, gBoardPeiHookPpiGuid)) {
        table = p.ppi;
        break;
      }
    }
    if (table == 0) {
      step.Result("BOARD_PEI_HOOK_PPI not installed");
      return;
    }
    unsigned width = backend_.PeiPointerBytes();
    // Reads ten pointers, so the installed table must have at least that many. Null entries are
    // reported and not called.
    for (unsigned entry = 0; entry < 10; ++entry) {
      std::string prefix = "entry " + std::to_string(entry) + ": ";
      if (HookTableEntry(table, entry, width) == 0) {
        step.Result(prefix + "null");
        continue;
      }
      if (entry == 0 || entry == 4) {
        HookResult r = backend_.CallPeiHook(entry, ResultKind::kBoolean, kIgnoredArguments32);
        step.Result(prefix + BooleanText(r.Value));
      } else if (entry == 3) {
        // Both buffers are filled beforehand, so the dump shows which bytes the entry changed.
        // Printing them even after an error status also shows output written before the failure.
        UINT8 *bytes = world_->Buffer(8, kBufferFill);
        UINT8 *flag = world_->Buffer(2, kBufferFill);
        uint64_t args[] = {kIgnoredArguments32[0], kIgnoredArguments32[1], Address(bytes),
                           Address(flag)};
        HookResult r = backend_.CallPeiHook(entry, ResultKind::kStatus, args);
        step.Result(prefix + StatusText(r.Value) + ", bytes " + Bytes(bytes, 8) + ", flag " +
                    Bytes(flag, 2));
      } else {
        step.Result(prefix + "set (not called: no known signature)");
      }
    }
  });
}

EFI_STATUS BootSession::DxeEntry() {
  Step step(*this, kDxeEntry);
  EFI_STATUS status = kStepNotRun;
  Guard(step, [&] {
    status = backend_.RunDxeEntry();
    step.Result("status " + StatusText(status));
    // Inside the guarded body, so an entry that throws is recorded as a stop and its image is not
    // unloaded.
    UnloadIfFailed(step, Driver::kDxe, status);
  });
  return status;
}

void BootSession::UnloadIfFailed(Step &step, Driver driver, EFI_STATUS status) {
  // Warning statuses have the top bit clear and do not count as errors, so a driver that returns
  // one stays loaded.
  if (!EFI_ERROR(status)) {
    return;
  }
  World &w = *world_;
  Unload unload{step.Name(), backend_.DriverImage(driver), status, {}};
  // What still points into the image is gathered before the release, because the image backend
  // then overwrites the image with a poison pattern and gives its pages back.
  unload.leftovers =
      sim::UnloadAfterEntry(unload.image, {&w.dxe, &w.smm, &w.board_info, &w.pei}, status);
  backend_.ReleaseDriverImage(driver);
  step.Result("entry failed: the firmware unloads the image");
  if (unload.leftovers.empty()) {
    step.Result("  nothing points into the unloaded image");
  }
  for (const sim::Leftover &l : unload.leftovers) {
    step.Result("  left pointing into the unloaded image: " + l.what + " (" + l.state + ")");
  }
  unloads_.push_back(std::move(unload));
}

void BootSession::DxeHookProtocol() {
  Step step(*this, kHookProtocol);
  Guard(step, [&] {
    uint64_t table = Address(world_->dxe.FindProtocol(gBoardHookProtocolGuid));
    if (table == 0) {
      step.Result("BOARD_HOOK_PROTOCOL not installed");
      return;
    }
    for (unsigned entry = 0; entry < 10; ++entry) {
      std::string prefix = "entry " + std::to_string(entry) + ": ";
      // The DXE module's pointers are 8 bytes wide on both backends, so the width is fixed here,
      // unlike in the PEI table.
      if (HookTableEntry(table, entry, 8) == 0) {
        step.Result(prefix + "null");
        // Keeps the first outcome of entry 4 for the whole session, and a null entry counts as
        // one. Without an installed protocol nothing is stored, which stays distinct from a null
        // entry.
        if (entry == 4 && !mac_hook_) {
          mac_hook_ = MacHookCall{true, 0, {}, {}};
        }
        continue;
      }
      // The entry number alone decides how a result is read: as a BOOLEAN, of which only the low 8
      // bits are defined, or as a full status. A wrong group here would print undefined upper bits
      // or cut off a status.
      switch (entry) {
      case 0:
      case 2:
      case 5:
        step.Result(
            prefix +
            BooleanText(
                backend_.CallDxeHook(entry, ResultKind::kBoolean, kIgnoredArguments).Value));
        break;
      case 1:
      case 6:
        step.Result(
            prefix +
            StatusText(backend_.CallDxeHook(entry, ResultKind::kStatus, kIgnoredArguments).Value));
        break;
      case 4: {
        // Two bytes beyond what the entry may write, to show that it stays inside.
        UINT8 *first = world_->Buffer(12, kBufferFill);
        // With two spare bytes in each, the entry may fill 10 bytes of the first buffer and 7 of
        // this one; the rest must still show the fill value in the dump.
        UINT8 *second = world_->Buffer(9, kBufferFill);
        uint64_t args[] = {Address(first), Address(second)};
        HookResult r = backend_.CallDxeHook(entry, ResultKind::kStatus, args);
        step.Result(prefix + StatusText(r.Value));
        step.Result("  first buffer  " + Bytes(first, 12));
        step.Result("  second buffer " + Bytes(second, 9));
        if (!mac_hook_) {
          mac_hook_ = MacHookCall{false, r.Value, {first, first + 12}, {second, second + 9}};
        }
        break;
      }
      default:
        step.Result(prefix + "set (not called: no known signature)");
      }
    }
  });
}

unsigned BootSession::ReadyToBoot() {
  Step step(*this, kReadyToBoot);
  // Stays 0 when the step is not run, so only the results section tells that case from a signal
  // that notified nobody.
  unsigned notified = 0;
  Guard(step, [&] {
    notified = world_->dxe.SignalEventGroup(gEfiEventReadyToBootGuid);
    step.Result("notifications run: " + std::to_string(notified));
  });
  return notified;
}

EFI_STATUS BootSession::SmmEntry() {
  Step step(*this, kSmmEntry);
  EFI_STATUS status = kStepNotRun;
  Guard(step, [&] {
    status = backend_.RunSmmEntry();
    step.Result("status " + StatusText(status));
    UnloadIfFailed(step, Driver::kSmm, status);
  });
  return status;
}

void BootSession::SmmEvents() {
  Step step(*this, kSmmEvents);
  Guard(step, [&] {
    // Puts the statuses of one event on one line. An empty list prints as "[]", so an event
    // without any status still leaves a line to compare.
    auto results = [](const std::vector<EFI_STATUS> &statuses) {
      std::string text = "[";
      for (std::size_t i = 0; i < statuses.size(); ++i) {
        text += (i == 0 ? "" : ", ") + StatusText(statuses[i]);
      }
      return text + "]";
    };
    // The four events are raised in turn on the same world, so whatever a callback changes for S3
    // is still there for S4, S5 and the power button.
    step.Result("S3 entry: " + results(world_->smm.RaiseSx(SxS3)));
    step.Result("S4 entry: " + results(world_->smm.RaiseSx(SxS4)));
    step.Result("S5 entry: " + results(world_->smm.RaiseSx(SxS5)));
    step.Result("power button: " + results(world_->smm.RaisePowerButton()));
  });
}

// Returned statuses are ignored on purpose of the sequence: after a failed entry the later steps
// still run and record what they find. Only a stop reason keeps them from doing their work.
void BootSession::FullBoot() {
  PeiEntry();
  PeiTrigger();
  PeiHookPpi();
  DxeEntry();
  DxeHookProtocol();
  ReadyToBoot();
  SmmEntry();
  SmmEvents();
}

// ---- end state ---------------------------------------------------------------------------------

const BootRecord &BootSession::Finish() {
  // The end state is taken once. A step run after the first call still adds its own sections to
  // the record, but the end sections are not refreshed.
  if (finished_) {
    return record_;
  }
  finished_ = true;
  World &w = *world_;

  RecordSection &vars = record_.Section("end: variables");
  for (const StoredVariable &v : w.variables.Variables()) {
    std::string name = Utf16Text(v.name);
    vars.Lines.push_back(name + " " + GuidText(v.guid) + " attributes " + Hex(v.attributes) + ", " +
                         std::to_string(v.data.size()) + " bytes");
    // A variable of 70 bytes gives lines at offsets 0, 32 and 64 with 32, 32 and 6 bytes; an empty
    // one gives only its heading line.
    for (std::size_t offset = 0; offset < v.data.size(); offset += 32) {
      vars.Lines.push_back(
          "  " + name + " " + host_text::HexDigits(offset, 4, true) + ": " +
          Bytes(v.data.data() + offset, std::min<std::size_t>(32, v.data.size() - offset)));
    }
  }

  RecordSection &strings = record_.Section("end: board strings");
  for (const FakeBoardInfo::StringCall &c : w.board_info.StringCalls()) {
    strings.Lines.push_back("field " + std::to_string(c.field) + ", size " +
                            std::to_string(c.size) + ", \"" + Utf16Text(c.text) + "\" -> " +
                            StatusText(c.status));
  }
  // Device locator requests follow the string calls as a group, so the order between the two kinds
  // is not recorded.
  for (UINTN id : w.board_info.LocatorCalls()) {
    strings.Lines.push_back("device locator asked for id " + std::to_string(id));
  }

  RecordSection &smbios = record_.Section("end: SMBIOS");
  for (const SmbiosEditCall &c : w.smbios.CallRecords()) {
    switch (c.op) {
    case SmbiosEditCall::kRead:
      smbios.Lines.push_back("read type " + std::to_string(c.type) + " instance " +
                             std::to_string(c.instance) + " -> handle " + Hex(c.handle, 4) +
                             " token " + Hex(c.token, 4) + ", " + StatusText(c.status));
      break;
    case SmbiosEditCall::kDelete:
      smbios.Lines.push_back("delete " + Hex(c.handle, 4) + ", " + StatusText(c.status));
      break;
    case SmbiosEditCall::kWrite:
      smbios.Lines.push_back("write " + Hex(c.handle, 4) + " token " + Hex(c.token, 4) + ": " +
                             Bytes(c.formatted.data(), c.formatted.size()) + ", " +
                             StatusText(c.status));
      break;
    }
  }
  // The calls above show how the table was edited, these lines how it ended up. Only the formatted
  // area is printed, so a difference in a structure's strings alone does not show.
  for (const SmbiosStructure &s : w.smbios.Table()) {
    smbios.Lines.push_back("table: type " + std::to_string(s.Type()) + " handle " +
                           Hex(s.Handle(), 4) + ": " +
                           Bytes(s.formatted.data(), s.formatted.size()));
  }

  // Functions and interfaces are numbered separately, and each namer is shared by the loops below,
  // so a function registered in two places shows the same number in both. Reordering the loops
  // would change the numbers.
  Namer function;
  Namer iface;
  RecordSection &reg = record_.Section("end: registrations");
  for (const FakePei::Notification &n : w.pei.Notifications()) {
    reg.Lines.push_back("PEI notification " + GuidText(n.guid) + " flags " + Hex(n.flags) +
                        " function " + function(n.notify));
  }
  for (const FakePei::InstalledPpi &p : w.pei.Ppis()) {
    reg.Lines.push_back("PEI PPI " + GuidText(p.guid) + " interface " + iface(p.ppi) +
                        (p.by_module ? " (installed by the module)" : " (firmware)"));
  }
  for (const FakeDxe::ProtocolEntry &p : w.dxe.Protocols()) {
    reg.Lines.push_back("protocol " + GuidText(p.guid) + " interface " +
                        iface(Address(p.interface)));
  }
  // The context is given only as null or set, because its address may differ between backends.
  for (const FakeDxe::EventRecord &e : w.dxe.Events()) {
    reg.Lines.push_back("event type " + Hex(e.type) + " tpl " + std::to_string(e.notify_tpl) +
                        " group " + (e.group ? GuidText(*e.group) : "none") + " function " +
                        function(Address(reinterpret_cast<const void *>(e.notify))) + " context " +
                        (e.context == nullptr ? "null" : "set") + (e.open ? ", open" : ", closed") +
                        ", notified " + std::to_string(e.notifications));
  }
  // Unregistered callbacks stay listed with a mark and still take a number, so a registration that
  // was made and withdrawn remains visible.
  for (const FakeSmm::SxRegistration &r : w.smm.SxRegistrations()) {
    reg.Lines.push_back("SMI sleep type " + std::to_string(r.context.Type) + " phase " +
                        std::to_string(r.context.Phase) + " callback " +
                        function(Address(reinterpret_cast<const void *>(r.callback))) +
                        (r.active ? "" : " (unregistered)"));
  }
  for (const FakeSmm::PowerButtonRegistration &r : w.smm.PowerButtonRegistrations()) {
    reg.Lines.push_back("SMI power button phase " + std::to_string(r.context.Phase) + " callback " +
                        function(Address(reinterpret_cast<const void *>(r.callback))) +
                        (r.active ? "" : " (unregistered)"));
  }

  RecordSection &pool = record_.Section("end: pool");
  for (const PoolBlock &b : w.dxe.Pool().Outstanding()) {
    pool.Lines.push_back("DXE outstanding #" + std::to_string(b.serial) + " (" + b.origin + ", " +
                         std::to_string(b.size) + " bytes)");
  }
  // Sizes go through PeiSizeText as in the call lines, so a descriptor of 24 bytes at 64 bits is
  // listed with 12 here as well.
  for (const PoolBlock &b : w.pei.Pool().Outstanding()) {
    pool.Lines.push_back("PEI outstanding #" + std::to_string(b.serial) + " (" + b.origin + ", " +
                         PeiSizeText(b.size) + " bytes)");
  }
  // One sum for both pools: a nonzero value says that a guard was overwritten, but not on which
  // side.
  pool.Lines.push_back("guard bytes overwritten: " +
                       std::to_string(w.dxe.Pool().CheckGuards() + w.pei.Pool().CheckGuards()));

  RecordSection &hw = record_.Section("end: board");
  hw.Lines.push_back("platform resets: " + std::to_string(w.board.ResetCount()) +
                     ", last reset control " + Hex(w.board.LastResetControl(), 2));
  hw.Lines.push_back(std::string("P2SB ") + (w.board.P2sbHidden() ? "hidden" : "visible"));
  // These messages cover the whole boot and are not split by step. One that never completed has no
  // completion status to print.
  for (const auto &m : w.board.SidebandMessages()) {
    hw.Lines.push_back(
        "sideband message to port " + Hex(m.Port, 2) + " offset " + Hex(m.Offset, 4) + " data " +
        Hex(m.Data, 8) + " opcode " + Hex(m.Opcode, 2) + " routing " + Hex(m.Routing, 4) +
        (m.Completed ? ", completed with status " + std::to_string(m.CompletionStatus)
                     : ", not completed"));
  }
  return record_;
}

} // namespace boot
