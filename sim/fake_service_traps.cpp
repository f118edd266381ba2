/*
 * Turns a table and slot number into a service name, so that a test failure says which firmware
 * service the module called. The traps in the header carry their table and slot as template
 * arguments; when one runs, it calls ReportUnexpectedService, which gets the name through
 * ServiceSlotName and Pick. The arrays are the only link between a slot number and a name, so
 * their order has to match the pointer slots of the tables the traps are written into. Nothing
 * here changes state apart from the failure that is reported.
 */
#include "fake_service_traps.h"

#include "failure_sink.h"

namespace {

// Slot names in table order, after the table header.
const char *const kBootServiceNames[] = {"RaiseTPL",
                                         "RestoreTPL",
                                         "AllocatePages",
                                         "FreePages",
                                         "GetMemoryMap",
                                         "AllocatePool",
                                         "FreePool",
                                         "CreateEvent",
                                         "SetTimer",
                                         "WaitForEvent",
                                         "SignalEvent",
                                         "CloseEvent",
                                         "CheckEvent",
                                         "InstallProtocolInterface",
                                         "ReinstallProtocolInterface",
                                         "UninstallProtocolInterface",
                                         "HandleProtocol",
                                         "Reserved",
                                         "RegisterProtocolNotify",
                                         "LocateHandle",
                                         "LocateDevicePath",
                                         "InstallConfigurationTable",
                                         "LoadImage",
                                         "StartImage",
                                         "Exit",
                                         "UnloadImage",
                                         "ExitBootServices",
                                         "GetNextMonotonicCount",
                                         "Stall",
                                         "SetWatchdogTimer",
                                         "ConnectController",
                                         "DisconnectController",
                                         "OpenProtocol",
                                         "CloseProtocol",
                                         "OpenProtocolInformation",
                                         "ProtocolsPerHandle",
                                         "LocateHandleBuffer",
                                         "LocateProtocol",
                                         "InstallMultipleProtocolInterfaces",
                                         "UninstallMultipleProtocolInterfaces",
                                         "CalculateCrc32",
                                         "CopyMem",
                                         "SetMem",
                                         "CreateEventEx"};

// Indexed by pointer slot from GetTime at 0 to QueryVariableInfo at 13. A name left out shifts all
// the later ones: without SetVariable, a call through slot 8 would be reported as
// GetNextHighMonotonicCount.
const char *const kRuntimeServiceNames[] = {"GetTime",
                                            "SetTime",
                                            "GetWakeupTime",
                                            "SetWakeupTime",
                                            "SetVirtualAddressMap",
                                            "ConvertPointer",
                                            "GetVariable",
                                            "GetNextVariableName",
                                            "SetVariable",
                                            "GetNextHighMonotonicCount",
                                            "ResetSystem",
                                            "UpdateCapsule",
                                            "QueryCapsuleCapabilities",
                                            "QueryVariableInfo"};

// Slots run from InstallPpi at 0 to FreePages at 27. In the PI table CpuIo and PciCfg are pointers
// to PPIs and not functions, but each still fills one pointer slot, so they must stay in the list
// for the names after them to line up. For example, FfsFindFileByName is slot 20 only because
// these two take 18 and 19.
const char *const kPeiServiceNames[] = {"InstallPpi",
                                        "ReInstallPpi",
                                        "LocatePpi",
                                        "NotifyPpi",
                                        "GetBootMode",
                                        "SetBootMode",
                                        "GetHobList",
                                        "CreateHob",
                                        "FfsFindNextVolume",
                                        "FfsFindNextFile",
                                        "FfsFindSectionData",
                                        "InstallPeiMemory",
                                        "AllocatePages",
                                        "AllocatePool",
                                        "CopyMem",
                                        "SetMem",
                                        "ReportStatusCode",
                                        "ResetSystem",
                                        "CpuIo",
                                        "PciCfg",
                                        "FfsFindFileByName",
                                        "FfsGetFileInfo",
                                        "FfsGetVolumeInfo",
                                        "RegisterForShadow",
                                        "FindSectionData3",
                                        "FfsGetFileInfo2",
                                        "ResetSystem2",
                                        "FreePages"};

// The SMM system table mixes data fields with services, and the data fields are listed too because
// slots are counted by pointer width. SmmFirmwareRevision is a 32-bit field, yet it takes a whole
// slot, since alignment pads it to the next pointer in a 64-bit build. SmmIo is embedded by value
// and contributes four function pointers. SmmAllocatePool is therefore slot 7: two firmware
// fields, one service and the four SmmIo entries come before it.
const char *const kSmstNames[] = {"SmmFirmwareVendor",
                                  "SmmFirmwareRevision",
                                  "SmmInstallConfigurationTable",
                                  "SmmIo.Mem.Read",
                                  "SmmIo.Mem.Write",
                                  "SmmIo.Io.Read",
                                  "SmmIo.Io.Write",
                                  "SmmAllocatePool",
                                  "SmmFreePool",
                                  "SmmAllocatePages",
                                  "SmmFreePages",
                                  "SmmStartupThisAp",
                                  "CurrentlyExecutingCpu",
                                  "NumberOfCpus",
                                  "CpuSaveStateSize",
                                  "CpuSaveState",
                                  "NumberOfTableEntries",
                                  "SmmConfigurationTable",
                                  "SmmInstallProtocolInterface",
                                  "SmmUninstallProtocolInterface",
                                  "SmmHandleProtocol",
                                  "SmmRegisterProtocolNotify",
                                  "SmmLocateHandle",
                                  "SmmLocateProtocol",
                                  "SmiManage",
                                  "SmiHandlerRegister",
                                  "SmiHandlerUnRegister"};

// The numbered entries are placeholders that hold the position of slots without a name of their
// own, and each number equals the entry's index. The two named entries sit at 2 and 19. When a
// placeholder gets a real name, replace it in place; adding or removing an entry would make the
// later numbers wrong.
const char *const kBoardInfoNames[] = {"BOARD_INFO_PROTOCOL slot 0",
                                       "BOARD_INFO_PROTOCOL slot 1",
                                       "GetDeviceLocator",
                                       "BOARD_INFO_PROTOCOL slot 3",
                                       "BOARD_INFO_PROTOCOL slot 4",
                                       "BOARD_INFO_PROTOCOL slot 5",
                                       "BOARD_INFO_PROTOCOL slot 6",
                                       "BOARD_INFO_PROTOCOL slot 7",
                                       "BOARD_INFO_PROTOCOL slot 8",
                                       "BOARD_INFO_PROTOCOL slot 9",
                                       "BOARD_INFO_PROTOCOL slot 10",
                                       "BOARD_INFO_PROTOCOL slot 11",
                                       "BOARD_INFO_PROTOCOL slot 12",
                                       "BOARD_INFO_PROTOCOL slot 13",
                                       "BOARD_INFO_PROTOCOL slot 14",
                                       "BOARD_INFO_PROTOCOL slot 15",
                                       "BOARD_INFO_PROTOCOL slot 16",
                                       "BOARD_INFO_PROTOCOL slot 17",
                                       "BOARD_INFO_PROTOCOL slot 18",
                                       "SetBoardString"};

// Same scheme as the board table: the index is the slot number, here 0 to 9, with DeleteStructure
// at 6, ReadStructure at 8 and WriteStructure at 9.
const char *const kSmbiosEditNames[] = {"SMBIOS_EDIT_PROTOCOL slot 0",
                                        "SMBIOS_EDIT_PROTOCOL slot 1",
                                        "SMBIOS_EDIT_PROTOCOL slot 2",
                                        "SMBIOS_EDIT_PROTOCOL slot 3",
                                        "SMBIOS_EDIT_PROTOCOL slot 4",
                                        "SMBIOS_EDIT_PROTOCOL slot 5",
                                        "DeleteStructure",
                                        "SMBIOS_EDIT_PROTOCOL slot 7",
                                        "ReadStructure",
                                        "WriteStructure"};

// N is deduced from the array, so the bound follows the list when names are added and no separate
// count has to be kept. A slot at or past the end yields a fixed text instead of reading outside
// the array: for the ten SMBIOS names, slot 9 gives WriteStructure and slot 10 gives "(beyond the
// table)". That text in a failure means more traps were laid down than the list has names.
template <std::size_t N> const char *Pick(const char *const (&names)[N], std::size_t slot) {
  return slot < N ? names[slot] : "(beyond the table)";
}

} // namespace

// Returns string literals, so the result stays valid for the whole run and must not be freed. The
// switch has no default on purpose of coverage: a compiler that warns about unhandled enumerators
// can then point out a ServiceTable value added without a case here. The "?" after it is reached
// only by a value that has no case.
const char *ServiceSlotName(ServiceTable table, std::size_t slot) {
  switch (table) {
  case ServiceTable::kBootServices:
    return Pick(kBootServiceNames, slot);
  case ServiceTable::kRuntimeServices:
    return Pick(kRuntimeServiceNames, slot);
  case ServiceTable::kPeiServices:
    return Pick(kPeiServiceNames, slot);
  case ServiceTable::kSmmSystemTable:
    return Pick(kSmstNames, slot);
  case ServiceTable::kBoardInfoProtocol:
    return Pick(kBoardInfoNames, slot);
  case ServiceTable::kSmbiosEditProtocol:
    return Pick(kSmbiosEditNames, slot);
  }
  return "?";
}

// Called from UnexpectedServiceTrap in the middle of a module's service call. It only records the
// failure; the trap then returns EFI_UNSUPPORTED, so the module may carry on and its later
// behaviour can cause follow-up failures. The first one reported is the one to look at.
void ReportUnexpectedService(ServiceTable table, std::size_t slot) {
  FakeFailure() << "module called a firmware service that the fakes do not provide: "
                << ServiceSlotName(table, slot);
}
