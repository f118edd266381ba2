/*
 * Turns what the fakes and the virtual board logged during a boot into the sections of the report.
 * TakeSnapshot must run before the modules do, because the logs are later compared with it to give
 * old values. After the boot CollectReport fills the sections, and CollectImages then adds the
 * images and completes the SMI entries CollectSmi made. Pads, USB2 registers and accesses come
 * from the board's log; variables, SMBIOS and MAC addresses come from the fakes' call records.
 */
#include "report_collect.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <iterator>
#include <variant>

#include "efi_text.h"
#include "image_backend.h"
#include "nvar_image.h"
#include "virtual_board.h"

namespace board_sim {

namespace {

// ---- pads ----------------------------------------------------------------------------------

// What the board uses a pad for, as the modules define it: the straps identification reads, the
// pads the modules drive from Setup options. Empty for any other pad.
std::string RoleOf(uint32_t pad) {
  // The position of a pad in the strap table is the bit number it supplies.
  for (std::size_t bit = 0; bit < std::size(BoardTypeStrapPads); ++bit) {
    if (pad == BoardTypeStrapPads[bit]) {
      return "board type strap, bit " + std::to_string(bit);
    }
  }
  for (std::size_t bit = 0; bit < std::size(BoardRevisionStrapPads); ++bit) {
    if (pad == BoardRevisionStrapPads[bit]) {
      return "board revision strap, bit " + std::to_string(bit);
    }
  }
  // One Setup byte governs both the option-driven pad and the ready-to-boot pad, so its number is
  // used in two of the texts below.
  const std::string control = std::to_string(SetupControlPadOption);
  switch (pad) {
  case BoardResetControlledPad:
    return "reset-controlled pad, driven in PEI from Setup byte " +
           std::to_string(SetupResetPadLevelOption) + " (a reset when it changes)";
  case BoardOptionDrivenPad:
    return "option-driven pad, driven high in PEI when Setup byte " + control + " is " +
           std::to_string(SetupOptionDrivenPadHigh);
  case BoardReadyToBootPad:
    return "ready-to-boot pad, driven at ready to boot from Setup byte " + control;
  }
  return {};
}

bool PadExists(uint32_t pad) {
  return sim::VirtualBoard::FindPadRegs(pad).has_value();
}

// Every pad of one series, in group and pad order.
std::vector<uint32_t> PadsOf(uint8_t chipset) {
  std::vector<uint32_t> pads;
  // A pad number holds the chipset in bits 24 and up, the group from bit 16 and the index below:
  // chipset 2, group 1, index 3 is 0x02010003. Both loops stop at the first number that does not
  // exist, so they rely on groups and indexes having no gaps.
  for (uint32_t group = 0; PadExists(uint32_t{chipset} << 24 | group << 16); ++group) {
    for (uint32_t n = 0;; ++n) {
      uint32_t pad = uint32_t{chipset} << 24 | group << 16 | n;
      if (!PadExists(pad)) {
        break;
      }
      pads.push_back(pad);
    }
  }
  return pads;
}

// The values are given by position, so their order must follow the fields of PadState.
PadState ReadPad(const sim::VirtualBoard &board, uint32_t pad) {
  return {board.PadDw0(pad),         board.PadDw1(pad),        board.PadOwnership(pad),
          board.PadHostSwOwned(pad), board.PadGpeEnabled(pad), board.PadCfgLocked(pad),
          board.PadTxLocked(pad)};
}

// Finds the pads the modules touched by matching logged MMIO addresses against the pads' DW0 and
// DW1 addresses. The map keeps the result in pad number order, not in order of access.
void CollectPads(boot::World &world, const BoardSnapshot &before, BootReport &report) {
  // DW0 and DW1 of every pad, by address (accesses of any width land in their 32-bit word).
  std::map<uint64_t, uint32_t> padAt;
  for (const auto &[pad, state] : before.Pads) {
    sim::PadRegisters regs = sim::VirtualBoard::PadRegs(pad);
    padAt[regs.Dw0] = pad;
    padAt[regs.Dw1] = pad;
  }
  std::map<uint32_t, PadReport> touched;
  for (const sim::Access &a : world.board.Log()) {
    if (a.Kind != HwMmioRead && a.Kind != HwMmioWrite) {
      continue;
    }
    // Clearing the low two bits finds the word an access starts in: an access at offset 6 belongs
    // to the word at offset 4.
    auto it = padAt.find(a.Address & ~uint64_t{3});
    if (it == padAt.end()) {
      continue;
    }
    PadReport &r = touched[it->second];
    r.Pad = it->second;
    (a.Kind == HwMmioWrite ? r.Writes : r.Reads)++;
  }
  for (auto &[pad, r] : touched) {
    r.Role = RoleOf(pad);
    // The lookup cannot miss, because padAt was filled from the same snapshot.
    r.Before = before.Pads.at(pad);
    // This is the state at the time of collection, so it includes changes made by anything that
    // ran since the snapshot, not just by the counted accesses.
    r.After = ReadPad(world.board, pad);
    report.Pads.push_back(r);
  }
}

// ---- USB2 per-port registers ---------------------------------------------------------------

// The USB2 per-port registers: the private space block of their port id.
constexpr uint64_t kUsb2Block = sim::PrivatePortBlock(sim::kUsb2PortId);
constexpr uint64_t kUsb2BlockSize = sim::kPrivatePortBlockSize;

bool IsUsb2Register(uint64_t address) {
  return address >= kUsb2Block && address < kUsb2Block + kUsb2BlockSize;
}

// Replays the logged writes over the snapshot, so that each write is reported with the value the
// register held just before it, even when a register is written several times.
void CollectUsb2(boot::World &world, const BoardSnapshot &before, BootReport &report) {
  std::map<uint64_t, uint32_t> current = before.Usb2;
  const std::vector<sim::Access> &log = world.board.Log();
  for (std::size_t i = 0; i < log.size(); ++i) {
    const sim::Access &a = log[i];
    if (a.Kind != HwMmioWrite || !IsUsb2Register(a.Address)) {
      continue;
    }
    RegisterWrite w;
    w.Address = a.Address;
    // The port number lies above the low 8 bits of the offset in the block; the select bits mixed
    // in with it are cleared.
    w.Port = static_cast<unsigned>(((a.Address - kUsb2Block) >> 8) & ~sim::kUsb2PortSelect);
    // TakeSnapshot leaves out registers that read zero, and the map gives 0 for a missing address,
    // so the old value is right for those too.
    w.Old = current[a.Address];
    w.New = a.Value;
    // A read counts as the read-back only when it is the very next access in the log and goes to
    // the same address.
    if (i + 1 < log.size() && log[i + 1].Kind == HwMmioRead && log[i + 1].Address == a.Address) {
      w.ReadBack = log[i + 1].Value;
    }
    current[a.Address] = a.Value; // plain registers: they hold what was written
    report.Usb2.push_back(w);
  }
}

// ---- variables -----------------------------------------------------------------------------

// Where a byte of a StdDefaults image lies, as the record walk sees the image: "Setup record,
// data byte 3574". Empty outside the records.
std::string StdDefaultsPlace(const std::vector<UINT8> &image, std::size_t offset) {
  for (const NvarRecordView &r : NvarWalk(image)) {
    if (offset < r.offset || offset >= r.end) {
      continue;
    }
    if (offset < r.offset + kNvarNameOffset) {
      return r.name + " record, header";
    }
    if (offset <= r.name_end) {
      return r.name + " record, name";
    }
    // Data starts one byte after name_end: with name_end 20, offset 25 is data byte 4.
    return r.name + " record, data byte " + std::to_string(offset - r.name_end - 1);
  }
  return {};
}

// A write that an injected fault refused never reached the store; the fake's call log has its
// arguments.
VariableWrite RefusedWrite(const FakeCall &call) {
  VariableWrite w;
  // When the logged arguments are of another kind, name, attributes and size keep their defaults
  // and the status is still reported.
  if (const auto *args = std::get_if<SetVariableArgs>(&call.args)) {
    w.Name = Utf16Text(args->name);
    w.Attributes = args->attributes;
    w.Size = args->size;
  }
  w.Status = StatusText(call.status);
  w.Injected = true;
  return w;
}

// Merges two logs. The firmware's call log has the SetVariable calls in order, including refused
// ones, and the store's log has the data of those that reached it. Contents are replayed from the
// snapshot, so a second write to a variable is compared with the first one and not with the state
// before the boot.
void CollectVariables(boot::World &world, const BoardSnapshot &before, BootReport &report) {
  // Variables are told apart by name and GUID together, so equal names under different GUIDs stay
  // separate. The byte order of the GUIDs has no meaning beyond giving the map a strict order.
  struct Key {
    std::u16string name;
    EFI_GUID guid;
    bool operator<(const Key &o) const {
      return name != o.name ? name < o.name : std::memcmp(&guid, &o.guid, sizeof guid) < 0;
    }
  };
  std::map<Key, std::vector<UINT8>> current;
  for (const StoredVariable &v : before.Variables) {
    current[{v.name, v.guid}] = v.data;
  }
  // These point into the store's call log, so that log must stay unchanged until the loop below is
  // done.
  std::vector<const VariableCall *> stored;
  for (const VariableCall &c : world.variables.Calls()) {
    if (c.kind == VariableCall::kSet) {
      stored.push_back(&c);
    }
  }
  // Every SetVariable of the modules, in order: the ones the store saw, and between them the
  // ones an injected fault refused before the store.
  std::size_t next = 0;
  for (const FakeCall &call : world.dxe.Calls().Log()) {
    if (call.service != "SetVariable") {
      continue;
    }
    if (call.injected || next >= stored.size()) {
      report.Variables.push_back(RefusedWrite(call));
      continue;
    }
    // A call that was not injected takes the next entry of the store's log. The two logs must hold
    // such calls in the same order for the pairs to be right.
    const VariableCall &c = *stored[next++];
    VariableWrite w;
    w.Name = Utf16Text(c.name);
    w.Attributes = c.attributes;
    w.Size = c.size_in;
    w.Status = StatusText(c.status);
    auto it = current.find({c.name, c.guid});
    if (it != current.end()) {
      const std::vector<UINT8> &old = it->second;
      w.OldSize = old.size();
      // Only the bytes both versions have are compared. With 10 old bytes and 12 new ones, bytes 0
      // to 9 are checked, and the growth shows in the two sizes alone.
      std::size_t common = std::min(old.size(), c.data.size());
      for (std::size_t i = 0; i < common; ++i) {
        if (old[i] != c.data[i]) {
          // The place is looked up in the old image, whose record layout was in force before this
          // write.
          std::string where = c.name == u"StdDefaults" ? StdDefaultsPlace(old, i) : "";
          w.Changes.push_back({i, old[i], c.data[i], where});
        }
      }
    }
    // A failed write leaves the replayed contents as they were, so the next write is still
    // compared with what was there. Warnings do not count as errors here.
    if (!EFI_ERROR(c.status)) {
      current[{c.name, c.guid}] = c.data;
    }
    report.Variables.push_back(std::move(w));
  }
}

// ---- SMBIOS --------------------------------------------------------------------------------

const SmbiosStructure *FindStructure(const std::vector<SmbiosStructure> &table, uint16_t handle) {
  for (const SmbiosStructure &s : table) {
    if (s.Handle() == handle) {
      return &s;
    }
  }
  return nullptr;
}

std::string FirstString(const SmbiosStructure &s) {
  std::string text;
  // The strings of a structure lie one after another, each ended by a zero byte, so the first zero
  // ends the first string. An empty string area gives an empty text.
  for (UINT8 c : s.strings) {
    if (c == 0) {
      break;
    }
    text.push_back(static_cast<char>(c));
  }
  return text;
}

// Field names of the formatted area, where the fix-ups touch it.
std::string FieldName(unsigned type, unsigned offset) {
  constexpr unsigned kOnboardDevicesExtended = 41;
  if (type == kOnboardDevicesExtended) {
    switch (offset) {
    case 4:
      return "Reference Designation";
    case 5:
      return "Device Type";
    case 6:
      return "Device Type Instance";
    // The segment group number is two bytes wide, so both offsets share a name and a change to
    // both gives two entries.
    case 7:
    case 8:
      return "Segment Group Number";
    case 9:
      return "Bus Number";
    case 10:
      return "Device/Function Number";
    }
  }
  return "byte " + std::to_string(offset);
}

// Reports each call on the SMBIOS table, in order. Structures are looked up by handle in the
// snapshot, so a deleted one can still be named. Two writes to one structure are both compared
// with its contents before the boot, not with each other.
void CollectSmbios(boot::World &world, const BoardSnapshot &before, BootReport &report) {
  for (const SmbiosEditCall &c : world.smbios.CallRecords()) {
    SmbiosOperation op;
    op.Status = StatusText(c.status);
    op.Handle = c.handle;
    const SmbiosStructure *s = FindStructure(before.Smbios, c.handle);
    switch (c.op) {
    case SmbiosEditCall::kRead:
      op.Op = SmbiosOperation::kRead;
      op.Type = c.type;
      op.Instance = c.instance;
      // The handle of a failed read is not used to name a structure; the entry keeps the type and
      // instance that were asked for.
      if (EFI_ERROR(c.status)) {
        s = nullptr;
      }
      break;
    case SmbiosEditCall::kDelete:
      op.Op = SmbiosOperation::kDelete;
      break;
    case SmbiosEditCall::kWrite:
      op.Op = SmbiosOperation::kWrite;
      if (s != nullptr) {
        // Bytes past the shorter of the two formatted areas are not compared.
        std::size_t common = std::min(s->formatted.size(), c.formatted.size());
        for (std::size_t i = 0; i < common; ++i) {
          if (s->formatted[i] != c.formatted[i]) {
            op.Changes.push_back({static_cast<unsigned>(i), FieldName(s->Type(), i),
                                  s->formatted[i], c.formatted[i]});
          }
        }
      }
      break;
    }
    op.Known = s != nullptr;
    if (s != nullptr) {
      // For a structure that was found, its own type is the one reported, also for writes and
      // deletes, where no type was set above.
      op.Type = s->Type();
      op.Label = FirstString(*s);
    }
    report.Smbios.push_back(std::move(op));
  }
}

// ---- MAC addresses -------------------------------------------------------------------------

std::string LocatorPlace(uint16_t locator) {
  constexpr uint16_t kNoController = 0;
  constexpr uint16_t kIntegratedLan = 0xFFFF;
  // The two special values are tested first, because the decoding below would turn them into 0:0.0
  // and 255:31.7.
  if (locator == kNoController) {
    return "no controller";
  }
  if (locator == kIntegratedLan) {
    return "integrated LAN controller 0:31.6";
  }
  // Bus, device and function are packed as in LocatorOf: 0x00E5 is bus 0, device 28, function 5,
  // printed as 0:28.5.
  return "behind root port " + std::to_string(locator >> 8) + ":" +
         std::to_string(locator >> 3 & 31) + "." + std::to_string(locator & 7);
}

// The MAC entry of the hook protocol was called by the "hook protocol" step with two buffers,
// which the session keeps as they were after the call; the entry's MAC bytes are 4..9 of the
// first and 1..6 of the second. Bytes 0..3 of the first and 7.. of the second are never
// written: they still hold the filler, and MAC bytes equal to it throughout were not written.
void CollectMacs(boot::BootSession &session, BootReport &report) {
  boot::World &world = session.world();
  std::vector<uint8_t> first, second;
  if (const auto &hook = session.MacHook()) {
    report.Hook.Called = true;
    report.Hook.Status = hook->null_entry ? "null" : StatusText(hook->status);
    first = hook->first;
    second = hook->second;
  }
  // Seven bytes are the flag in byte 0 and the six MAC bytes after it. When the hook was not
  // called the buffer is empty and the flag is left alone.
  if (second.size() >= 7) {
    report.Hook.SecondBufferFlag = second[0];
  }
  // One buffer, the offset of its first MAC byte, and the offset of a byte known to still hold the
  // filler.
  struct Slot {
    const std::vector<uint8_t> &buffer;
    std::size_t mac;
    std::size_t filler;
  };
  const Slot slots[] = {{first, 4, 0}, {second, 1, 7}};
  std::size_t slot = 0;
  for (const FakeCall &call : world.dxe.Calls().Log()) {
    // Calls and buffers are paired by order: the first locator call belongs to the first buffer,
    // the second to the second. Later calls have no buffer and are passed over.
    if (call.service != "GetDeviceLocator" || slot >= std::size(slots)) {
      continue;
    }
    MacReport m;
    if (const auto *args = std::get_if<DeviceLocatorArgs>(&call.args)) {
      m.DeviceId = args->device_id;
    }
    // The fake logs what the service returned as the status, and for this service that is the
    // locator in the low 16 bits.
    m.Locator = static_cast<uint16_t>(call.status);
    m.Where = LocatorPlace(m.Locator);
    const Slot &s = slots[slot++];
    // Both the last MAC byte and the filler byte must exist: at least 10 bytes for the first
    // buffer and 8 for the second. Otherwise the address stays unset.
    if (s.buffer.size() > std::max(s.mac + 5, s.filler)) {
      std::array<uint8_t, 6> mac{};
      bool written = false;
      for (std::size_t k = 0; k < 6; ++k) {
        mac[k] = s.buffer[s.mac + k];
        // One byte that differs from the filler is enough, so an address that merely contains the
        // filler value is still reported.
        written = written || mac[k] != s.buffer[s.filler];
      }
      if (written) {
        m.Mac = mac;
      }
    }
    report.Hook.Controllers.push_back(m);
  }
}

// ---- SMI registrations ---------------------------------------------------------------------

// "EFI_SUCCESS, EFI_SUCCESS": what the callbacks of one raised event returned.
std::string ResultsText(const std::vector<EFI_STATUS> &results) {
  std::string text;
  for (std::size_t i = 0; i < results.size(); ++i) {
    text += (i == 0 ? "" : ", ") + StatusText(results[i]);
  }
  return text;
}

// Lists the sleep-state registrations and then the power button ones. CollectImages fills in Where
// later by position, so this order must change in both places or in neither.
void CollectSmi(boot::World &world, BootReport &report) {
  std::map<uint64_t, std::size_t> callbacks;
  auto number = [&](const void *callback) {
    // Callbacks are numbered from 1 in order of first sight. emplace keeps an existing entry, so a
    // function registered for several events shows the same number each time.
    auto [it, added] =
        callbacks.emplace(reinterpret_cast<uintptr_t>(callback), callbacks.size() + 1);
    return "#" + std::to_string(it->second);
  };
  // The results of every raise of the event a registration is for.
  auto results = [&](auto matches) {
    std::vector<std::string> found;
    for (const FakeSmm::RaisedEvent &e : world.smm.RaisedEvents()) {
      if (matches(e)) {
        found.push_back(ResultsText(e.results));
      }
    }
    return found;
  };
  for (const FakeSmm::SxRegistration &r : world.smm.SxRegistrations()) {
    std::string event =
        "S" + std::to_string(r.context.Type) + (r.context.Phase == SxEntry ? " entry" : " exit");
    report.Smi.push_back({event,
                          number(reinterpret_cast<const void *>(r.callback)),
                          r.active,
                          results([&](const FakeSmm::RaisedEvent &e) {
                            // The power button test comes first, so that a power button event is
                            // never matched by its sleep fields.
                            return !e.power_button && e.sx.Type == r.context.Type &&
                                   e.sx.Phase == r.context.Phase;
                          }),
                          {}});
  }
  for (const FakeSmm::PowerButtonRegistration &r : world.smm.PowerButtonRegistrations()) {
    report.Smi.push_back({"power button",
                          number(reinterpret_cast<const void *>(r.callback)),
                          r.active,
                          results([](const FakeSmm::RaisedEvent &e) { return e.power_button; }),
                          {}});
  }
}

// ---- steps ---------------------------------------------------------------------------------

void CollectSteps(boot::World &world, const boot::BootRecord &record,
                  const std::vector<StepSpan> &steps, BootReport &report) {
  // The record's sections named after a step with this ending hold its statuses. "DXE entry:
  // results" would be listed as "DXE entry"; a section named by the ending alone is skipped.
  const std::string suffix = ": results";
  for (const boot::RecordSection &s : record.Sections()) {
    if (s.Name.size() > suffix.size() && s.Name.ends_with(suffix)) {
      report.Statuses.push_back({s.Name.substr(0, s.Name.size() - suffix.size()), s.Lines});
    }
  }
  const std::vector<sim::Access> &log = world.board.Log();
  for (const StepSpan &span : steps) {
    StepTrace t{span.Step, {}};
    // Begin is included and End is not, so a step without accesses has equal bounds and still
    // appears with an empty trace.
    for (std::size_t i = span.Begin; i < span.End && i < log.size(); ++i) {
      const sim::Access &a = log[i];
      bool io = a.Kind == HwIoRead || a.Kind == HwIoWrite;
      bool read = a.Kind == HwMmioRead || a.Kind == HwIoRead;
      TraceAccess access;
      access.Kind = std::string(io ? "IO " : "MMIO ") + (read ? "R" : "W");
      access.Width = a.Width;
      access.Address = a.Address;
      access.Value = a.Value;
      access.Text = sim::Describe(a);
      // The index counts from the start of the whole board log, not from the start of the step.
      access.LogIndex = i;
      t.Accesses.push_back(std::move(access));
    }
    report.Trace.push_back(std::move(t));
  }
}

} // namespace

// Reports how each image ended up, then uses the images' address ranges to say where the SMI
// callbacks lie. CollectReport must have run before, because the entries in report.Smi are
// completed here and not created.
void CollectImages(boot::BootSession &session, const EntryStatuses &entries, BootReport &report) {
  boot::Backend &backend = session.backend();
  auto entryText = [](EFI_STATUS status) {
    return status == boot::BootSession::kStepNotRun ? std::string() : StatusText(status);
  };
  ImageReport pei{boot::ImageBackend::kPeiImage,
                  entryText(entries.Pei),
                  backend.PeiRunsFromFlash() ? "runs in place from flash" : "resident",
                  false,
                  {}};
  // The marker for a step that did not run is excluded by name, so it cannot pass for a failed
  // entry whatever its value is.
  if (EFI_ERROR(entries.Pei) && entries.Pei != boot::BootSession::kStepNotRun) {
    pei.State += ", kept there: the PEI core does not unload a PEIM whose entry fails";
  }
  report.Images.push_back(pei);

  std::vector<ImageExtent> resident, unloaded;
  const std::pair<boot::Driver, EFI_STATUS> drivers[] = {{boot::Driver::kDxe, entries.Dxe},
                                                         {boot::Driver::kSmm, entries.Smm}};
  for (const auto &[driver, status] : drivers) {
    const boot::BootSession::Unload *unload = nullptr;
    for (const boot::BootSession::Unload &u : session.Unloads()) {
      // An unload is tied to its driver by the name of the entry step during which it happened.
      if (u.step == (driver == boot::Driver::kDxe ? boot::BootSession::kDxeEntry
                                                  : boot::BootSession::kSmmEntry)) {
        unload = &u;
      }
    }
    ImageReport image;
    image.Image = driver == boot::Driver::kDxe ? boot::ImageBackend::kDxeImage
                                               : boot::ImageBackend::kSmmImage;
    image.EntryStatus = entryText(status);
    if (unload != nullptr) {
      image.State = "unloaded by the firmware (its memory poisoned and released)";
      image.Unloaded = true;
      for (const sim::Leftover &l : unload->leftovers) {
        image.Leftovers.push_back(l.Message(unload->status));
      }
      // The range of an unloaded image comes from the unload record, while the backend is asked
      // only about a driver that is still there.
      unloaded.push_back(unload->image);
    } else {
      image.State = "resident";
      resident.push_back(backend.DriverImage(driver));
    }
    report.Images.push_back(std::move(image));
  }

  auto where = [&](const void *callback) -> std::string {
    const auto address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(callback));
    // Resident images are searched first, so if a range overlaps that of an unloaded image, the
    // address is put down to the image still in memory.
    for (const ImageExtent &e : resident) {
      if (e.Contains(address)) {
        return e.Where(address) + " of " + e.name + " (resident)";
      }
    }
    for (const ImageExtent &e : unloaded) {
      if (e.Contains(address)) {
        return e.Where(address) + " of " + e.name + " (unloaded)";
      }
    }
    return "outside the images";
  };
  // CollectSmi lists the sleep-state registrations first, then the power button.
  boot::World &world = session.world();
  // One index runs through both loops, so they must visit the same registrations in the same order
  // as CollectSmi did. A registration added in between would shift the entries or run past the
  // end.
  std::size_t i = 0;
  for (const FakeSmm::SxRegistration &r : world.smm.SxRegistrations()) {
    report.Smi[i++].Where = where(reinterpret_cast<const void *>(r.callback));
  }
  for (const FakeSmm::PowerButtonRegistration &r : world.smm.PowerButtonRegistrations()) {
    report.Smi[i++].Where = where(reinterpret_cast<const void *>(r.callback));
  }
  for (const char *event : {"S3 entry", "S4 entry", "S5 entry", "power button"}) {
    // A registration that is no longer active does not count. The names must match the event texts
    // of CollectSmi letter for letter, or an event would be listed here although it is registered.
    if (std::none_of(report.Smi.begin(), report.Smi.end(),
                     [&](const SmiRegistration &s) { return s.Event == event && s.Active; })) {
      report.SmiNotRegistered.push_back(event);
    }
  }
}

// Records the state that the later comparisons start from. The PCH series must be known by then,
// because it decides which pads exist to be read.
BoardSnapshot TakeSnapshot(boot::World &world, const PchReport &pch) {
  BoardSnapshot s;
  constexpr uint8_t kChipsetH = 1;
  constexpr uint8_t kChipsetLp = 2;
  // The modules address pads of the H series; on an LP PCH its own pads are the ones that
  // answer at those registers.
  s.Chipset = pch.Series == "LP" ? kChipsetLp : kChipsetH;
  for (uint32_t pad : PadsOf(s.Chipset)) {
    s.Pads[pad] = ReadPad(world.board, pad);
  }
  for (uint64_t a = kUsb2Block; a < kUsb2Block + kUsb2BlockSize; a += 4) {
    uint32_t value = world.board.Peek32(a);
    // Only nonzero registers are kept; CollectUsb2 takes a missing address as zero.
    if (value != 0) {
      s.Usb2[a] = value;
    }
  }
  s.Variables = world.variables.Variables();
  s.Smbios = world.smbios.Table();
  return s;
}

// Each collector fills its own part of the report from the finished logs, so it must be called
// after the last step of the boot.
void CollectReport(boot::BootSession &session, const BoardSnapshot &before,
                   const std::vector<StepSpan> &steps, BootReport &report) {
  boot::World &world = session.world();
  const boot::BootRecord &record = session.record();

  report.Identity.StrapType = world.Config().BoardType;
  report.Identity.StrapRevision = world.Config().BoardRevision;
  for (const FakeBoardInfo::StringCall &c : world.board_info.StringCalls()) {
    report.Identity.Strings.push_back({c.field, c.size, Utf16Text(c.text), StatusText(c.status)});
  }
  CollectPads(world, before, report);
  CollectVariables(world, before, report);
  CollectUsb2(world, before, report);
  CollectSmbios(world, before, report);
  CollectMacs(session, report);
  CollectSmi(world, report);
  CollectSteps(world, record, steps, report);
}

} // namespace board_sim
