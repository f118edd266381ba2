# Where the virtual board and the fakes report a misuse they survive; test binaries route it to
# GoogleTest (tests/gtest_failure_sink.cpp), tools keep the default (stderr).
add_library(board_failure_sink STATIC ${CMAKE_CURRENT_LIST_DIR}/failure_sink.cpp)
target_include_directories(board_failure_sink PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(board_failure_sink PUBLIC board_host_support)
board_warnings(board_failure_sink)

# The virtual board: one file per device behind the address decoder of virtual_board.cpp.
add_library(board_sim STATIC
            ${CMAKE_CURRENT_LIST_DIR}/virtual_board.cpp
            ${CMAKE_CURRENT_LIST_DIR}/virtual_board_pci.cpp
            ${CMAKE_CURRENT_LIST_DIR}/virtual_board_p2sb.cpp
            ${CMAKE_CURRENT_LIST_DIR}/virtual_board_gpio.cpp
            ${CMAKE_CURRENT_LIST_DIR}/virtual_board_io.cpp
            ${CMAKE_CURRENT_LIST_DIR}/q35_machine.cpp)
target_include_directories(board_sim PUBLIC ${CMAKE_CURRENT_LIST_DIR})
# An access no silicon would take is reported to the failure sink.
target_link_libraries(board_sim PUBLIC board_platform_host board_failure_sink)
board_warnings(board_sim)
# Time-out tests poll the mailbox status 2 x 0x0FFFFFFF times through this library: keep it
# optimised also in unoptimised configurations.
if(NOT CMAKE_BUILD_TYPE MATCHES "Rel")
  target_compile_options(board_sim PRIVATE -O2)
endif()
