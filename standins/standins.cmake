# The stand-in modules of scripts/run-in-firmware.sh, built by the image build with the
# images' toolchain and flags: what the stock firmware lacks for the three modules to run and
# be seen (see standins/README.md). They are not part of the product and never go into
# build/images: <image-build>/standins/<module>.efi and <module>.ffs.
set(standin_dir ${CMAKE_CURRENT_LIST_DIR})
set(standin_out ${CMAKE_BINARY_DIR}/standins)

function(standin_module name)
  cmake_parse_arguments(M "" "ARCH;ENTRY" "SOURCES" ${ARGN})
  board_firmware_image(${name} ARCH ${M_ARCH} ENTRY ${M_ENTRY} OUTPUT_DIR ${standin_out}
                       SOURCES ${M_SOURCES} ${standin_dir}/console.cpp)
  target_include_directories(${name} PRIVATE ${standin_dir}
                             ${BOARD_SOURCE_ROOT}/tests/firmware/dispatch)
  set(ffs ${standin_out}/${name}.ffs)
  add_custom_command(
    OUTPUT ${ffs}
    COMMAND ${BOARD_FWIMAGE} make-ffs --description ${standin_dir}/standin_modules.txt
            --module ${name} --image ${standin_out}/${name}.efi --out ${ffs}
    DEPENDS ${name} ${standin_dir}/standin_modules.txt ${BOARD_FWIMAGE}
    COMMENT "FFS file of the stand-in ${name}"
    VERBATIM)
  add_custom_target(${name}_ffs ALL DEPENDS ${ffs})
endfunction()

standin_module(standin_pei ARCH ia32 ENTRY StandinPeiEntry SOURCES ${standin_dir}/pei_standin.cpp)
standin_module(standin_smm_dispatchers ARCH x64 ENTRY StandinSmmDispatchersEntry
               SOURCES ${standin_dir}/smm_dispatchers.cpp)
standin_module(standin_dxe ARCH x64 ENTRY StandinDxeEntry SOURCES ${standin_dir}/dxe_standin.cpp)
