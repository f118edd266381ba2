// Hardware access: the only way module code reaches the hardware.
//
// Every function performs exactly one access of the width in its name. A read-modify-write
// is written by the caller as one read followed by one write.
//
// Firmware build (BOARD_FIRMWARE defined): volatile loads and stores at the physical address,
// and the in/out instructions for I/O ports. Host build: every access is handed to the
// virtual board through the one global below; nothing is allocated per access.
#pragma once

#include "uefi_base.h"

#if defined(BOARD_FIRMWARE)

static inline UINT8 MmioRead8(UINTN Address) {
  return *(volatile UINT8 *)Address;
}
static inline UINT16 MmioRead16(UINTN Address) {
  return *(volatile UINT16 *)Address;
}
static inline UINT32 MmioRead32(UINTN Address) {
  return *(volatile UINT32 *)Address;
}
static inline void MmioWrite8(UINTN Address, UINT8 Value) {
  *(volatile UINT8 *)Address = Value;
}
static inline void MmioWrite16(UINTN Address, UINT16 Value) {
  *(volatile UINT16 *)Address = Value;
}
static inline void MmioWrite32(UINTN Address, UINT32 Value) {
  *(volatile UINT32 *)Address = Value;
}
static inline UINT8 IoRead8(UINT16 Port) {
  UINT8 Value;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(Value) : "Nd"(Port) : "memory");
  return Value;
}
static inline void IoWrite8(UINT16 Port, UINT8 Value) {
  __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "Nd"(Port) : "memory");
}
static inline void IoWrite32(UINT16 Port, UINT32 Value) {
  __asm__ __volatile__("outl %0, %w1" : : "a"(Value), "Nd"(Port) : "memory");
}

#else // host build

enum HW_ACCESS_KIND : UINT8 {
  HwMmioRead = 0,
  HwMmioWrite = 1,
  HwIoRead = 2,
  HwIoWrite = 3,
};

// One access of Width bits (8, 16 or 32) at Address (a physical address or an I/O port).
// Reads return the value in the low Width bits; writes pass it in Value and return 0.
typedef UINT32 (*HW_ACCESS_HANDLER)(void *Context, HW_ACCESS_KIND Kind, UINT8 Width, UINT64 Address,
                                    UINT32 Value);

struct HW_HOST_BACKEND {
  HW_ACCESS_HANDLER Handler;
  void *Context;
};

// Set by the virtual board (sim/) while it is attached. With no board attached, reads return
// all ones and writes are dropped, as on an empty bus.
extern HW_HOST_BACKEND gHwHostBackend;

static inline UINT32 HwHostAccess(HW_ACCESS_KIND Kind, UINT8 Width, UINT64 Address, UINT32 Value) {
  return gHwHostBackend.Handler(gHwHostBackend.Context, Kind, Width, Address, Value);
}
static inline UINT8 MmioRead8(UINTN Address) {
  return (UINT8)HwHostAccess(HwMmioRead, 8, Address, 0);
}
static inline UINT16 MmioRead16(UINTN Address) {
  return (UINT16)HwHostAccess(HwMmioRead, 16, Address, 0);
}
static inline UINT32 MmioRead32(UINTN Address) {
  return HwHostAccess(HwMmioRead, 32, Address, 0);
}
static inline void MmioWrite8(UINTN Address, UINT8 Value) {
  HwHostAccess(HwMmioWrite, 8, Address, Value);
}
static inline void MmioWrite16(UINTN Address, UINT16 Value) {
  HwHostAccess(HwMmioWrite, 16, Address, Value);
}
static inline void MmioWrite32(UINTN Address, UINT32 Value) {
  HwHostAccess(HwMmioWrite, 32, Address, Value);
}
static inline UINT8 IoRead8(UINT16 Port) {
  return (UINT8)HwHostAccess(HwIoRead, 8, Port, 0);
}
static inline void IoWrite8(UINT16 Port, UINT8 Value) {
  HwHostAccess(HwIoWrite, 8, Port, Value);
}
static inline void IoWrite32(UINT16 Port, UINT32 Value) {
  HwHostAccess(HwIoWrite, 32, Port, Value);
}

#endif
