/*
 * Finds what still points into a module's image after its entry failed. UnloadAfterEntry does
 * nothing for a successful status; on an error it runs FindLeftovers, reports each hit and then
 * tells the FakeDxe that the image is gone. FindLeftovers walks the records of the fakes it is
 * given and passes the pointers through one Search, which keeps those that ImageExtent::Contains
 * accepts and names them with ImageExtent::Where. The search only reads the fakes, and its hits
 * come out in the order DXE, SMM, board info, PEI.
 */
#include "image_unload.h"

#include <cstring>

#include "board_interfaces.h"
#include "failure_sink.h"
#include "fake_board_info.h"
#include "fake_dxe.h"
#include "fake_pei.h"
#include "fake_smm.h"
#include "efi_text.h"
#include "host_text.h"

std::string ImageExtent::Where(uint64_t address) const {
  for (const Range &r : ranges) {
    // Comparing the offset with the size avoids computing start + size, which could wrap at the
    // top of the address space. With start 0x1000 and size 0x200, address 0x106C has offset 0x6C
    // and matches, while 0x1200 is the first address outside.
    if (address >= r.start && address - r.start < r.size) {
      return r.label + "+" + host_text::Hex(address - r.start);
    }
  }
  return {};
}

namespace sim {

namespace {

// Widens a pointer to the 64-bit form that ranges use. Function pointers are cast to const void *
// by the callers first.
template <class T> uint64_t Address(const T *pointer) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pointer));
}

// A GUID missing from the table is returned as text, so a leftover under an unknown interface can
// still be identified.
std::string InterfaceName(const EFI_GUID &guid) {
  struct Named {
    const EFI_GUID *guid;
    const char *name;
  };
  static const Named kNames[] = {
      {&gBoardHookProtocolGuid, "BOARD_HOOK_PROTOCOL"},
      {&gBoardInfoProtocolGuid, "BOARD_INFO_PROTOCOL"},
      {&gBoardPeiHookPpiGuid, "BOARD_PEI_HOOK_PPI"},
      {&gBoardPeiTriggerPpiGuid, "BOARD_PEI_TRIGGER_PPI"},
      {&gEfiSmmBase2ProtocolGuid, "EFI_SMM_BASE2_PROTOCOL"},
  };
  for (const Named &n : kNames) {
    if (EfiGuidEqual(*n.guid, guid)) {
      return n.name;
    }
  }
  return GuidText(guid);
}

// Pointer slots of the interface tables whose layout the fakes know, so that a table outside
// the image that holds functions of the image is found too.
std::size_t KnownTableSlots(const EFI_GUID &guid) {
  if (EfiGuidEqual(guid, gBoardHookProtocolGuid)) {
    return sizeof(BOARD_HOOK_PROTOCOL) / sizeof(void *);
  }
  // 0 keeps FindLeftovers from reading the table: without a known layout it has no length to stop
  // at.
  return 0;
}

std::string SleepStateName(EFI_SLEEP_TYPE type) {
  switch (type) {
  case SxS0:
    return "S0";
  case SxS1:
    return "S1";
  case SxS2:
    return "S2";
  case SxS3:
    return "S3";
  case SxS4:
    return "S4";
  case SxS5:
    return "S5";
  default:
    return "sleep type " + std::to_string(type);
  }
}

// Collects the hits of one search. It holds the image by reference, so the ImageExtent must
// outlive it.
class Search {
public:
  explicit Search(const ImageExtent &image) : image_(image) {}
  void Check(uint64_t address, const std::string &what, const std::string &state) {
    // A null pointer means nothing was registered, so it is never a hit, even if a range starts at
    // 0.
    if (address != 0 && image_.Contains(address)) {
      found_.push_back({what, image_.Where(address), state});
    }
  }
  // Moves the list out, so it is called once, after the last Check.
  std::vector<Leftover> Take() { return std::move(found_); }

private:
  const ImageExtent &image_;
  std::vector<Leftover> found_;
};

} // namespace

std::string Leftover::Message(EFI_STATUS entry_status) const {
  return what + " at " + where + " " + state + " after the entry returned " +
         StatusText(entry_status) + "; the firmware unloads the image";
}

std::vector<Leftover> FindLeftovers(const ImageExtent &image, const FirmwareFakes &fakes) {
  Search search(image);
  if (fakes.dxe != nullptr) {
    for (const FakeDxe::ProtocolEntry &p : fakes.dxe->Protocols()) {
      const std::string name = "protocol " + InterfaceName(p.guid);
      const uint64_t table = Address(p.interface);
      search.Check(table, name + " interface", "remains installed");
      const std::size_t slots = KnownTableSlots(p.guid);
      // A table inside the image was already reported by its own address, so its entries are not
      // listed as well. A null table has nothing to read.
      if (table != 0 && slots != 0 && !image.Contains(table)) {
        for (std::size_t i = 0; i < slots; ++i) {
          // Set to 0 first because the copy fills only sizeof(void *) bytes of it. If slot 1
          // points 0x106C bytes into the image, the hit reads "entry 1" at "image+0x106C".
          uint64_t function = 0;
          std::memcpy(&function, static_cast<const char *>(p.interface) + i * sizeof(void *),
                      sizeof(void *));
          search.Check(function, name + " entry " + std::to_string(i), "remains installed");
        }
      }
    }
    for (const FakeDxe::EventRecord &e : fakes.dxe->Events()) {
      // Closed events stay in the record list but no longer count as leftovers.
      if (!e.open) {
        continue;
      }
      const std::string name = "event" + (e.group ? " of group " + GuidText(*e.group) : "");
      search.Check(Address(reinterpret_cast<const void *>(e.notify)),
                   name + " notification function", "remains open");
      search.Check(Address(e.context), name + " notification context", "remains open");
    }
  }
  if (fakes.smm != nullptr) {
    for (const FakeSmm::SxRegistration &r : fakes.smm->SxRegistrations()) {
      if (!r.active) {
        continue;
      }
      // Entry is the unmarked case: an S3 registration reads "S3 handler" for the entry phase and
      // "S3 exit handler" for the other.
      const std::string name =
          SleepStateName(r.context.Type) + (r.context.Phase == SxEntry ? "" : " exit");
      search.Check(Address(reinterpret_cast<const void *>(r.callback)), name + " handler",
                   "remains registered");
      search.Check(Address(r.context_copy), name + " registration context", "remains registered");
    }
    for (const FakeSmm::PowerButtonRegistration &r : fakes.smm->PowerButtonRegistrations()) {
      if (!r.active) {
        continue;
      }
      search.Check(Address(reinterpret_cast<const void *>(r.callback)), "power-button handler",
                   "remains registered");
      search.Check(Address(r.context_copy), "power-button registration context",
                   "remains registered");
    }
  }
  if (fakes.board_info != nullptr) {
    for (const FakeBoardInfo::HeldString &s : fakes.board_info->HeldStrings()) {
      search.Check(Address(s.string),
                   "string for field " + std::to_string(s.field) + " handed to BOARD_INFO_PROTOCOL",
                   "is still held by it");
    }
  }
  if (fakes.pei != nullptr) {
    for (const FakePei::InstalledPpi &p : fakes.pei->Ppis()) {
      const std::string name = "PPI " + InterfaceName(p.guid);
      search.Check(p.descriptor, name + " descriptor", "remains installed");
      search.Check(p.ppi, name + " interface", "remains installed");
    }
    for (const FakePei::Notification &n : fakes.pei->Notifications()) {
      const std::string name = "notification for " + InterfaceName(n.guid);
      search.Check(n.descriptor, name + " descriptor", "remains registered");
      search.Check(n.notify, name + " function", "remains registered");
    }
  }
  return search.Take();
}

std::vector<Leftover> UnloadAfterEntry(const ImageExtent &image, const FirmwareFakes &fakes,
                                       EFI_STATUS entry_status) {
  // EFI_ERROR tests the top bit of the status, so a warning code counts as success and the image
  // stays loaded.
  if (!EFI_ERROR(entry_status)) {
    return {};
  }
  std::vector<Leftover> found = FindLeftovers(image, fakes);
  for (const Leftover &l : found) {
    ReportFailure(image.name + ": " + l.Message(entry_status));
  }
  // Done even when nothing was found. Without a FakeDxe the leftovers are still reported and
  // returned, but nothing is marked.
  if (fakes.dxe != nullptr) {
    fakes.dxe->NoteImageUnloaded(image);
  }
  return found;
}

} // namespace sim
