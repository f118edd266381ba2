// Fuzz target: BoardPeiGpioPolicyNotify with a Setup variable of any length and contents and
// arbitrary states of the two pads it drives, on a PCH of either series or an unknown one.
//
// Input: [flags] [Setup size, 16 bits] [fill] [byte 978] [byte 3573] [LPC device id, 16 bits]
//        [pad 0x01010000: DW0, DW1 (32 bits each), ownership, locks] [pad 0x01020015: DW0,
//        ownership]
//   flags bit 0: Setup present; bit 1: read-only variable PPI present; bits 2..3: PCH (H, LP,
//   the device id from the input).
//
// Checked besides the sanitizers: the result is the status of the variable lookup or read; a
// platform reset happens only with a readable Setup whose byte 978 asks for the other level,
// only after the level was written and read back at the requested level, and only when the pad
// holds that level (a locked pad drops the write: no reset); a change of pad 0x01010000's level
// is the requested one and is always followed by the reset; pad 0x01020015
// changes only in its output bit, only from a readable Setup that reaches byte 3573, and to the
// level that byte asks for.
#include "board_interfaces.h"
#include "board_pei.h"
#include "fake_pei.h"
#include "fuzz_support.h"
#include "virtual_board.h"

namespace {

constexpr uint32_t kResetPad = 0x01010000;
constexpr uint32_t kOptionPad = 0x01020015;
constexpr std::size_t kSetupSize = 3856;
constexpr std::size_t kLevelByte = 978;
constexpr std::size_t kOptionByte = 3573;
constexpr std::size_t kMaxSetup = 5000;
constexpr uint16_t kResetPort = 0xCF9;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  fuzz::InstallAbortOnFailure();
  fuzz::Input in(data, size);
  const uint8_t flags = in.U8();
  const bool setup_present = in.Bit(flags, 0);
  const bool ppi_present = in.Bit(flags, 1);
  const std::size_t setup_size = 1 + in.U16() % kMaxSetup;
  const uint8_t fill = in.U8();
  const uint8_t level_byte = in.U8();
  const uint8_t option_byte = in.U8();
  const uint16_t device_id = in.U16();
  const uint32_t reset_dw0 = in.U32();
  const uint32_t reset_dw1 = in.U32();
  const uint8_t reset_owner = in.U8();
  const uint32_t option_dw0 = in.U32();
  const uint8_t option_owner = in.U8();

  sim::VirtualBoard board;
  switch ((flags >> 2) & 3) {
  case 0:
  case 1:
    break; // H series, the board's own PCH
  case 2:
    board.SetLpcDeviceId(0x9D43);
    break;
  default:
    board.SetLpcDeviceId(device_id);
    break;
  }
  board.SetPadDw0(kResetPad, reset_dw0);
  board.SetPadDw1(kResetPad, reset_dw1);
  board.SetPadOwnership(kResetPad, reset_owner & 3);
  board.SetPadCfgLocked(kResetPad, (reset_owner >> 2) & 1);
  board.SetPadTxLocked(kResetPad, (reset_owner >> 3) & 1);
  board.SetPadDw0(kOptionPad, option_dw0);
  board.SetPadOwnership(kOptionPad, option_owner & 3);
  board.SetPadTxLocked(kOptionPad, (option_owner >> 2) & 1);
  const uint32_t reset_before = board.PadDw0(kResetPad);
  const uint32_t option_before = board.PadDw0(kOptionPad);

  FakePei pei;
  if (!ppi_present) {
    pei.RemoveVariablePpi();
  }
  std::vector<uint8_t> setup(setup_size);
  for (std::size_t i = 0; i < setup_size; ++i) {
    setup[i] = static_cast<uint8_t>(fill ^ (i * 13));
  }
  if (setup_size > kLevelByte) {
    setup[kLevelByte] = level_byte;
  }
  if (setup_size > kOptionByte) {
    setup[kOptionByte] = option_byte;
  }
  if (setup_present) {
    pei.Variables().Put(u"Setup", gSetupVariableGuid,
                        EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, setup);
  }
  fuzz::ResetPchCaches();
  board.ClearLog();

  const EFI_STATUS status = BoardPeiGpioPolicyNotify(pei.PeiServices(), nullptr, nullptr);

  EFI_STATUS expected = EFI_SUCCESS;
  if (!ppi_present || !setup_present) {
    expected = EFI_NOT_FOUND;
  } else if (setup_size > kSetupSize) {
    expected = EFI_BUFFER_TOO_SMALL;
  }
  fuzz::Check(status == expected, "the result is the status of the Setup lookup and read");
  fuzz::Check(pei.Pool().Outstanding().empty(), "the policy allocates nothing");

  const bool read = expected == EFI_SUCCESS;
  const bool level_known = read && setup_size > kLevelByte && level_byte <= 1;
  const uint32_t reset_after = board.PadDw0(kResetPad);
  fuzz::Check(board.ResetCount() <= 1, "at most one reset request");
  if (board.ResetCount() == 1) {
    fuzz::Check(level_known && (reset_before & 1) != level_byte,
                "a reset only for a readable request of the other level");
    // A locked pad drops the level write while the pad access reports success; the read-back
    // shows that, so a reset always finds the pad at its new level.
    fuzz::Check((reset_after & 1) == level_byte, "the pad reached the level before the reset");
    // The last write to the pad's DW0 before the reset write carries the requested level, and
    // a read of DW0 after it shows that level.
    const uint64_t dw0 = sim::VirtualBoard::PadRegs(kResetPad).Dw0;
    int last_level = -1;
    int read_back = -1;
    for (const sim::Access &a : board.Log()) {
      if (a.Kind == HwIoWrite && a.Address == kResetPort) {
        break;
      }
      if (a.Width == 32 && a.Address == dw0) {
        if (a.Kind == HwMmioWrite) {
          last_level = static_cast<int>(a.Value & 1);
          read_back = -1;
        } else if (a.Kind == HwMmioRead) {
          read_back = static_cast<int>(a.Value & 1);
        }
      }
    }
    fuzz::Check(last_level == level_byte, "the level is written before the reset");
    fuzz::Check(read_back == level_byte, "the level is read back before the reset");
  }
  if ((reset_after & 1) != (reset_before & 1)) {
    fuzz::Check(level_known && (reset_after & 1) == level_byte,
                "pad 0x01010000 changes level only as Setup asks");
    fuzz::Check(board.ResetCount() == 1, "a level change of pad 0x01010000 is followed by a reset");
  }

  const uint32_t option_after = board.PadDw0(kOptionPad);
  if (option_after != option_before) {
    fuzz::Check(read && setup_size > kOptionByte, "pad 0x01020015 is driven only from Setup");
    fuzz::Check((option_after & ~1u) == (option_before & ~1u),
                "only the output bit of pad 0x01020015 changes");
    fuzz::Check((option_after & 1) == (option_byte == 2 ? 1u : 0u),
                "pad 0x01020015 is high exactly for option 2");
  }
  return 0;
}
