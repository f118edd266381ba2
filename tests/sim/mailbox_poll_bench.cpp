// How long two full mailbox time-outs take on the virtual board: 2 x 0x0FFFFFFF status reads
// through the host hardware-access backend, with the access log switched off.
#include <chrono>
#include <cstdio>

#include "hw_access.h"
#include "virtual_board.h"

int main() {
  sim::VirtualBoard board;
  board.EnableLog(false);
  board.SetMailboxBusyBeforeMessage(sim::kNever);
  constexpr uint32_t kTimeout = 0x0FFFFFFF;
  const auto start = std::chrono::steady_clock::now();
  uint32_t busy = 0;
  for (int wait = 0; wait < 2; ++wait) {
    for (uint32_t i = 0; i < kTimeout; ++i) {
      busy += MmioRead16(0xE00F90D8) & 1;
    }
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%u busy status reads of %llu in %.2f s (%.2f ns per read)\n", busy,
              static_cast<unsigned long long>(board.MailboxStatusReads()), took.count(),
              took.count() * 1e9 / (2.0 * kTimeout));
  return busy == 2 * kTimeout ? 0 : 1;
}
