// Prints the hardware accesses that each pad operation makes on the virtual board: with the
// identification caches filled (the steady state), and on the first call after start-up
// (device-id reads included). A measurement for the reader, not a test.
#include <cstdio>
#include <functional>

#include "pch_library.h"
#include "virtual_board.h"

namespace {

// Tally for one measured call. The three counters do not overlap, so the total number of reads is
// DeviceIdReads plus Reads.
struct Counts {
  uint64_t DeviceIdReads = 0, Reads = 0, Writes = 0;
};

// Clears the board's log before running the operation, so the tally covers that one call and
// nothing logged earlier.
Counts Measure(sim::VirtualBoard &board, const std::function<void()> &operation) {
  board.ClearLog();
  operation();
  Counts c;
  for (const auto &a : board.Log()) {
    bool read = a.Kind == HwMmioRead || a.Kind == HwIoRead;
    // Matches this exact address only; a read of a neighbouring address counts as an ordinary
    // read, and a write to this one counts as a write.
    if (read && a.Address == 0xE00F8002) {
      ++c.DeviceIdReads;
    } else if (read) {
      ++c.Reads;
    } else {
      // Takes every log entry that is neither an MMIO nor an I/O read.
      ++c.Writes;
    }
  }
  return c;
}

} // namespace

int main() {
  sim::VirtualBoard board;
  constexpr PAD_ID pad = 0x01010000;
  const PAD_CONFIG_RECORD strap = {{0x022022F1, 0}};
  // Shared by several table entries through reference captures, so a write entry passes whatever
  // the variable holds when it runs; reordering the table can change that input.
  UINT32 value = 0;
  UINT32 owner = 0;
  PAD_CONFIG_RECORD record{};
  struct {
    const char *Name;
    std::function<void()> Run;
  } operations[] = {
      {"GpioReadPadOwnership", [&] { GpioReadPadOwnership(pad, &owner); }},
      {"GpioAccessPadDw0 read", [&] { GpioAccessPadDw0(pad, 2, FALSE, &value); }},
      {"GpioAccessPadDw0 write", [&] { GpioAccessPadDw0(pad, 1, TRUE, &value); }},
      {"GpioAccessTxState read", [&] { GpioAccessTxState(pad, FALSE, &value); }},
      {"GpioAccessTxState write", [&] { GpioAccessTxState(pad, TRUE, &value); }},
      {"GpioReadPadConfig", [&] { GpioReadPadConfig(pad, &record); }},
      {"GpioWritePadConfig (no lock)", [&] { GpioWritePadConfig(pad, &strap); }},
      {"GpioReadPadCfgLockRegister", [&] { GpioReadPadCfgLockRegister(1, 0, &value); }},
      {"GpioLockPad (message at 1st poll)", [&] { GpioLockPad(LockOutputState, pad); }},
  };

  std::printf("Hardware accesses per pad operation (H-series PCH, pad 0x%08X)\n", pad);
  std::printf("%-36s %-22s   %s\n", "", "caches filled", "first call after start");
  std::printf("%-36s %6s %6s %8s   %6s %6s %8s\n", "operation", "reads", "writes", "dev-id",
              "reads", "writes", "dev-id");
  for (const auto &op : operations) {
    // Resetting before each row keeps caches filled by the previous row out of the cold figures.
    // The cold run must come first, because it fills the caches for the warm one.
    PchLibraryResetState();
    Counts cold = Measure(board, op.Run);
    Counts warm = Measure(board, op.Run);
    // Prints warm before cold, the reverse of the measuring order, to match the column headings.
    std::printf("%-36s %6llu %6llu %8llu   %6llu %6llu %8llu\n", op.Name,
                (unsigned long long)warm.Reads, (unsigned long long)warm.Writes,
                (unsigned long long)warm.DeviceIdReads, (unsigned long long)cold.Reads,
                (unsigned long long)cold.Writes, (unsigned long long)cold.DeviceIdReads);
  }
  return 0;
}
