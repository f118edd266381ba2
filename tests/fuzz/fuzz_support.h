// Shared pieces of the fuzz targets: reading structured values from the fuzzer's bytes,
// turning every failure the fakes report into an abort the fuzzer sees, exact pool bounds
// for AddressSanitizer, and a fresh module state for each input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sanitizer/asan_interface.h>

#include "failure_sink.h"
#include "fake_dxe.h"
#include "fake_pool_ledger.h"
#include "pch_library.h"

namespace fuzz {

// Reads little-endian values from the front of the input; past its end every value is 0.
class Input {
public:
  Input(const uint8_t *data, std::size_t size) : data_(data), size_(size) {}

  uint8_t U8() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(U8() | U8() << 8); }
  uint32_t U32() { return U16() | static_cast<uint32_t>(U16()) << 16; }
  bool Bit(uint8_t flags, unsigned bit) const { return (flags >> bit) & 1; }
  std::vector<uint8_t> Bytes(std::size_t count) {
    std::vector<uint8_t> out(count, 0);
    for (std::size_t i = 0; i < count && pos_ < size_; ++i) {
      out[i] = data_[pos_++];
    }
    return out;
  }
  std::vector<uint8_t> Rest() { return Bytes(Remaining()); }
  std::size_t Remaining() const { return size_ - pos_; }
  bool Empty() const { return pos_ >= size_; }

private:
  const uint8_t *data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// The fakes and the virtual board report misuse (a free of something not allocated, a damaged
// guard, a service they do not provide, an unaligned or boundary-crossing hardware access) to
// the failure sink, which outside a test would only print it: this sink makes each one an
// abort, which the fuzzer records as a crash with the message.
inline void InstallAbortOnFailure() {
  SetFailureSink([](const std::string &message) {
    std::fprintf(stderr, "test double reported: %s\n", message.c_str());
    std::abort();
  });
}

// Stops the run with a message: a property of the module's behaviour did not hold.
[[noreturn]] inline void Fail(const char *what) {
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}
inline void Check(bool condition, const char *what) {
  if (!condition) {
    Fail(what);
  }
}

// The ledger fences each pool buffer with guard bytes, which it checks only when the buffer is
// released. Poisoning the guards for AddressSanitizer makes the first access outside a buffer,
// read or write, stop the run at the faulting instruction. The DXE pool services are wrapped
// in the fake's service table: the wrapper poisons after allocation and unpoisons before the
// ledger looks at the guards again.
inline void PoisonGuards(const PoolBlock &block) {
  auto *start = static_cast<unsigned char *>(block.address);
  ASAN_POISON_MEMORY_REGION(start - PoolLedger::kGuardSize, PoolLedger::kGuardSize);
  ASAN_POISON_MEMORY_REGION(start + block.size, PoolLedger::kGuardSize);
}
inline void UnpoisonGuards(const PoolBlock &block) {
  auto *start = static_cast<unsigned char *>(block.address);
  ASAN_UNPOISON_MEMORY_REGION(start - PoolLedger::kGuardSize, PoolLedger::kGuardSize);
  ASAN_UNPOISON_MEMORY_REGION(start + block.size, PoolLedger::kGuardSize);
}

inline EFI_STATUS EFIAPI GuardedAllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
  FakeDxe &dxe = *FakeDxe::Current();
  EFI_STATUS status = dxe.AllocatePool(type, size, buffer);
  if (!EFI_ERROR(status)) {
    if (const PoolBlock *block = dxe.Pool().Find(*buffer)) {
      PoisonGuards(*block);
    }
  }
  return status;
}

inline EFI_STATUS EFIAPI GuardedFreePool(VOID *buffer) {
  FakeDxe &dxe = *FakeDxe::Current();
  if (const PoolBlock *block = dxe.Pool().Find(buffer)) {
    UnpoisonGuards(*block);
  }
  return dxe.FreePool(buffer);
}

inline void GuardPool(FakeDxe &dxe) {
  dxe.BootServices()->AllocatePool = GuardedAllocatePool;
  dxe.BootServices()->FreePool = GuardedFreePool;
}

// Every pool buffer the module obtained must be back; then the guards of everything that is
// still outstanding (nothing, if this passes) are intact.
inline void CheckNoLeak(FakeDxe &dxe) {
  if (!dxe.Pool().Outstanding().empty()) {
    std::fprintf(stderr, "leaked %s\n", DescribePoolBlock(dxe.Pool().Outstanding()[0]).c_str());
    Fail("every pool buffer is released");
  }
}

// The PCH library's identification caches: a new board each input, so a new detection.
inline void ResetPchCaches() {
  mPchSeriesCache = PchSeriesUnknown;
  mPchKnownCache = PchNotKnown;
}

// A heap copy of exactly `size` bytes, so that AddressSanitizer sees its real bounds.
class ExactBuffer {
public:
  ExactBuffer(std::size_t size, uint8_t fill) : bytes_(new uint8_t[size]), size_(size) {
    for (std::size_t i = 0; i < size; ++i) {
      bytes_[i] = fill;
    }
  }
  ~ExactBuffer() { delete[] bytes_; }
  ExactBuffer(const ExactBuffer &) = delete;
  ExactBuffer &operator=(const ExactBuffer &) = delete;
  uint8_t *data() { return bytes_; }
  uint8_t &operator[](std::size_t i) { return bytes_[i]; }
  std::size_t size() const { return size_; }

private:
  uint8_t *bytes_;
  std::size_t size_;
};

} // namespace fuzz
