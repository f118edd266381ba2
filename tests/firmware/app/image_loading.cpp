/*
 * Finds the device an image was loaded from and loads another file from that device by building a
 * full device path for it. LoadImageBesideSelf gets the device handle through LoadedImageOf,
 * measures the device's path node by node, and assembles device nodes, one file node and an end
 * node in a temporary pool buffer. InsideImage is independent of this and tests an address range
 * against a loaded image's bounds.
 */
#include "image_loading.h"

// The length is stored as two bytes, low byte first: 0x22, 0x00 gives 34. It includes the
// four-byte node header.
static UINT16 NodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return static_cast<UINT16>(Node->Length[0] | Node->Length[1] << 8);
}

// The subtype matters: a node that ends just one instance of a path has the same type but must not
// stop the walk.
static bool IsEndNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return Node->Type == END_DEVICE_PATH_TYPE && Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

static void SetNode(EFI_DEVICE_PATH_PROTOCOL *Node, UINT8 Type, UINT8 SubType, UINTN Length) {
  Node->Type = Type;
  Node->SubType = SubType;
  Node->Length[0] = static_cast<UINT8>(Length);
  Node->Length[1] = static_cast<UINT8>(Length >> 8);
}

// The record belongs to the image handle, so callers must not free it.
EFI_LOADED_IMAGE_PROTOCOL *LoadedImageOf(EFI_BOOT_SERVICES *BootServices, EFI_HANDLE Image) {
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  EFI_STATUS Status = BootServices->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid,
                                                   reinterpret_cast<VOID **>(&Loaded));
  return EFI_ERROR(Status) ? nullptr : Loaded;
}

bool InsideImage(const EFI_LOADED_IMAGE_PROTOCOL *Image, const VOID *Address, UINTN Size) {
  UINTN Base = reinterpret_cast<UINTN>(Image->ImageBase);
  UINTN Start = reinterpret_cast<UINTN>(Address);
  // Written with subtractions so that no sum can wrap. With base 0x1000, image size 0x200 and Size
  // 0x10, the last accepted start is 0x11F0.
  return Start >= Base && Size <= Image->ImageSize && Start - Base <= Image->ImageSize - Size;
}

EFI_STATUS LoadImageBesideSelf(EFI_BOOT_SERVICES *BootServices, EFI_HANDLE Self, const CHAR16 *Path,
                               EFI_HANDLE *Image) {
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = LoadedImageOf(BootServices, Self);
  if (Loaded == nullptr) {
    return EFI_NOT_FOUND;
  }
  EFI_DEVICE_PATH_PROTOCOL *DevicePath = nullptr;
  EFI_STATUS Status = BootServices->HandleProtocol(
      Loaded->DeviceHandle, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&DevicePath));
  if (EFI_ERROR(Status)) {
    return Status;
  }

  UINTN DeviceSize = 0;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = DevicePath; !IsEndNode(Node);) {
    UINT16 Length = NodeLength(Node);
    // A length below the header size is malformed, and zero would keep the loop on the same node
    // forever.
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      return EFI_INVALID_PARAMETER;
    }
    DeviceSize += Length;
    Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(
        reinterpret_cast<const UINT8 *>(Node) + Length);
  }
  UINTN PathChars = 0;
  while (Path[PathChars] != 0) {
    ++PathChars;
  }
  // For u"\\board_dxe.efi", 14 characters and the NUL take 30 bytes, and with the header the node
  // is 34 bytes long.
  UINTN FileNodeSize = sizeof(EFI_DEVICE_PATH_PROTOCOL) + (PathChars + 1) * sizeof(CHAR16);
  UINTN TotalSize = DeviceSize + FileNodeSize + sizeof(EFI_DEVICE_PATH_PROTOCOL);

  UINT8 *FullPath = nullptr;
  Status = BootServices->AllocatePool(EfiBootServicesData, TotalSize,
                                      reinterpret_cast<VOID **>(&FullPath));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // DeviceSize leaves out the device path's own end node; copied along, it would end the path
  // before the file node.
  BootServices->CopyMem(FullPath, DevicePath, DeviceSize);
  auto *FileNode = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(FullPath + DeviceSize);
  SetNode(FileNode, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, FileNodeSize);
  BootServices->CopyMem(FileNode + 1, Path, (PathChars + 1) * sizeof(CHAR16));
  SetNode(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(FullPath + DeviceSize + FileNodeSize),
          END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, sizeof(EFI_DEVICE_PATH_PROTOCOL));

  // With no source buffer given, the firmware has to fetch the image through the path.
  Status = LoadImageService(BootServices)(
      FALSE, Self, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(FullPath), nullptr, 0, Image);
  BootServices->FreePool(FullPath);
  return Status;
}
