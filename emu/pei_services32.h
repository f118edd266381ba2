// The fake PEI core as a 32-bit PEI module sees it.
//
// The module is handed an EFI_PEI_SERVICES table of the IA32 layout (24-byte header, then 4-byte
// service pointers) and an IA32 read-only variable PPI, both built in the guest region. Their
// slots are service traps of the 32-bit CPU; each decodes the cdecl arguments (12-byte PPI and
// notify descriptors included) and calls the same service logic of FakePei that the host
// build's thunks call, and hands the status back at 32 bits. Notifications that FakePei
// raises run the module's function in the emulator.
#pragma once

#include <cstdint>
#include <map>

#include "fake_pei.h"

namespace emu {

class GuestCpu;

class PeiServices32 {
public:
  // Layout of the IA32 tables.
  static constexpr uint32_t kTableHeaderBytes = 24;
  static constexpr uint32_t kServiceSlots = 28; // InstallPpi .. FreePages
  static constexpr uint32_t kSlotInstallPpi = 0;
  static constexpr uint32_t kSlotLocatePpi = 2;
  static constexpr uint32_t kSlotNotifyPpi = 3;
  static constexpr uint32_t kSlotAllocatePool = 13;
  static constexpr uint32_t kSlotCpuIo = 18;
  static constexpr uint32_t kSlotPciCfg = 19;
  static constexpr uint32_t kDescriptorBytes = 12;

  // Swaps the fake's host-layout variable PPI (when installed) for the IA32 one and routes the
  // fake's notifications into `cpu`, which must be a 32-bit CPU.
  PeiServices32(FakePei &pei, GuestCpu &cpu);
  ~PeiServices32();
  PeiServices32(const PeiServices32 &) = delete;
  PeiServices32 &operator=(const PeiServices32 &) = delete;

  // The `const EFI_PEI_SERVICES **` handed to the module.
  uint64_t PeiServicesPointer() const { return services_pointer_; }
  uint64_t ServicesTable() const { return table_; }
  uint64_t VariablePpi() const { return variable_ppi_; }

private:
  std::vector<PeiDescriptor> DecodeList(uint64_t address) const;
  uint64_t DescriptorForGuest(uint64_t descriptor);
  void CheckServices(uint64_t pei_services) const;
  template <class T> T *Pointer(uint64_t address, uint64_t size = sizeof(T)) const;

  FakePei &pei_;
  GuestCpu &cpu_;
  uint64_t table_ = 0;
  uint64_t services_pointer_ = 0;
  uint64_t variable_ppi_ = 0;
  std::map<uint64_t, uint64_t> descriptor_copies_; // host-layout descriptor -> IA32 copy
  std::vector<void *> blocks_;
  FakePei::NotifyInvoker previous_invoker_;
};

} // namespace emu
