# Sources of the PCH access library, shared by the host build and the image build.
set(BOARD_PCH_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/pch_identify.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gpio_group_tables.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gpio_pad_access.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gpio_pad_config.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pch_sideband.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gpio_pad_lock.cpp)
