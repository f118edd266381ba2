/*
 * Checks what board_dxe leaves behind: it calls through the driver's hook table and compares the
 * logs of the two recording doubles with fixed expectations, reporting through TestReport. Hooks
 * are called only after their slots proved to lie in the driver's image. The SMBIOS log is read
 * from its first entry as one complete pass, so CheckReadyToBoot first requires it to be empty,
 * then signals the group and has CheckFixUps judge the result. The second signal must leave the
 * log as it was.
 */
#include "board_dxe_checks.h"

#include "board_interfaces.h"
#include "hw_access.h"
#include "image_loading.h"
#include "recording_doubles.h"

// ---- BOARD_HOOK_PROTOCOL --------------------------------------------------------------------

static constexpr UINTN HookPositions = 10;
// What each position holds: a yes/no answer (FALSE), a status (0), the MAC hook, or nothing.
enum HookKind : UINT8 { HookFalse, HookZero, HookMac, HookEmpty };
// Indexed by slot position. The check titles in CheckBoardHookProtocol spell out the same
// positions, so both have to change together.
static constexpr HookKind ExpectedHooks[HookPositions] = {
    HookFalse, HookZero, HookFalse, HookEmpty, HookMac,
    HookFalse, HookZero, HookEmpty, HookEmpty, HookEmpty};

static constexpr UINTN MacBufferSize = 16; // larger than the 10 and 7 bytes the hook may write
// The fills differ from each other and from 0 and 1, so a stray write of 0 or 1 to either buffer
// shows up as a change.
static constexpr UINT8 FirstFill = 0xA5;
static constexpr UINT8 SecondFill = 0x5A;

static void CheckMacHook(BOARD_HOOK_GET_LAN_MAC_ADDRESSES GetMacs, TestReport &Report) {
  UINT8 First[MacBufferSize];
  UINT8 Second[MacBufferSize];
  for (UINTN Index = 0; Index < MacBufferSize; ++Index) {
    First[Index] = FirstFill;
    Second[Index] = SecondFill;
  }
  // The log accumulates over the whole run; only calls beyond this count belong to the hook.
  UINTN LocatorCallsBefore = gBoardInfoLog.LocatorCalls;
  EFI_STATUS Status = GetMacs(First, Second);
  Report.CheckStatus(Status, EFI_SUCCESS, "MAC hook returns EFI_SUCCESS");

  // Both locators are 0 (no controller): only byte 0 of the second buffer changes, to 1.
  UINTN Changed = 0;
  // Byte 0 of the second buffer is left out of the count because it is expected to change; it is
  // judged on its own below.
  for (UINTN Index = 0; Index < MacBufferSize; ++Index) {
    Changed += First[Index] != FirstFill;
    Changed += Index != 0 && Second[Index] != SecondFill;
  }
  Report.Check(
      Second[0] == 1 && Changed == 0, "MAC hook: only second buffer byte 0 set, to 1",
      ReportLine().Text("byte 0 ").Hex(Second[0]).Text(", other bytes changed ").Dec(Changed));

  UINTN Calls = gBoardInfoLog.LocatorCalls - LocatorCallsBefore;
  // Gives the id of the hook's call number Call, counted from 0. A call that was not made, or
  // whose log index reaches RecordedCallsMax, yields 0, which matches neither expected id.
  auto Id = [&](UINTN Call) {
    UINTN Index = LocatorCallsBefore + Call;
    return Call < Calls && Index < RecordedCallsMax ? gBoardInfoLog.LocatorIds[Index] : 0;
  };
  Report.Check(Calls == 2 && Id(0) == 1 && Id(1) == 33,
               "MAC hook asks locators of devices 1 then 33",
               ReportLine().Dec(Calls).Text(" calls, ids ").Dec(Id(0)).Text(", ").Dec(Id(1)));
}

void CheckBoardHookProtocol(EFI_BOOT_SERVICES *BootServices,
                            const EFI_LOADED_IMAGE_PROTOCOL *Driver, TestReport &Report) {
  BOARD_HOOK_PROTOCOL *Hook = nullptr;
  EFI_STATUS Status = BootServices->LocateProtocol(&gBoardHookProtocolGuid, nullptr,
                                                   reinterpret_cast<VOID **>(&Hook));
  if (!Report.CheckStatus(Status, EFI_SUCCESS, "BOARD_HOOK_PROTOCOL found")) {
    return;
  }
  Report.Check(InsideImage(Driver, Hook, sizeof(*Hook)), "hook protocol instance in board_dxe",
               ReportLine().Text("at ").Hex(reinterpret_cast<UINTN>(Hook)));

  // The table is read as ten pointers; relocated pointers must land in the driver's image.
  VOID *const *Slots = reinterpret_cast<VOID *const *>(Hook);
  UINTN WrongSlots = 0;
  // Stays at 10, one past the last position, when no slot is wrong.
  UINTN FirstWrong = HookPositions;
  for (UINTN Position = 0; Position < HookPositions; ++Position) {
    bool Empty = Slots[Position] == nullptr;
    bool Right = ExpectedHooks[Position] == HookEmpty
                     ? Empty
                     : !Empty && InsideImage(Driver, Slots[Position], 1);
    // The count rises only for a wrong slot, because && stops early for a right one, and the old
    // value is 0 just for the first of them. With slots 2 and 6 wrong, WrongSlots ends at 2 and
    // FirstWrong at 2.
    if (!Right && WrongSlots++ == 0) {
      FirstWrong = Position;
    }
  }
  Report.Check(WrongSlots == 0, "hook positions 3, 7-9 empty, others in board_dxe",
               ReportLine().Dec(WrongSlots).Text(" wrong, first position ").Dec(FirstWrong));
  // The code below jumps through these slots, so a null or foreign pointer has to end the check
  // here.
  if (WrongSlots != 0) {
    return;
  }

  UINTN WrongAnswers = 0;
  // Empty slots and the MAC hook are passed over; the latter takes two buffers and has its own
  // check.
  for (UINTN Position = 0; Position < HookPositions; ++Position) {
    if (ExpectedHooks[Position] == HookFalse) {
      WrongAnswers += reinterpret_cast<BOARD_HOOK_QUERY>(Slots[Position])() != FALSE;
    } else if (ExpectedHooks[Position] == HookZero) {
      WrongAnswers += reinterpret_cast<BOARD_HOOK_STATUS>(Slots[Position])() != 0;
    }
  }
  Report.Check(WrongAnswers == 0, "hooks 0, 2, 5 answer FALSE; hooks 1, 6 answer 0",
               ReportLine().Dec(WrongAnswers).Text(" wrong answers"));
  CheckMacHook(Hook->Entry4, Report);
}

// ---- Board strings --------------------------------------------------------------------------

struct ExpectedString {
  UINTN Field;
  UINT64 Size;
  const CHAR16 *Text;
  const char *Check;
};
// In the order of the hand-over, since entry n is compared with logged call n. Sizes are bytes
// including the NUL: 8 characters give (8 + 1) * 2 = 18, and 4 give 10.
static constexpr ExpectedString StandardBoardStrings[] = {
    {5, 18, u"ZORVAK-Q", "model \"ZORVAK-Q\" to field 5, size 18"},
    {10, 10, u"1.00", "revision \"1.00\" to field 10, size 10"},
};
static constexpr UINTN StandardBoardStringCount =
    sizeof(StandardBoardStrings) / sizeof(StandardBoardStrings[0]);

// The loop stops at the first difference or at the end of A, so the final comparison is true only
// if both strings ended together: "1.0" against "1.00" compares NUL with '0' and fails.
static bool SameString(const CHAR16 *A, const CHAR16 *B) {
  while (*A != 0 && *A == *B) {
    ++A;
    ++B;
  }
  return *A == *B;
}

void CheckBoardStrings(TestReport &Report) {
  Report.CheckValue(gBoardInfoLog.StringCalls, StandardBoardStringCount,
                    "two board strings handed over");
  for (UINTN Index = 0; Index < StandardBoardStringCount; ++Index) {
    const ExpectedString &Want = StandardBoardStrings[Index];
    // A call that was not made gets a failed line of its own instead of a comparison with an
    // unused log entry.
    if (Index >= gBoardInfoLog.StringCalls) {
      Report.Check(false, Want.Check, ReportLine().Text("not handed over"));
      continue;
    }
    const BoardStringCall &Seen = gBoardInfoLog.Strings[Index];
    // The size counts the terminating NUL: characters + 1, in UTF-16 units.
    bool SizeMatchesText = Seen.Size == (Seen.Chars + 1) * sizeof(CHAR16);
    Report.Check(Seen.Field == Want.Field && Seen.Size == Want.Size &&
                     SameString(Seen.Text, Want.Text) && SizeMatchesText,
                 Want.Check,
                 ReportLine()
                     .Text("field ")
                     .Dec(Seen.Field)
                     .Text(" size ")
                     .Dec(Seen.Size)
                     .Text(" \"")
                     .Wide(Seen.Text, 20)
                     .Text("\""));
  }
}

// ---- Ready to boot --------------------------------------------------------------------------

static UINTN gReadyToBootSignals = 0;

// Shows that the group really was signalled, so that a missing fix-up can be told from a signal
// that did not arrive.
static VOID EFIAPI CountReadyToBoot(EFI_EVENT, VOID *) {
  ++gReadyToBootSignals;
}

// The byte the fix-up stores as the onboard device's bus number, read the same way: legacy
// configuration mechanism, bus 0 device 28 function 5, offset 0x1A.
static UINT8 ReadRootPortSubordinateBus() {
  // 0x80000000 enables the access, 28 << 11 is 0xE000, 5 << 8 is 0x500, and 0x18 is the aligned
  // register. Port 0xCFE is the data port 0xCFC plus 2, which selects byte 0x1A.
  IoWrite32(0xCF8, 0x8000E518);
  return IoRead8(0xCFE);
}

static bool IsRead(const SmbiosCall &Call, UINT8 Type, UINT8 Instance) {
  return Call.Kind == SmbiosRead && Call.Type == Type && Call.Instance == Instance;
}
static bool IsDelete(const SmbiosCall &Call, UINT16 Handle) {
  return Call.Kind == SmbiosDelete && Call.Handle == Handle;
}

// Expects exactly five log entries in this order: read 17/2, two deletes, read 41/3, write. Each
// condition tests Calls first, so a short log fails the check without its unused entries being
// examined.
static void CheckFixUpPass(UINT8 Bus, TestReport &Report) {
  const SmbiosCall *Call = gSmbiosEditLog.Call;
  UINTN Calls = gSmbiosEditLog.Calls;

  // Memory device 17/2: its handle h and h + 2 deleted.
  Report.Check(
      Calls >= 3 && IsRead(Call[0], 17, 2) && IsDelete(Call[1], MemoryDeviceHandle) &&
          IsDelete(Call[2], static_cast<UINT16>(MemoryDeviceHandle + 2)),
      "memory device 17/2: handles 0xFFFD, 0xFFFF deleted",
      ReportLine().Dec(Calls).Text(" calls, call 2 handle ").Hex(Calls >= 3 ? Call[2].Handle : 0));

  // Onboard device 41/3: rewritten in place with the copy and token the read handed out.
  bool Rewritten = Calls >= 5 && IsRead(Call[3], 41, 3) && Call[4].Kind == SmbiosWrite &&
                   Call[4].Handle == OnboardDeviceHandle && Call[4].Token == OnboardDeviceToken &&
                   Call[4].Copy == Call[3].Copy;
  Report.Check(Rewritten, "onboard device 41/3 written back with its handle and token");
  // Without a proper write in entry 4 there are no bytes worth comparing; the failure is already
  // reported.
  if (Rewritten) {
    // Built from the whole original structure with three bytes patched, so a change to any other
    // byte counts as a difference too.
    UINT8 Want[OnboardDeviceBytes];
    for (UINTN Index = 0; Index < OnboardDeviceBytes; ++Index) {
      Want[Index] = OnboardDeviceStructure[Index];
    }
    // Only the top bit is set and the low seven must survive: 0x05 would become 0x85.
    Want[5] |= 0x80; // device enabled
    Want[9] = Bus;
    Want[10] = 0; // device 0, function 0
    UINTN Differences = 0;
    for (UINTN Index = 0; Index < OnboardDeviceBytes; ++Index) {
      Differences += Call[4].Bytes[Index] != Want[Index];
    }
    Report.Check(Differences == 0, "onboard device: enabled, bus from 0xCFE, dev/fn 0",
                 ReportLine()
                     .Text("type ")
                     .Hex(Call[4].Bytes[5])
                     .Text(" bus ")
                     .Hex(Call[4].Bytes[9])
                     .Text(" devfn ")
                     .Hex(Call[4].Bytes[10])
                     .Text(" diffs ")
                     .Dec(Differences));
  }
  // Board type 0: no port connector (type 8) lookups, nothing else.
  Report.CheckValue(Calls, 5, "no other SMBIOS calls (no type 8 on board type 0)");
}

void CheckFixUps(TestReport &Report) {
  // Read from the live bridge because firmware assigns bus numbers. The comparison relies on the
  // number being the same now as when the fix-ups ran.
  UINT8 Bus = ReadRootPortSubordinateBus();
  Report.Info(ReportLine().Text("byte at 0xCFE for 0x8000E518: ").Hex(Bus));
  CheckFixUpPass(Bus, Report);
}

// Works once per run: the signal counter is not reset, and the expected values 1 and 2 count from
// program start.
void CheckReadyToBoot(EFI_BOOT_SERVICES *BootServices, TestReport &Report) {
  Report.CheckValue(gSmbiosEditLog.Calls, 0, "no SMBIOS edits before ready to boot");

  EFI_EVENT Event = nullptr;
  // Signalling one member of an event group signals all of them, so this private event also sets
  // off the other handlers in the ready-to-boot group.
  EFI_STATUS Status = BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountReadyToBoot,
                                                  nullptr, &gEfiEventReadyToBootGuid, &Event);
  if (!Report.CheckStatus(Status, EFI_SUCCESS, "create an event in the ready-to-boot group")) {
    return;
  }
  // Notifications at TPL_CALLBACK run before SignalEvent returns to an application.
  BootServices->SignalEvent(Event);
  Report.CheckValue(gReadyToBootSignals, 1, "first ready-to-boot signal delivered");
  CheckFixUps(Report);

  // Compared with the count actually seen rather than with 5, so a faulty first pass does not also
  // fail the check of the second signal.
  UINTN CallsAfterFirst = gSmbiosEditLog.Calls;
  BootServices->SignalEvent(Event);
  Report.CheckValue(gReadyToBootSignals, 2, "second ready-to-boot signal delivered");
  Report.CheckValue(gSmbiosEditLog.Calls, CallsAfterFirst, "second signal runs no fix-ups");
  // The callback lives in this application's image, which is unloaded on exit; an event left open
  // would later be notified through a stale pointer.
  BootServices->CloseEvent(Event);

  // Comes last so that it covers both signals as well as everything the double logged before them.
  Report.CheckValue(gSmbiosEditLog.OtherSlotCalls, 0, "no other SMBIOS_EDIT slot called");
}
