# Link launcher of the symbol files (board_symbol_file in CMakeLists.txt):
#
#   cmake -DSHIPPED=<shipped PE image> -P link_symbol_file.cmake -- <lld-link command...>
#
# Runs the link, then compares the first section's address (image base + relative address)
# with the shipped image's. When the symbol file's larger section table has pushed its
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
if(NOT command OR NOT out OR NOT SHIPPED)
  message(FATAL_ERROR "usage: cmake -DSHIPPED=<image> -P link_symbol_file.cmake -- <link command>")
endif()

# Little-endian unsigned number of `size` bytes at `offset` of a hex dump.
function(read_le hex offset size result)
  math(EXPR start "(${offset}) * 2")
  math(EXPR length "${size} * 2")
  string(SUBSTRING "${hex}" ${start} ${length} bytes)
  set(value "")
  math(EXPR top "${size} - 1")
  foreach(i RANGE ${top} 0 -1)
    math(EXPR at "${i} * 2")
    string(SUBSTRING "${bytes}" ${at} 2 byte)
    string(APPEND value "${byte}")
  endforeach()
  math(EXPR value "0x${value}" OUTPUT_FORMAT DECIMAL)
  set(${result} ${value} PARENT_SCOPE)
endfunction()

# Image base and address of the first section of a PE32/PE32+ file.
function(read_layout file base_var first_var)
  file(READ "${file}" hex LIMIT 4096 HEX)
  read_le("${hex}" 60 4 pe)
  math(EXPR magic_at "${pe} + 24")
  read_le("${hex}" ${magic_at} 2 magic)
  read_le("${hex}" "${pe} + 20" 2 optional_size)
  if(magic EQUAL 523) # PE32+
    read_le("${hex}" "${pe} + 48" 8 base)
  else()
    read_le("${hex}" "${pe} + 52" 4 base)
  endif()
  read_le("${hex}" "${pe} + 24 + ${optional_size} + 12" 4 first_rva)
  math(EXPR first "${base} + ${first_rva}")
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
