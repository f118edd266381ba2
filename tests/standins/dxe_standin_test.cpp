// The SMBIOS_EDIT_PROTOCOL adapter of the DXE stand-in (standins/dxe_standin.cpp) on the host,
// over a small EFI_SMBIOS_PROTOCOL: a rewrite that does not fit the structure it read (another
// size, formatted length or type), or that comes with a token no read of that handle gave, is
// refused with EFI_INVALID_PARAMETER, reported as unexpected (which fails
// scripts/run-in-firmware.sh) and leaves the table as it was; a rewrite of the same size goes
// in under the same handle.
#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "board_interfaces.h"
#include "standin_console.h"
#include "standin_dxe.h"

extern "C" EFI_STATUS EFIAPI StandinDxeEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *);

namespace {

// ---- The firmware's SMBIOS table, through EFI_SMBIOS_PROTOCOL ----------------------------------

using Structure = std::vector<UINT8>; // formatted area, strings, double NUL
// Order matters: lookups walk it from the front and additions go to the back. The record pointers
// SmbiosGetNext gives out point into these buffers, so they are dead once the structure is
// removed.
std::vector<Structure> gTable;

// The handle lies in bytes 2 and 3 of the header, low byte first: 0x00, 0x29 reads as 0x2900.
UINT16 HandleOf(const Structure &Bytes) {
  return static_cast<UINT16>(Bytes[2] | Bytes[3] << 8);
}

// Copies a structure whose total size is stored nowhere: it starts at the formatted length in byte
// 1 and walks to the first pair of zeros. For Onboard it starts at 11, passes the nine characters
// of the string, stops at 20 and copies 22 bytes. The pair has to be there, since nothing else
// ends the loop.
Structure WithStrings(const UINT8 *Record) {
  size_t Size = Record[1];
  while (!(Record[Size] == 0 && Record[Size + 1] == 0)) {
    ++Size;
  }
  return Structure(Record, Record + Size + 2);
}

EFI_STATUS EFIAPI SmbiosGetNext(const EFI_SMBIOS_PROTOCOL *, EFI_SMBIOS_HANDLE *Handle,
                                EFI_SMBIOS_TYPE *Type, EFI_SMBIOS_TABLE_HEADER **Record,
                                EFI_HANDLE *) {
  size_t Index = 0;
  // The reserved handle starts the search at the first structure; any other resumes just behind
  // the structure that has it. A handle not in the table leaves Index past the end, so the search
  // below finds nothing and the caller gets EFI_NOT_FOUND.
  if (*Handle != SMBIOS_HANDLE_PI_RESERVED) {
    while (Index < gTable.size() && HandleOf(gTable[Index]) != *Handle) {
      ++Index;
    }
    ++Index;
  }
  for (; Index < gTable.size(); ++Index) {
    // A null Type matches every structure; otherwise byte 0 has to equal the type asked for.
    if (Type == nullptr || gTable[Index][0] == *Type) {
      *Handle = HandleOf(gTable[Index]);
      *Record = reinterpret_cast<EFI_SMBIOS_TABLE_HEADER *>(gTable[Index].data());
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI SmbiosRemove(const EFI_SMBIOS_PROTOCOL *, EFI_SMBIOS_HANDLE Handle) {
  for (auto At = gTable.begin(); At != gTable.end(); ++At) {
    if (HandleOf(*At) == Handle) {
      // erase invalidates the iterator, so the function returns at once instead of going on with
      // the loop.
      gTable.erase(At);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// Stores its own copy, so the caller may release Record afterwards. The handle is taken as passed
// and written over the one in the record: 0x2900 becomes 0x00, 0x29. No new handle is chosen and
// no duplicate is looked for.
EFI_STATUS EFIAPI SmbiosAdd(const EFI_SMBIOS_PROTOCOL *, EFI_HANDLE, EFI_SMBIOS_HANDLE *Handle,
                            EFI_SMBIOS_TABLE_HEADER *Record) {
  Structure Bytes = WithStrings(reinterpret_cast<const UINT8 *>(Record));
  Bytes[2] = static_cast<UINT8>(*Handle);
  Bytes[3] = static_cast<UINT8>(*Handle >> 8);
  // Goes to the end of the table. Onboard is the last structure, so removing it and adding it
  // again leaves it in place, which the comparison in the rewrite test relies on.
  gTable.push_back(Bytes);
  return EFI_SUCCESS;
}

// UpdateString is null, so a rewrite has to be done with the other three functions.
EFI_SMBIOS_PROTOCOL gSmbios = {SmbiosAdd, nullptr, SmbiosRemove, SmbiosGetNext, 3, 0};

// ---- The boot and runtime services the stand-in uses -------------------------------------------

VOID *EFIAPI NoPointer(UINTN) {
  return nullptr;
}
UINTN EFIAPI NoSize(UINTN) {
  return 0;
}
UINT16 EFIAPI NoLocator(UINTN) {
  return 0;
}
// Can be located but holds nothing: its functions answer with a null pointer, locator 0 and size
// 0.
CONFIGURATION_DATABASE_PROTOCOL gDatabase = {{}, NoLocator, {}, NoPointer, nullptr, NoSize};

SMBIOS_EDIT_PROTOCOL *gAdapter = nullptr;

EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *Protocol, VOID *, VOID **Interface) {
  if (EfiGuidEqual(*Protocol, gEfiSmbiosProtocolGuid)) {
    *Interface = &gSmbios;
  } else if (EfiGuidEqual(*Protocol, gBoardInfoProtocolGuid)) {
    *Interface = &gDatabase;
  } else {
    return EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI InstallProtocol(EFI_HANDLE *Handle, const EFI_GUID *Protocol, EFI_INTERFACE_TYPE,
                                  VOID *Interface) {
  if (!EfiGuidEqual(*Protocol, gSmbiosEditProtocolGuid)) {
    return EFI_INVALID_PARAMETER;
  }
  gAdapter = static_cast<SMBIOS_EDIT_PROTOCOL *>(Interface);
  *Handle = Interface;
  return EFI_SUCCESS;
}
// Plain malloc, which is why ReadOnboard can release the adapter's pool copy with std::free.
EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE, UINTN Size, VOID **Buffer) {
  *Buffer = std::malloc(Size);
  return *Buffer != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}
EFI_STATUS EFIAPI FreePool(VOID *Buffer) {
  std::free(Buffer);
  return EFI_SUCCESS;
}
VOID EFIAPI CopyMem(VOID *Destination, const VOID *Source, UINTN Length) {
  // memmove, because CopyMem in UEFI allows source and destination to overlap.
  std::memmove(Destination, Source, Length);
}
VOID EFIAPI SetMem(VOID *Buffer, UINTN Size, UINT8 Value) {
  // SetMem takes the size before the value, memset the other way round.
  std::memset(Buffer, Value, Size);
}
// Hands back the address of the caller's own variable as a non-null event. The notification
// function is dropped, so nothing here ever signals it.
EFI_STATUS EFIAPI CreateEvent(UINT32, EFI_TPL, EFI_EVENT_NOTIFY, VOID *, EFI_EVENT *Event) {
  *Event = Event;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI CreateEventEx(UINT32, EFI_TPL, EFI_EVENT_NOTIFY, const VOID *, const EFI_GUID *,
                                EFI_EVENT *Event) {
  *Event = Event;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI GetVariable(const CHAR16 *, const EFI_GUID *, UINT32 *, UINTN *, VOID *) {
  return EFI_NOT_FOUND;
}

// Type 41 (onboard device), formatted length 11: designation string 1, device type 0x07
// (enabled), instance, segment, bus, device/function; and a type 17 before it.
const Structure Memory = {17, 4, 0x00, 0x11, 'D', 'I', 'M', 'M', ' ', '0', 0, 0};
const Structure Onboard = {41,  11,  0x00, 0x29, 1,   0x07, 1,   0,   0,   0, 0x19,
                           'O', 'n', 'b',  'o',  'a', 'r',  'd', ' ', '1', 0, 0};

class SmbiosEditAdapter : public ::testing::Test {
protected:
  void SetUp() override {
    // The stand-in keeps its state in its own globals for the life of the process, as in the
    // firmware: one test per process (as ctest runs them; by hand, --gtest_filter).
    static int Started = 0;
    ASSERT_EQ(++Started, 1) << "one test per process: the stand-in was started before";
    // Table, services and console capture all have to be ready before the entry runs, since the
    // entry may use any of them and its console lines are checked afterwards. Services not
    // assigned here stay null.
    gTable = {Memory, Onboard};
    BootServices.LocateProtocol = LocateProtocol;
    BootServices.InstallProtocolInterface = InstallProtocol;
    BootServices.AllocatePool = AllocatePool;
    BootServices.FreePool = FreePool;
    BootServices.CopyMem = CopyMem;
    BootServices.SetMem = SetMem;
    BootServices.CreateEvent = CreateEvent;
    BootServices.CreateEventEx = CreateEventEx;
    RuntimeServices.GetVariable = GetVariable;
    SystemTable.BootServices = &BootServices;
    SystemTable.RuntimeServices = &RuntimeServices;
    CaptureConsole();
    ASSERT_EQ(StandinDxeEntry(nullptr, &SystemTable), EFI_SUCCESS);
    ASSERT_NE(gAdapter, nullptr);
    ASSERT_TRUE(UnexpectedLines().empty());
  }

  // The type 41 structure as board_dxe gets it: a pool copy and a token.
  Structure ReadOnboard(UINT16 &Token) {
    // Instance 1 is the one type 41 in the table, so instances count from 1. No length comes back
    // with the copy, so WithStrings measures it from the bytes.
    VOID *Copy = nullptr;
    EXPECT_EQ(gAdapter->ReadStructure(41, 1, &Copy, &Token), EFI_SUCCESS);
    Structure Bytes = WithStrings(static_cast<const UINT8 *>(Copy));
    std::free(Copy);
    return Bytes;
  }

  EFI_BOOT_SERVICES BootServices = {};
  EFI_RUNTIME_SERVICES RuntimeServices = {};
  EFI_SYSTEM_TABLE SystemTable = {};
};

// One way to spoil a valid rewrite. Change may alter any of the three arguments of WriteStructure,
// and Reported is the complete line expected for it.
struct BadWrite {
  const char *Name;
  std::function<void(Structure &Bytes, UINT16 &Handle, UINT16 &Token)> Change;
  const char *Reported;
};

class SmbiosEditAdapterRefusal : public SmbiosEditAdapter,
                                 public ::testing::WithParamInterface<BadWrite> {};

TEST_P(SmbiosEditAdapterRefusal, RefusedReportedAndTableUnchanged) {
  UINT16 Token = 0;
  Structure Bytes = ReadOnboard(Token);
  // Shows that the copy matches the table before anything is altered, so a refusal later can be
  // put down to Change.
  ASSERT_EQ(Bytes, Onboard);
  UINT16 Handle = 0x2900;
  Bytes[5] = 0x87; // the change board_dxe makes; the adapter must refuse for another reason
  GetParam().Change(Bytes, Handle, Token);
  EXPECT_EQ(gAdapter->WriteStructure(Handle, Bytes.data(), Token), EFI_INVALID_PARAMETER);
  std::vector<std::string> Unexpected = UnexpectedLines();
  ASSERT_EQ(Unexpected.size(), 1u);
  EXPECT_EQ(Unexpected[0], GetParam().Reported);
  // Also catches a refusal that comes too late: if the old structure were removed before the
  // checks, Memory alone would be left.
  EXPECT_EQ(gTable, (std::vector<Structure>{Memory, Onboard}));
}

// The first three cases keep the token and spoil the bytes. LongerString puts a character before
// the two closing zeros, 22 to 23 bytes; LongerFormattedArea keeps 22 bytes and changes just the
// length byte. The last two fail on the pairing of handle and token: 0x0101 instead of 0x0100, and
// 0x1100, which is in the table as Memory but is not the handle that was read.
INSTANTIATE_TEST_SUITE_P(
    Writes, SmbiosEditAdapterRefusal,
    ::testing::Values(
        BadWrite{"LongerString",
                 [](Structure &Bytes, UINT16 &, UINT16 &) { Bytes.insert(Bytes.end() - 2, '0'); },
                 "WriteStructure of handle 0x2900: type 41, formatted length 11, 23 bytes; the "
                 "structure read was type 41, 11, 22 bytes"},
        BadWrite{"LongerFormattedArea", [](Structure &Bytes, UINT16 &, UINT16 &) { Bytes[1] = 12; },
                 "WriteStructure of handle 0x2900: type 41, formatted length 12, 22 bytes; the "
                 "structure read was type 41, 11, 22 bytes"},
        BadWrite{"AnotherType", [](Structure &Bytes, UINT16 &, UINT16 &) { Bytes[0] = 17; },
                 "WriteStructure of handle 0x2900: type 17, formatted length 11, 22 bytes; the "
                 "structure read was type 41, 11, 22 bytes"},
        BadWrite{
            "TokenNoReadGave",
            [](Structure &, UINT16 &, UINT16 &Token) { Token = static_cast<UINT16>(Token + 1); },
            "WriteStructure of handle 0x2900 with token 0x0101, which no ReadStructure of "
            "that handle gave"},
        BadWrite{"AnotherHandle", [](Structure &, UINT16 &Handle, UINT16 &) { Handle = 0x1100; },
                 "WriteStructure of handle 0x1100 with token 0x0100, which no ReadStructure of "
                 "that handle gave"}),
    [](const ::testing::TestParamInfo<BadWrite> &Info) { return Info.param.Name; });

// The counterpart to the refusals: 0x07 to 0x87 changes one byte and no size, so handle, token,
// type and lengths all still agree with the read.
TEST_F(SmbiosEditAdapter, RewriteOfTheSameSizeGoesInUnderTheSameHandle) {
  UINT16 Token = 0;
  Structure Bytes = ReadOnboard(Token);
  Bytes[5] = 0x87;
  EXPECT_EQ(gAdapter->WriteStructure(0x2900, Bytes.data(), Token), EFI_SUCCESS);
  EXPECT_TRUE(UnexpectedLines().empty());
  EXPECT_EQ(gTable, (std::vector<Structure>{Memory, Bytes}));
  const std::vector<std::string> &Lines = ConsoleLines();
  // std::find compares whole strings, so the kind letter, the spacing and both values have to
  // match exactly.
  EXPECT_NE(std::find(Lines.begin(), Lines.end(), "R smbios       offset 5: 0x07 -> 0x87"),
            Lines.end());
}

} // namespace
