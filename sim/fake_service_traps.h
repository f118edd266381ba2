// Service slots that the fake firmware does not implement.
//
// Each slot of a service table gets its own small function that fails the test when module
// code calls it, naming the service, and returns EFI_UNSUPPORTED. The fakes then put their
// implemented services over the traps.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <utility>

#include "uefi_base.h"

enum class ServiceTable {
  kBootServices,
  kRuntimeServices,
  kPeiServices,
  kSmmSystemTable,
  kBoardInfoProtocol,
  kSmbiosEditProtocol
};

// The first pointer slot after a service table's header.
inline void *FirstServiceSlot(void *table) {
  return static_cast<unsigned char *>(table) + sizeof(EFI_TABLE_HEADER);
}

// Fails the current test: module code called a service the fakes do not provide.
void ReportUnexpectedService(ServiceTable table, std::size_t slot);
const char *ServiceSlotName(ServiceTable table, std::size_t slot);

using ServiceTrap = UINTN(EFIAPI *)();

template <ServiceTable Table, std::size_t Slot> UINTN EFIAPI UnexpectedServiceTrap() {
  ReportUnexpectedService(Table, Slot);
  return EFI_UNSUPPORTED;
}

template <ServiceTable Table, std::size_t... Slots>
constexpr std::array<ServiceTrap, sizeof...(Slots)>
MakeServiceTraps(std::index_sequence<Slots...>) {
  return {&UnexpectedServiceTrap<Table, Slots>...};
}

// Writes a trap into each of `Count` pointer slots from `first_slot` on.
template <ServiceTable Table, std::size_t Count> void FillWithServiceTraps(void *first_slot) {
  static constexpr auto traps = MakeServiceTraps<Table>(std::make_index_sequence<Count>());
  auto *slots = static_cast<unsigned char *>(first_slot);
  for (std::size_t i = 0; i < Count; ++i) {
    std::memcpy(slots + i * sizeof(void *), &traps[i], sizeof(void *));
  }
}
