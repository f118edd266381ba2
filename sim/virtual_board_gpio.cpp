// PCH private register space of the virtual board, with the GPIO communities of both PCH
// series laid over it. The layout here is the board's own copy of the register map, written
// independently of the PCH library's tables so that tests check one against the other.
//
// Silicon rules modelled: a pad's input state (DW0 bit 1) is the board's wiring; pad ownership
// is decided outside the host and is read-only to it; the configuration-lock and output-lock
// registers change only through sideband messages; a configuration-locked pad ignores writes
// of DW0 and DW1, and an output-locked pad keeps its output state (DW0 bit 0). Everything else
// in the space (USB2 per-port registers included) is plain 32-bit storage that reads 0 until
// written.
#include <iterator>
#include <stdexcept>

#include "pad_fields.h"
#include "virtual_board_state.h"

namespace sim {

// The registers of one GPIO group that the board gives behaviour to.
struct GpioGroupLayout {
  // Sideband port id of the group's community. Several groups can share one, so a port alone does
  // not pick a group; the offset has to match as well.
  uint8_t Port;
  // Offsets within the port's 64 KiB block. Ownership, CfgLock and TxLock name the first of as
  // many consecutive words as the pads need, while HostSwOwnership and GpeEnable are matched as a
  // single word each.
  uint16_t Ownership, HostSwOwnership, GpeEnable, CfgLock, TxLock, FirstPad;
  uint8_t PadTotal;
};

namespace {

using pad_fields::kDw0RxState;
using pad_fields::kDw0TxState;
constexpr uint32_t kPadStride = 8; // DW0 and DW1 per pad
constexpr uint32_t kDw1Offset = 4;
constexpr uint32_t kPadsPerOwnershipWord = 8; // 4-bit slots, ownership in the low 2 bits
constexpr uint32_t kOwnershipMask = 3;
constexpr uint32_t kPadsPerBitWord = 32; // host ownership, GPE enable and lock words

// clang-format off
constexpr GpioGroupLayout kHGroups[] = {
    // Port  Own   SwOwn GpeEn  CfgLk TxLk  FirstPad Pads
    {0xAF, 0x20, 0xD0, 0x160, 0x90, 0x94, 0x400, 24},
    {0xAF, 0x2C, 0xD4, 0x164, 0x98, 0x9C, 0x4C0, 24},
    {0xAE, 0x20, 0xD0, 0x160, 0x90, 0x94, 0x400, 24},
    {0xAE, 0x2C, 0xD4, 0x164, 0x98, 0x9C, 0x4C0, 24},
    {0xAE, 0x38, 0xD8, 0x168, 0xA0, 0xA4, 0x580, 13},
    {0xAE, 0x40, 0xDC, 0x16C, 0xA8, 0xAC, 0x5E8, 24},
    {0xAE, 0x4C, 0xE0, 0x170, 0xB0, 0xB4, 0x6A8, 24},
    {0xAE, 0x58, 0xE4, 0x174, 0xB8, 0xBC, 0x768, 24},
    {0xAC, 0x20, 0xD0, 0x160, 0x90, 0x94, 0x400, 11},
    {0xAD, 0x20, 0xD0, 0x160, 0x90, 0x94, 0x400, 12},
};
// As in the H table, a row's position is the group number in a pad id, so rows must not be
// reordered. The offsets differ between the series: the first lock word is at 0xA0 here and at
// 0x90 there.
constexpr GpioGroupLayout kLpGroups[] = {
    {0xAF, 0x20, 0xD0, 0x160, 0xA0, 0xA4, 0x400, 24},
    {0xAF, 0x30, 0xD4, 0x164, 0xA8, 0xAC, 0x4C0, 24},
    {0xAE, 0x20, 0xD0, 0x160, 0xA0, 0xA4, 0x400, 24},
    {0xAE, 0x30, 0xD4, 0x164, 0xA8, 0xAC, 0x4C0, 24},
    {0xAE, 0x40, 0xD8, 0x168, 0xB0, 0xB4, 0x580, 24},
    {0xAC, 0x20, 0xD0, 0x160, 0xA0, 0xA4, 0x400, 24},
    {0xAC, 0x30, 0xD4, 0x164, 0xA8, 0xAC, 0x4C0, 8},
    {0xAD, 0x20, 0xD0, 0x160, 0xA0, 0xA4, 0x400, 12},
};
// clang-format on

constexpr uint8_t kChipsetH = 0x01;
constexpr uint8_t kChipsetLp = 0x02;

bool IsHDeviceId(uint16_t id) {
  return (id >= 0xA140 && id <= 0xA151) && id != 0xA14C;
}
bool IsLpDeviceId(uint16_t id) {
  return id == 0x9D40 || id == 0x9D41 || id == 0x9D42 || id == 0x9D43 || id == 0x9D46 ||
         id == 0x9D48;
}

// Rounds up, so a partly filled last word counts: 13 pads at 8 per ownership word give (13 + 7) /
// 8 = 2 words.
uint32_t WordsFor(uint32_t pads, uint32_t perWord) {
  return (pads + perWord - 1) / perWord;
}

// The end is exclusive: two words from 0x38 cover 0x38 to 0x3F.
bool InWords(uint64_t offset, uint32_t first, uint32_t words) {
  return offset >= first && offset < first + 4ull * words;
}

// The cast keeps address bits 16..23: 0xFDAE0708 gives port 0xAE, and OffsetOf() gives 0x0708.
uint8_t PortOf(uint64_t address) {
  return uint8_t(address >> 16);
}
uint16_t OffsetOf(uint64_t address) {
  return uint16_t(address);
}

uint64_t PrivateAddress(uint8_t port, uint32_t offset) {
  return kPrivateBase | uint64_t{port} << 16 | (offset & 0xFFFF);
}

} // namespace

// Only the interpretation of the space changes here; values already stored stay. With no groups
// the loop in RoleOf() never runs, so no register gets pad or lock rules.
void VirtualBoard::Impl::SelectLayout(uint16_t lpcDeviceId) {
  if (IsHDeviceId(lpcDeviceId)) {
    groups = kHGroups;
    groupCount = std::size(kHGroups);
  } else if (IsLpDeviceId(lpcDeviceId)) {
    groups = kLpGroups;
    groupCount = std::size(kLpGroups);
  } else {
    groups = nullptr;
    groupCount = 0;
  }
}

// Classifies a register under the current layout. Offsets are compared at their full 64 bits, so
// one above 0xFFFF, reachable by a sideband message, matches no group. The lock offsets and Bit
// are filled in only for the DW0 and DW1 roles.
VirtualBoard::Impl::RegisterRole VirtualBoard::Impl::RoleOf(uint8_t port, uint64_t offset) const {
  RegisterRole r;
  r.Port = port;
  for (uint32_t i = 0; i < groupCount; ++i) {
    const GpioGroupLayout &g = groups[i];
    if (g.Port != port) {
      continue;
    }
    if (offset >= g.FirstPad && offset < g.FirstPad + uint64_t{kPadStride} * g.PadTotal) {
      // Port 0xAE, offset 0x708 in the H layout falls in the group whose pads start at 0x6A8: the
      // distance 0x60 makes n = 12 with remainder 0, so it is DW0 of pad 12, locked by bit 12 of
      // the words at 0xB0 and 0xB4.
      const uint32_t n = uint32_t(offset - g.FirstPad) / kPadStride;
      r.Role = (offset - g.FirstPad) % kPadStride < kDw1Offset ? PadRole::Dw0 : PadRole::Dw1;
      r.CfgLock = uint16_t(g.CfgLock + 4 * (n / kPadsPerBitWord));
      r.TxLock = uint16_t(g.TxLock + 4 * (n / kPadsPerBitWord));
      r.Bit = n % kPadsPerBitWord;
      return r;
    }
    const uint32_t bitWords = WordsFor(g.PadTotal, kPadsPerBitWord);
    if (InWords(offset, g.Ownership, WordsFor(g.PadTotal, kPadsPerOwnershipWord))) {
      r.Role = PadRole::Ownership;
    } else if (offset == g.HostSwOwnership) {
      r.Role = PadRole::HostSwOwnership;
    } else if (offset == g.GpeEnable) {
      r.Role = PadRole::GpeEnable;
    } else if (InWords(offset, g.CfgLock, bitWords)) {
      r.Role = PadRole::CfgLock;
    } else if (InWords(offset, g.TxLock, bitWords)) {
      r.Role = PadRole::TxLock;
    } else {
      // Another group on the same port may still claim the offset.
      continue;
    }
    return r;
  }
  return r;
}

// Looks up without inserting, so reading a register that was never written leaves the map
// unchanged.
uint32_t VirtualBoard::Impl::PrivateLoad(uint8_t port, uint64_t offset) const {
  auto it = privateRegs.find(PrivateKey(port, offset));
  return it == privateRegs.end() ? 0 : it->second;
}

// Applies the silicon rules to a whole 32-bit word; both host stores and completed sideband writes
// end up here. Narrower stores must be merged into a full word first, as PrivateMmioWrite() does.
void VirtualBoard::Impl::PrivateWrite(uint8_t port, uint64_t offset, uint32_t value,
                                      bool viaSideband) {
  const RegisterRole r = RoleOf(port, offset);
  const uint32_t old = PrivateLoad(port, offset);
  // The role test has to come first, because r.CfgLock and r.Bit are set only for pad registers.
  // The lock holds for sideband writes too.
  const bool cfgLocked = (r.Role == PadRole::Dw0 || r.Role == PadRole::Dw1) &&
                         (PrivateLoad(port, r.CfgLock) >> r.Bit & 1);
  switch (r.Role) {
  case PadRole::Ownership:
    return; // decided by the agents that own the pads, not by the host
  case PadRole::CfgLock:
  case PadRole::TxLock:
    // Lock words are stored as sent, so a sideband write can clear a lock bit as well as set it.
    if (!viaSideband) {
      return;
    }
    break;
  case PadRole::Dw0:
    if (cfgLocked) {
      return;
    }
    // The input bit comes from the stored word, whatever the writer sends: with 0x2 stored,
    // writing 0x1 gives 0x3. If the output is locked too, the next step restores bit 0 and the
    // result is 0x2.
    value = (value & ~kDw0RxState) | (old & kDw0RxState);
    if (PrivateLoad(port, r.TxLock) >> r.Bit & 1) {
      value = (value & ~kDw0TxState) | (old & kDw0TxState);
    }
    break;
  case PadRole::Dw1:
    if (cfgLocked) {
      return;
    }
    break;
  default:
    break;
  }
  PrivateStore(port, offset, value);
}

// Registers are stored as aligned words, so the word is fetched and the wanted bytes shifted down:
// a 16-bit read at 0x70A takes bits 16..31 of the word at 0x708. An access aligned to its width
// never spans two words.
uint32_t VirtualBoard::Impl::PrivateMmioRead(uint64_t address, uint8_t width) const {
  const uint16_t off = OffsetOf(address);
  return (PrivateLoad(PortOf(address), off & ~3u) >> (8 * (off & 3))) & Ones(width);
}

// The value must fit in the width, since it is shifted into place without a mask. An 8-bit store
// at byte 1 replaces bits 8..15. The merged word then passes through PrivateWrite(), so locks and
// read-only bits hold for narrow stores too.
void VirtualBoard::Impl::PrivateMmioWrite(uint64_t address, uint8_t width, uint32_t value) {
  const uint8_t port = PortOf(address);
  const uint16_t off = OffsetOf(address);
  const uint32_t shift = 8 * (off & 3);
  if (width != 32 || shift != 0) { // a narrower store changes only its bytes
    const uint32_t old = PrivateLoad(port, off & ~3u);
    value = (old & ~(Ones(width) << shift)) | value << shift;
  }
  PrivateWrite(port, off & ~3u, value, false);
}

// ---- test set-up and checks

std::optional<PadRegisters> VirtualBoard::FindPadRegs(uint32_t pad) {
  // The pad id is chipset << 24 | group << 16 | pad number. 0x0106000C is H group 6, pad 12: DW0
  // at 0xFDAE0708, ownership word at 0xFDAE0050 with shift 16, and Bit 12. The table follows the
  // id itself, not the LPC device id the board currently shows.
  const uint8_t chipset = uint8_t(pad >> 24);
  const uint32_t group = (pad >> 16) & 0xFF;
  const uint32_t n = pad & 0xFFFF;
  const GpioGroupLayout *table = chipset == kChipsetH ? kHGroups : kLpGroups;
  const uint32_t count = chipset == kChipsetH ? std::size(kHGroups) : std::size(kLpGroups);
  // An unknown chipset id has provisionally picked the LP table above and is refused here. The
  // group must be checked before the pad number, because table[group] is read in the same
  // condition.
  if ((chipset != kChipsetH && chipset != kChipsetLp) || group >= count ||
      n >= table[group].PadTotal) {
    return std::nullopt;
  }
  const GpioGroupLayout &g = table[group];
  PadRegisters r;
  r.Dw0 = PrivateAddress(g.Port, g.FirstPad + kPadStride * n);
  r.Dw1 = r.Dw0 + kDw1Offset;
  r.Ownership = PrivateAddress(g.Port, g.Ownership + 4 * (n / kPadsPerOwnershipWord));
  r.OwnershipShift = 4 * (n % kPadsPerOwnershipWord);
  r.HostSwOwnership = PrivateAddress(g.Port, g.HostSwOwnership);
  r.GpeEnable = PrivateAddress(g.Port, g.GpeEnable);
  r.CfgLock = PrivateAddress(g.Port, g.CfgLock + 4 * (n / kPadsPerBitWord));
  r.TxLock = PrivateAddress(g.Port, g.TxLock + 4 * (n / kPadsPerBitWord));
  r.Bit = n % kPadsPerBitWord;
  return r;
}

PadRegisters VirtualBoard::PadRegs(uint32_t pad) {
  const std::optional<PadRegisters> r = FindPadRegs(pad);
  if (!r) {
    throw std::out_of_range("no such GPIO pad");
  }
  return *r;
}

// The range check must precede the split, which drops the upper address bits and would map a
// foreign address onto some register. The low two bits are ignored, so the containing word is
// returned.
uint32_t VirtualBoard::Peek32(uint64_t address) const {
  if (address < kPrivateBase || address >= kPrivateBase + kPrivateSize) {
    throw std::out_of_range("not a PCH private register");
  }
  return impl_->PrivateLoad(PortOf(address), OffsetOf(address) & ~3u);
}

void VirtualBoard::Poke32(uint64_t address, uint32_t value) {
  if (address < kPrivateBase || address >= kPrivateBase + kPrivateSize) {
    throw std::out_of_range("not a PCH private register");
  }
  // Stores directly instead of through PrivateWrite(), which is what lets set-up change ownership,
  // locks and the input bit.
  impl_->PrivateStore(PortOf(address), OffsetOf(address) & ~3u, value);
}

uint32_t VirtualBoard::PeekPrivate(uint8_t port, uint64_t offset) const {
  return impl_->PrivateLoad(port, offset);
}

namespace {

// Changes only the bits in mask; excess bits in the new value are cut off, so callers may pass ~0u
// to set whatever the mask selects.
void SetBits(VirtualBoard &b, uint64_t address, uint32_t mask, uint32_t bits) {
  b.Poke32(address, (b.Peek32(address) & ~mask) | (bits & mask));
}

} // namespace

void VirtualBoard::SetPadInput(uint32_t pad, bool high) {
  SetBits(*this, PadRegs(pad).Dw0, kDw0RxState, high ? kDw0RxState : 0);
}

void VirtualBoard::SetPadOwnership(uint32_t pad, uint8_t owner) {
  const PadRegisters r = PadRegs(pad);
  // The mask limits the owner to its low two bits and leaves the other seven pads of the word
  // alone.
  SetBits(*this, r.Ownership, kOwnershipMask << r.OwnershipShift,
          uint32_t{owner} << r.OwnershipShift);
}

uint8_t VirtualBoard::PadOwnership(uint32_t pad) const {
  const PadRegisters r = PadRegs(pad);
  return uint8_t(Peek32(r.Ownership) >> r.OwnershipShift & kOwnershipMask);
}

uint32_t VirtualBoard::PadDw0(uint32_t pad) const {
  return Peek32(PadRegs(pad).Dw0);
}
uint32_t VirtualBoard::PadDw1(uint32_t pad) const {
  return Peek32(PadRegs(pad).Dw1);
}

void VirtualBoard::SetPadDw0(uint32_t pad, uint32_t v) {
  // The mask leaves out the input bit, so a value read by PadDw0() can be written back without
  // disturbing the wiring.
  SetBits(*this, PadRegs(pad).Dw0, ~kDw0RxState, v);
}

void VirtualBoard::SetPadDw1(uint32_t pad, uint32_t v) {
  Poke32(PadRegs(pad).Dw1, v);
}

bool VirtualBoard::PadCfgLocked(uint32_t pad) const {
  const PadRegisters r = PadRegs(pad);
  return Peek32(r.CfgLock) >> r.Bit & 1;
}

bool VirtualBoard::PadTxLocked(uint32_t pad) const {
  const PadRegisters r = PadRegs(pad);
  return Peek32(r.TxLock) >> r.Bit & 1;
}

void VirtualBoard::SetPadCfgLocked(uint32_t pad, bool locked) {
  const PadRegisters r = PadRegs(pad);
  SetBits(*this, r.CfgLock, 1u << r.Bit, locked ? ~0u : 0);
}

void VirtualBoard::SetPadTxLocked(uint32_t pad, bool locked) {
  const PadRegisters r = PadRegs(pad);
  SetBits(*this, r.TxLock, 1u << r.Bit, locked ? ~0u : 0);
}

bool VirtualBoard::PadHostSwOwned(uint32_t pad) const {
  const PadRegisters r = PadRegs(pad);
  return Peek32(r.HostSwOwnership) >> r.Bit & 1;
}

bool VirtualBoard::PadGpeEnabled(uint32_t pad) const {
  const PadRegisters r = PadRegs(pad);
  return Peek32(r.GpeEnable) >> r.Bit & 1;
}

// Bit 0 goes to the first pad of each list: type 5 drives 0x0106000C and 0x0106000E high and
// 0x0106000D low. Zero bits are driven too, so an earlier setting does not linger; bits beyond the
// pads are ignored.
void VirtualBoard::SetStraps(uint8_t boardType, uint8_t boardRevision) {
  for (uint32_t bit = 0; bit < std::size(kBoardTypeStrapPads); ++bit) {
    SetPadInput(kBoardTypeStrapPads[bit], (boardType >> bit) & 1);
  }
  for (uint32_t bit = 0; bit < std::size(kBoardRevisionStrapPads); ++bit) {
    SetPadInput(kBoardRevisionStrapPads[bit], (boardRevision >> bit) & 1);
  }
}

} // namespace sim
