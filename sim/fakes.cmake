# Fake firmware: UEFI/PI service tables over host functions, with doubles of the board's
# provider protocols. Independent of the virtual board.
add_library(board_fakes STATIC
  ${CMAKE_CURRENT_LIST_DIR}/guest_arena.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fake_call_tracker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fake_pool_ledger.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fake_service_traps.cpp
  ${CMAKE_CURRENT_LIST_DIR}/variable_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fake_dxe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fake_board_info.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fake_smbios_edit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fake_pei.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fake_smm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/image_unload.cpp
)
target_include_directories(board_fakes PUBLIC ${CMAKE_CURRENT_LIST_DIR}
                                              ${CMAKE_CURRENT_LIST_DIR}/../include)
target_link_libraries(board_fakes PUBLIC board_failure_sink)
board_warnings(board_fakes)
