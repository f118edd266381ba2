/*
 * Builds 32-bit service tables in guest memory and connects them with FakePei in both directions.
 * A guest call through a table slot lands in a trap handler, which takes its arguments from the
 * call frame, turns guest addresses into host pointers, calls pei_ and writes results back into
 * 32-bit cells. The other way round, notify_invoker runs a guest function on cpu_. The constructor
 * does all the wiring, and the handlers keep the address of this object, so the guest must not
 * call a service once it is destroyed.
 */
#include "pei_services32.h"

#include <algorithm>
#include <cstring>

#include "board_interfaces.h"
#include "fake_service_traps.h"
#include "guest_cpu.h"
#include "guest_region.h"
#include "status_width.h"
#include "host_text.h"

namespace emu {

namespace {

// A list without a terminating element would run through memory; stop long before that.
constexpr std::size_t kMaxListLength = 64;

template <class T> uint64_t Address(const T *pointer) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pointer));
}

} // namespace

// Guest and host addresses are equal, so the work here is the range check: all `size` bytes must
// lie in the region. Null passes through as nullptr, which leaves the decision about a missing
// argument to the service in FakePei.
template <class T> T *PeiServices32::Pointer(uint64_t address, uint64_t size) const {
  if (address == 0) {
    return nullptr;
  }
  if (!cpu_.Region().Contains(address, size)) {
    throw GuestError("PEI service given a pointer outside guest memory: " +
                     host_text::Hex(address));
  }
  return reinterpret_cast<T *>(static_cast<uintptr_t>(address));
}

PeiServices32::PeiServices32(FakePei &pei, GuestCpu &cpu) : pei_(pei), cpu_(cpu) {
  if (cpu.Mode() != CpuMode::kIa32) {
    throw GuestError("emulator: the IA32 PEI services need a 32-bit CPU");
  }
  GuestArena &arena = cpu.Region().Arena();
  auto allocate = [&](std::size_t bytes) {
    // Each block is recorded in blocks_, which is what the destructor frees.
    void *block = arena.Alloc(bytes, 16);
    std::memset(block, 0, bytes);
    blocks_.push_back(block);
    return Address(block);
  };

  // ---- EFI_PEI_SERVICES, IA32 layout
  table_ = allocate(kTableHeaderBytes + 4 * kServiceSlots);
  // The size field covers header and slots: 24 + 4 * 28 = 136 bytes. The checksum stays 0.
  EFI_TABLE_HEADER header{PEI_SERVICES_SIGNATURE, PEI_SERVICES_REVISION,
                          kTableHeaderBytes + 4 * kServiceSlots, 0, 0};
  std::memcpy(Pointer<EFI_TABLE_HEADER>(table_), &header, sizeof header);
  auto slot = [this](uint32_t index) { return table_ + kTableHeaderBytes + 4 * index; };
  // Fill the slots with a reporting trap first; the services implemented below then overwrite
  // theirs. Run after them, this loop would replace the real handlers. The index is captured by
  // value because the trap is called long after the loop has ended.
  for (uint32_t i = 0; i < kServiceSlots; ++i) {
    if (i == kSlotCpuIo || i == kSlotPciCfg) {
      continue; // interface pointers, none provided
    }
    uint64_t trap = cpu.AddTrap(
        [i](const CallFrame &) -> uint64_t {
          ReportUnexpectedService(ServiceTable::kPeiServices, i);
          // On a 64-bit host an EFI error is marked in bit 63, which a plain cut to 32 bits would
          // lose, so every handler returns its status through NarrowStatus.
          return NarrowStatus(EFI_UNSUPPORTED);
        },
        ServiceSlotName(ServiceTable::kPeiServices, i));
    cpu.Write32(slot(i), static_cast<uint32_t>(trap));
  }

  cpu.Write32(slot(kSlotInstallPpi),
              static_cast<uint32_t>(cpu.AddTrap(
                  [this](const CallFrame &f) -> uint64_t {
                    CheckServices(f.Arg(0));
                    return NarrowStatus(pei_.InstallPpi(DecodeList(f.Arg(1))));
                  },
                  "InstallPpi")));

  cpu.Write32(slot(kSlotLocatePpi),
              static_cast<uint32_t>(cpu.AddTrap(
                  [this](const CallFrame &f) -> uint64_t {
                    CheckServices(f.Arg(0));
                    uint64_t descriptor_cell = f.Arg(3);
                    uint64_t ppi_cell = f.Arg(4);
                    // FakePei stores 64-bit values, while the guest's cells are 4 bytes wide.
                    // Passing the cells directly would overwrite whatever follows them, so the
                    // results land in locals and are narrowed afterwards. On an error the guest's
                    // cells stay untouched.
                    uint64_t descriptor = 0;
                    uint64_t ppi = 0;
                    EFI_STATUS status = pei_.LocatePpi(Pointer<const EFI_GUID>(f.Arg(1)), f.Arg(2),
                                                       descriptor_cell != 0 ? &descriptor : nullptr,
                                                       ppi_cell != 0 ? &ppi : nullptr);
                    if (!EFI_ERROR(status)) {
                      if (descriptor_cell != 0) {
                        cpu_.Write32(descriptor_cell,
                                     static_cast<uint32_t>(DescriptorForGuest(descriptor)));
                      }
                      cpu_.Write32(ppi_cell, static_cast<uint32_t>(ppi));
                    }
                    return NarrowStatus(status);
                  },
                  "LocatePpi")));

  cpu.Write32(slot(kSlotNotifyPpi), static_cast<uint32_t>(cpu.AddTrap(
                                        [this](const CallFrame &f) -> uint64_t {
                                          CheckServices(f.Arg(0));
                                          return NarrowStatus(pei_.NotifyPpi(DecodeList(f.Arg(1))));
                                        },
                                        "NotifyPpi")));

  cpu.Write32(slot(kSlotAllocatePool),
              static_cast<uint32_t>(cpu.AddTrap(
                  [this](const CallFrame &f) -> uint64_t {
                    CheckServices(f.Arg(0));
                    uint64_t buffer_cell = f.Arg(2);
                    // The host pointer is wider than the guest's cell, so it takes the same detour
                    // through a local as in LocatePpi.
                    VOID *buffer = nullptr;
                    EFI_STATUS status =
                        pei_.AllocatePool(f.Arg(1), buffer_cell != 0 ? &buffer : nullptr);
                    if (!EFI_ERROR(status)) {
                      cpu_.Write32(buffer_cell, static_cast<uint32_t>(Address(buffer)));
                    }
                    return NarrowStatus(status);
                  },
                  "AllocatePool")));

  // The module gets the address of this cell, which holds the address of the table. CheckServices
  // compares against the cell, not against the table.
  services_pointer_ = allocate(4);
  cpu.Write32(services_pointer_, static_cast<uint32_t>(table_));

  // ---- EFI_PEI_READ_ONLY_VARIABLE2_PPI, IA32 layout: GetVariable, NextVariableName
  variable_ppi_ = allocate(8);
  cpu.Write32(variable_ppi_,
              static_cast<uint32_t>(cpu.AddTrap(
                  [this](const CallFrame &f) -> uint64_t {
                    if (f.Arg(0) != variable_ppi_) {
                      throw GuestError("read-only variable PPI called with a This other than "
                                       "the PPI");
                    }
                    uint64_t size_cell = f.Arg(4);
                    // The size is both input and output: the guest's 4-byte value is widened for
                    // the call and narrowed again after it.
                    uint64_t size = size_cell != 0 ? cpu_.Read32(size_cell) : 0;
                    // The data buffer is checked over the full size that the guest claims. At
                    // least 1 byte is asked for, because a check of 0 bytes would accept the
                    // address just past the end of the region.
                    EFI_STATUS status = pei_.GetVariable(
                        Pointer<const CHAR16>(f.Arg(1), 2), Pointer<const EFI_GUID>(f.Arg(2)),
                        Pointer<UINT32>(f.Arg(3)), size_cell != 0 ? &size : nullptr,
                        Pointer<VOID>(f.Arg(5), std::max<uint64_t>(size, 1)));
                    // Written back whatever the status is, since a call that fails with
                    // EFI_BUFFER_TOO_SMALL reports the needed size here.
                    if (size_cell != 0) {
                      cpu_.Write32(size_cell, static_cast<uint32_t>(size));
                    }
                    return NarrowStatus(status);
                  },
                  "GetVariable")));
  cpu.Write32(variable_ppi_ + 4,
              static_cast<uint32_t>(cpu.AddTrap(
                  [this](const CallFrame &f) -> uint64_t {
                    if (f.Arg(0) != variable_ppi_) {
                      throw GuestError("read-only variable PPI called with a This other than "
                                       "the PPI");
                    }
                    uint64_t size_cell = f.Arg(1);
                    uint64_t size = size_cell != 0 ? cpu_.Read32(size_cell) : 0;
                    // The name buffer is checked for at least 2 bytes, the size of one CHAR16,
                    // even when the guest gives a smaller size.
                    EFI_STATUS status = pei_.NextVariableName(
                        size_cell != 0 ? &size : nullptr,
                        Pointer<CHAR16>(f.Arg(2), std::max<uint64_t>(size, 2)),
                        Pointer<EFI_GUID>(f.Arg(3)));
                    if (size_cell != 0) {
                      cpu_.Write32(size_cell, static_cast<uint32_t>(size));
                    }
                    return NarrowStatus(status);
                  },
                  "NextVariableName")));

  // The module must find the IA32 variable PPI where the host build finds the host one.
  const auto &ppis = pei.Ppis();
  // The swap is made only when the host PPI is installed at this point; a setup without the
  // variable PPI stays without one.
  bool has_host_variable_ppi =
      std::any_of(ppis.begin(), ppis.end(), [&](const FakePei::InstalledPpi &p) {
        return p.ppi == Address(pei.VariablePpi());
      });
  if (has_host_variable_ppi) {
    pei.RemoveVariablePpi();
    pei.InstallPpiFromTest(gEfiPeiReadOnlyVariable2PpiGuid,
                           reinterpret_cast<void *>(static_cast<uintptr_t>(variable_ppi_)));
  }

  // Kept for the destructor, which puts it back. Two objects on the same FakePei must therefore be
  // destroyed in reverse order of construction.
  previous_invoker_ = pei.notify_invoker;
  uint64_t host_services = Address(pei.PeiServices());
  pei.notify_invoker = [this, host_services](UINT64 notify, UINT64 pei_services, UINT64 descriptor,
                                             UINT64 ppi) -> EFI_STATUS {
    // FakePei passes its own host-layout services pointer, which a 32-bit module could not use, so
    // it is exchanged for the IA32 cell. Other values go through unchanged.
    uint64_t services = pei_services == host_services ? services_pointer_ : pei_services;
    // A 32-bit module returns EFI_NOT_FOUND as 0x8000000E, while EFI_ERROR on a 64-bit host looks
    // at bit 63; hence the cut to 32 bits and the widening.
    return WidenStatus(static_cast<uint32_t>(cpu_.Call(notify, {services, descriptor, ppi})));
  };
}

PeiServices32::~PeiServices32() {
  pei_.notify_invoker = previous_invoker_;
  for (void *block : blocks_) {
    cpu_.Region().Arena().Free(block);
  }
}

void PeiServices32::CheckServices(uint64_t pei_services) const {
  if (pei_services != services_pointer_) {
    throw GuestError("PEI service called with a PeiServices pointer other than the core's");
  }
}

// Walks descriptors 12 bytes apart: flags at 0, GUID pointer at 4, interface or notify function at
// 8. The element with the terminate flag is a real entry and is decoded too. A null address gives
// an empty list, and a 65th element throws.
std::vector<PeiDescriptor> PeiServices32::DecodeList(uint64_t address) const {
  std::vector<PeiDescriptor> decoded;
  for (uint64_t d = address; d != 0; d += kDescriptorBytes) {
    if (decoded.size() == kMaxListLength) {
      throw GuestError("PEI descriptor list without a terminating element");
    }
    PeiDescriptor out;
    out.address = d;
    out.flags = cpu_.Read32(d);
    // With a null GUID pointer, out.guid keeps its initial value.
    if (const auto *guid = Pointer<const EFI_GUID>(cpu_.Read32(d + 4))) {
      out.guid = *guid;
    }
    out.target = cpu_.Read32(d + 8);
    decoded.push_back(out);
    if ((out.flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) {
      break;
    }
  }
  return decoded;
}

// Descriptors of PPIs that the module installed are its own IA32 ones; those the fake or the
// test installed have the host layout and get an IA32 copy.
uint64_t PeiServices32::DescriptorForGuest(uint64_t descriptor) {
  for (const FakePei::InstalledPpi &p : pei_.Ppis()) {
    if (p.descriptor == descriptor && p.by_module) {
      return descriptor;
    }
  }
  // One copy for each host descriptor: repeated lookups give the guest the same address and
  // allocate nothing new. The copy keeps the values from the first lookup.
  auto known = descriptor_copies_.find(descriptor);
  if (known != descriptor_copies_.end()) {
    return known->second;
  }
  const auto *host = reinterpret_cast<const EFI_PEI_PPI_DESCRIPTOR *>(descriptor);
  GuestArena &arena = cpu_.Region().Arena();
  // The host's GUID may lie anywhere in host memory, so the guest gets a copy that it can reach.
  auto *guid = static_cast<EFI_GUID *>(arena.Alloc(sizeof(EFI_GUID), 16));
  *guid = host->Guid != nullptr ? *host->Guid : EFI_GUID{};
  void *copy = arena.Alloc(kDescriptorBytes, 16);
  blocks_.push_back(guid);
  blocks_.push_back(copy);
  uint64_t address = Address(copy);
  cpu_.Write32(address, static_cast<uint32_t>(host->Flags));
  cpu_.Write32(address + 4, host->Guid != nullptr ? static_cast<uint32_t>(Address(guid)) : 0);
  // The interface itself is not copied, only its address, so it has to lie below 4 GiB to survive
  // the cast.
  cpu_.Write32(address + 8, static_cast<uint32_t>(Address(host->Ppi)));
  descriptor_copies_[descriptor] = address;
  return address;
}

} // namespace emu
