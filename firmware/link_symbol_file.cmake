# Link launcher of the symbol files (board_symbol_file in CMakeLists.txt):
#
#   cmake -DSHIPPED=<shipped PE image> -DREADOBJ=<llvm-readobj> -P link_symbol_file.cmake --
#         <lld-link command...>
#
# Runs the link, then compares the first section's address (image base + relative address,
# as llvm-readobj reads them from the PE headers) with the shipped image's. When the symbol file's larger section table has pushed its
# sections up (images whose sections follow the headers at a small alignment), it links again
# with the image base lowered by that distance, so that every section, and every address in
# the code, the data and the DWARF information, is the shipped image's. Fails when the two still
# differ.
cmake_minimum_required(VERSION 3.25)

set(command)
set(after_separator OFF)
set(out "")
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE 1 ${last})
  set(arg "${CMAKE_ARGV${i}}")
  if(after_separator)
    list(APPEND command "${arg}")
    if(arg MATCHES "^/out:(.*)$")
      set(out "${CMAKE_MATCH_1}")
    endif()
  elseif(arg STREQUAL "--")
    set(after_separator ON)
  endif()
endforeach()
if(NOT command OR NOT out OR NOT SHIPPED OR NOT READOBJ)
  message(FATAL_ERROR
    "usage: cmake -DSHIPPED=<image> -DREADOBJ=<llvm-readobj> -P link_symbol_file.cmake -- <link command>")
endif()

# Image base and address of the first section of a PE32/PE32+ file.
function(read_layout file base_var first_var)
  execute_process(COMMAND "${READOBJ}" --file-headers --sections "${file}"
                  OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${READOBJ} cannot read ${file}: ${rc}")
  endif()
  if(NOT text MATCHES "\n  ImageBase: (0x[0-9A-Fa-f]+)\n")
    message(FATAL_ERROR "${file}: no image base in the PE headers")
  endif()
  set(base "${CMAKE_MATCH_1}")
  if(NOT text MATCHES "\n  Section {[^}]*\n    VirtualAddress: (0x[0-9A-Fa-f]+)\n")
    message(FATAL_ERROR "${file}: no section")
  endif()
  math(EXPR first "${base} + ${CMAKE_MATCH_1}")
  math(EXPR base "${base}")
  set(${base_var} ${base} PARENT_SCOPE)
  set(${first_var} ${first} PARENT_SCOPE)
endfunction()

function(link)
  execute_process(COMMAND ${command} ${ARGN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "symbol file link failed: ${rc}")
  endif()
endfunction()

link()
read_layout("${SHIPPED}" shipped_base shipped_first)
read_layout("${out}" symbols_base symbols_first)
if(NOT symbols_first EQUAL shipped_first)
  math(EXPR base "${symbols_base} - (${symbols_first} - ${shipped_first})" OUTPUT_FORMAT HEXADECIMAL)
  link(/base:${base})
  read_layout("${out}" symbols_base symbols_first)
  if(NOT symbols_first EQUAL shipped_first)
    math(EXPR a "${shipped_first}" OUTPUT_FORMAT HEXADECIMAL)
    math(EXPR b "${symbols_first}" OUTPUT_FORMAT HEXADECIMAL)
    message(FATAL_ERROR "${out}: first section at ${b}, shipped image ${SHIPPED} at ${a}")
  endif()
endif()
