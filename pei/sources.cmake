# Sources of the PEI board module, shared by the host build and the image build (which adds
# the PCH access library's own list).
set(BOARD_PEI_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/board_pei_entry.cpp
    ${CMAKE_CURRENT_LIST_DIR}/board_pei_hook_ppi.cpp
    ${CMAKE_CURRENT_LIST_DIR}/early_gpio_policy.cpp)
