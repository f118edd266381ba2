// Every image carries a base relocation directory, even a module whose code reaches all its
// data relative to the instruction pointer and so has no absolute address of its own. A TE
// header has no "relocations stripped" flag: a PEI loader, and the firmware-volume tools that
// rebase execute-in-place images, take a TE image without a relocation directory for one
// that can only run at its linked address. The PE drivers get the same guarantee, so that
// every loader and tool sees all three images alike.
//
// board_smm is the image that needs this file: board_dxe and board_pei hold addresses of
// their own (interface tables, descriptors) and so have relocations without it. The image
// checks fail for any image that ends up without a fixup.
//
// This one self-referencing pointer is the fixup; "used" keeps it through the linker's
// removal of unreferenced data.
extern "C" __attribute__((used)) const void *const BoardImageRelocationAnchor =
    &BoardImageRelocationAnchor;
