add_library(board_sim STATIC ${CMAKE_CURRENT_LIST_DIR}/virtual_board.cpp)
target_include_directories(board_sim PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(board_sim PUBLIC board_platform_host)
board_warnings(board_sim)
