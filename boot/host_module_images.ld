/* The host build of the DXE and the SMM driver as images of their own: each driver's code, and
   its constant and writable data, go into output sections of their own, between symbols that
   host_module_images.cpp reads. The unload model (sim/image_unload.h) searches the fakes for
   anything pointing into them after an entry has failed. Added to the default link layout. */
SECTIONS
{
  .board_dxe_text : {
    __board_dxe_text_start = .;
    *libboard_dxe_host.a:*(.text .text.*)
    __board_dxe_text_end = .;
  }
  .board_smm_text : {
    __board_smm_text_start = .;
    *libboard_smm_host.a:*(.text .text.*)
    __board_smm_text_end = .;
  }
}
INSERT AFTER .text;
SECTIONS
{
  .board_dxe_data : {
    __board_dxe_data_start = .;
    *libboard_dxe_host.a:*(.rodata .rodata.* .data.rel.ro .data.rel.ro.* .data .data.* .bss .bss.* COMMON)
    __board_dxe_data_end = .;
  }
  .board_smm_data : {
    __board_smm_data_start = .;
    *libboard_smm_host.a:*(.rodata .rodata.* .data.rel.ro .data.rel.ro.* .data .data.* .bss .bss.* COMMON)
    __board_smm_data_end = .;
  }
}
INSERT AFTER .data;
