# The virtual board: one file per device behind the address decoder of virtual_board.cpp.
add_library(board_sim STATIC
            ${CMAKE_CURRENT_LIST_DIR}/virtual_board.cpp
            ${CMAKE_CURRENT_LIST_DIR}/virtual_board_pci.cpp
            ${CMAKE_CURRENT_LIST_DIR}/virtual_board_p2sb.cpp
            ${CMAKE_CURRENT_LIST_DIR}/virtual_board_gpio.cpp
            ${CMAKE_CURRENT_LIST_DIR}/virtual_board_io.cpp)
target_include_directories(board_sim PUBLIC ${CMAKE_CURRENT_LIST_DIR})
# GoogleTest: an access no silicon would take is reported as a test failure.
target_link_libraries(board_sim PUBLIC board_platform_host GTest::gtest)
board_warnings(board_sim)
# Time-out tests poll the mailbox status 2 x 0x0FFFFFFF times through this library: keep it
# optimised also in unoptimised configurations.
if(NOT CMAKE_BUILD_TYPE MATCHES "Rel")
  target_compile_options(board_sim PRIVATE -O2)
endif()
