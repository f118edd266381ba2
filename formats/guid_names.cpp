/*
 * Translates between names and values of well-known UEFI and PI GUIDs. Two constant tables feed
 * one name-to-GUID map: the first holds GUIDs as text, the second points at the definitions in
 * board_interfaces.h. WellKnownGuidNames builds that map on its first call, and WellKnownGuidName
 * derives the reverse map from it on its own first call, so one new table row serves both
 * directions. Neither map changes once it is built.
 */
#include "guid_names.h"

#include <map>

#include "board_interfaces.h"
#include "efi_text.h"

namespace {

// Text is parsed when the map is first built, not by the compiler, so a malformed literal compiles
// and only shows at run time.
struct Entry {
  const char *Name;
  const char *Text;
};

// Written from the UEFI and PI specifications' GUID definitions. Those the board modules use
// themselves are defined once, in board_interfaces.h, and named from there (kUsedByTheModules).
constexpr Entry kWellKnown[] = {
    // Firmware file system, files and sections.
    {"gEfiFirmwareFileSystem2Guid", "8C8CE578-8A3D-4F1C-9935-896185C32DD3"},
    {"gEfiFirmwareFileSystem3Guid", "5473C07A-3DCB-4DCA-BD6F-1E9689E7349A"},
    {"gEfiPeiAprioriFileNameGuid", "1B45CC0A-156A-428A-AF62-49864DA0E6E6"},
    {"gAprioriGuid", "FC510EE7-FFDC-11D4-BD41-0080C73C8881"},
    {"gEfiFirmwareContentsSignedGuid", "0F9D89E8-9259-4F76-A5AF-0C89E34023DF"},
    {"gEfiCertTypeRsa2048Sha256Guid", "A7717414-C616-4977-9420-844712A735BF"},
    // DXE architectural protocols.
    {"gEfiBdsArchProtocolGuid", "665E3FF6-46CC-11D4-9A38-0090273FC14D"},
    {"gEfiCpuArchProtocolGuid", "26BACCB1-6F42-11D4-BCE7-0080C73C8881"},
    {"gEfiMetronomeArchProtocolGuid", "26BACCB2-6F42-11D4-BCE7-0080C73C8881"},
    {"gEfiTimerArchProtocolGuid", "26BACCB3-6F42-11D4-BCE7-0080C73C8881"},
    {"gEfiMonotonicCounterArchProtocolGuid", "1DA97072-BDDC-4B30-99F1-72A0B56FFF2A"},
    {"gEfiRealTimeClockArchProtocolGuid", "27CFAC87-46CC-11D4-9A38-0090273FC14D"},
    {"gEfiResetArchProtocolGuid", "27CFAC88-46CC-11D4-9A38-0090273FC14D"},
    {"gEfiRuntimeArchProtocolGuid", "B7DFB4E1-052F-449F-87BE-9818FC91B733"},
    {"gEfiSecurityArchProtocolGuid", "A46423E3-4617-49F1-B9FF-D1BFA9115839"},
    {"gEfiSecurity2ArchProtocolGuid", "94AB2F58-1438-4EF1-9152-18941A3A0E68"},
    {"gEfiStatusCodeRuntimeProtocolGuid", "D2B2B828-0826-48A7-B3DF-983C006024F0"},
    {"gEfiVariableArchProtocolGuid", "1E5668E2-8481-11D4-BCF1-0080C73C8881"},
    {"gEfiVariableWriteArchProtocolGuid", "6441F818-6362-4E44-B570-7DBA31DD2453"},
    {"gEfiWatchdogTimerArchProtocolGuid", "665E3FF5-46CC-11D4-9A38-0090273FC14D"},
    {"gEfiCapsuleArchProtocolGuid", "5053697E-2CBC-4819-90D9-0580DEEE5754"},
    // PEI.
    {"gEfiPeiMemoryDiscoveredPpiGuid", "F894643D-C449-42D1-8EA8-85BDD8C65BDE"},
    {"gEfiPeiMasterBootModePpiGuid", "7408D748-FC8C-4EE6-9288-C4BEC092A410"},
    {"gEfiEndOfPeiSignalPpiGuid", "605EA650-C65C-42E1-BA80-91A52AB618C6"},
    {"gEfiDxeIplPpiGuid", "0AE8CE5D-E448-4437-A8D7-EBF5F194F731"},
    {"gEfiPeiDecompressPpiGuid", "1A36E4E7-FAB6-476A-8E75-695A0576FDD7"},
    {"gEfiPeiLoadFilePpiGuid", "B9E0ABFE-5979-4914-977F-6DEE78C278A6"},
    {"gEfiPeiFirmwareVolumeInfoPpiGuid", "49EDB1C1-BF21-4761-BB12-EB0031AABB39"},
    {"gEfiPeiFirmwareVolumeInfo2PpiGuid", "EA7CA24B-DED5-4DAD-A389-BF827E8F9B38"},
    {"gEfiTemporaryRamSupportPpiGuid", "DBE23AA9-A345-4B97-85B6-B226F1617389"},
    {"gEfiPeiStallPpiGuid", "1F4C6F90-B06B-48D8-A201-BAE5F1CD7D56"},
    {"gEfiPeiPcdPpiGuid", "01F34D25-4DE2-23AD-3FF3-36353FF323F1"},
    // DXE and UEFI.
    {"gEfiPcdProtocolGuid", "13A3F0F6-264A-3EF0-F2E0-DEC512342F34"},
    {"gEfiLoadedImageProtocolGuid", "5B1B31A1-9562-11D2-8E3F-00A0C969723B"},
    {"gEfiDevicePathProtocolGuid", "09576E91-6D3F-11D2-8E39-00A0C969723B"},
    {"gEfiSimpleTextInProtocolGuid", "387477C1-69C7-11D2-8E39-00A0C969723B"},
    {"gEfiSimpleTextOutProtocolGuid", "387477C2-69C7-11D2-8E39-00A0C969723B"},
    {"gEfiBlockIoProtocolGuid", "964E5B21-6459-11D2-8E39-00A0C969723B"},
    {"gEfiSimpleFileSystemProtocolGuid", "964E5B22-6459-11D2-8E39-00A0C969723B"},
    {"gEfiDiskIoProtocolGuid", "CE345171-BA0B-11D2-8E4F-00A0C969723B"},
    {"gEfiPciIoProtocolGuid", "4CF5B200-68B8-4CA5-9EEC-B23E3F50029A"},
    {"gEfiPciRootBridgeIoProtocolGuid", "2F707EBB-4A1A-11D4-9A38-0090273FC14D"},
    {"gEfiDriverBindingProtocolGuid", "18A031AB-B443-4D1A-A5C0-0C09261E9F71"},
    {"gEfiComponentName2ProtocolGuid", "6A7A5CFF-E8D9-4F70-BADA-75AB3025CE14"},
    {"gEfiGraphicsOutputProtocolGuid", "9042A9DE-23DC-4A38-96FB-7ADED080516A"},
    {"gEfiHiiDatabaseProtocolGuid", "EF9FC172-A1B2-4693-B327-6D32FC416042"},
    {"gEfiHiiStringProtocolGuid", "0FD96974-23AA-4CDC-B9CB-98D17750322A"},
    {"gEfiHiiConfigRoutingProtocolGuid", "587E72D7-CC50-4F79-8209-CA291FC1A10F"},
    {"gEfiFormBrowser2ProtocolGuid", "B9D4C360-BCFB-4F9B-9298-53C136982258"},
    {"gEfiFirmwareVolume2ProtocolGuid", "220E73B6-6BDB-4413-8405-B974B108619A"},
    {"gEfiFirmwareVolumeBlock2ProtocolGuid", "8F644FA9-E850-4DB1-9CE2-0B44698E8DA4"},
    {"gEfiSmbiosProtocolGuid", "03583FF6-CB36-4940-947E-B9B39F4AFAF7"},
    {"gEfiAcpiTableProtocolGuid", "FFE06BDD-6107-46A6-7BB2-5A9C7EC5275C"},
    {"gEfiTcg2ProtocolGuid", "607F766C-7455-42BE-930B-E4D76DB2720F"},
    {"gEfiDecompressProtocolGuid", "D8117CFE-94A6-11D4-9A3A-0090273FC14D"},
    {"gEfiGlobalVariableGuid", "8BE4DF61-93CA-11D2-AA0D-00E098032B8C"},
    {"gEfiImageSecurityDatabaseGuid", "D719B2CB-3D3A-4596-A3BC-DAD00E67656F"},
    {"gEfiHobListGuid", "7739F24C-93D7-11D4-9A3A-0090273FC14D"},
    {"gEfiDxeServicesTableGuid", "05AD34BA-6F02-4214-952E-4DA0398E2BB9"},
    {"gEfiEndOfDxeEventGroupGuid", "02CE967A-DD7E-4FFC-9EE7-810CF0470880"},
    {"gEfiEventExitBootServicesGuid", "27ABF055-B1B8-4C26-8048-748F37BAA2DF"},
    // SMM (management mode).
    {"gEfiSmmAccess2ProtocolGuid", "C2702B74-800C-4131-8746-8FB5B89CE4AC"},
    {"gEfiSmmControl2ProtocolGuid", "843DC720-AB1E-42CB-9357-8A0078F3561B"},
    {"gEfiSmmCommunicationProtocolGuid", "C68ED8E2-9DC6-4CBD-9D94-DB65ACC5C332"},
    {"gEfiSmmSwDispatch2ProtocolGuid", "18A3C6DC-5EEA-48C8-A1C1-B53389F98999"},
    {"gEfiSmmCpuProtocolGuid", "EB346B97-975F-4A9F-8B22-F8E92BB3D569"},
    {"gEfiSmmReadyToLockProtocolGuid", "47B7FA8C-F4BD-4AF6-8200-333086F0D2C8"},
    {"gEfiDxeSmmReadyToLockProtocolGuid", "60FF8964-E906-41D0-AFED-F241E974E08E"},
    {"gEfiSmmEndOfDxeProtocolGuid", "24E70042-D5C5-4260-8C39-0AD3AA32E93D"},
};

// Keeps the address of the definition instead of a second copy of the value, so the listing cannot
// drift from the GUID that the modules use.
struct DefinedEntry {
  const char *Name;
  const EFI_GUID *Value;
};

// A GUID that board_interfaces.h defines belongs in this table; one known only by its text belongs
// in kWellKnown.
constexpr DefinedEntry kUsedByTheModules[] = {
    {"gEfiPeiReadOnlyVariable2PpiGuid", &gEfiPeiReadOnlyVariable2PpiGuid},
    {"gEfiEventReadyToBootGuid", &gEfiEventReadyToBootGuid},
    {"gEfiSmmBase2ProtocolGuid", &gEfiSmmBase2ProtocolGuid},
    {"gEfiSmmSxDispatch2ProtocolGuid", &gEfiSmmSxDispatch2ProtocolGuid},
    {"gEfiSmmPowerButtonDispatch2ProtocolGuid", &gEfiSmmPowerButtonDispatch2ProtocolGuid},
};

} // namespace

// The local static is filled once, on the first call, even when several threads arrive together.
// The returned reference stays valid until static destruction, so callers may hold on to it
// without copying the map.
const GuidNames &WellKnownGuidNames() {
  static const GuidNames names = [] {
    GuidNames n;
    for (const Entry &e : kWellKnown) {
      // The result is dereferenced unchecked, so each Text must parse. Parsing also puts the first
      // three fields in stored little-endian order: text starting 8C8CE578 becomes the bytes 78 E5
      // 8C 8C.
      n[e.Name] = *Guid::Parse(e.Text);
    }
    // This loop runs after the text table, so if a name stood in both, the value from the board
    // definition would replace the parsed one.
    for (const DefinedEntry &e : kUsedByTheModules) {
      // The bytes must be in the same stored order that Guid::Parse produces, because the reverse
      // lookup compares all 16 of them.
      n[e.Name] = Guid{GuidBytesOf(*e.Value)};
    }
    return n;
  }();
  return names;
}

// Looks up the exact value: the GUID with text FC510EE7-FFDC-11D4-BD41-0080C73C8881 gives
// "gAprioriGuid". The first call builds both maps, later ones cost a single map search and a copy
// of the name.
std::string WellKnownGuidName(const Guid &g) {
  static const std::map<Guid, std::string> byGuid = [] {
    std::map<Guid, std::string> m;
    for (const auto &[name, guid] : WellKnownGuidNames()) {
      // If two names shared one GUID, the assignment would keep just the name iterated last, while
      // the forward map would still hold both. Give a GUID one name if its listing is to be
      // predictable.
      m[guid] = name;
    }
    return m;
  }();
  // The map is ordered by the stored bytes, so its order differs from that of the GUID texts; this
  // matters only if someone iterates it.
  const auto it = byGuid.find(g);
  // No table row has an empty name, so an empty result can only mean that the GUID is unknown.
  return it == byGuid.end() ? std::string() : it->second;
}
