# Sources of the SMM board module, shared by the host build and the image build.
set(BOARD_SMM_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/board_smm_entry.cpp
    ${CMAKE_CURRENT_LIST_DIR}/smi_callback_registration.cpp)
