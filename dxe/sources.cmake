# Sources of the DXE board driver, shared by the host build and the image build.
set(BOARD_DXE_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/board_dxe_entry.cpp
    ${CMAKE_CURRENT_LIST_DIR}/board_identify.cpp
    ${CMAKE_CURRENT_LIST_DIR}/std_defaults_patch.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ready_to_boot.cpp
    ${CMAKE_CURRENT_LIST_DIR}/board_hook_protocol.cpp
    ${CMAKE_CURRENT_LIST_DIR}/lan_mac_address.cpp)
