# Toolchain of the freestanding firmware images: the machine's clang compiles for the Windows
# PE/COFF targets (x86_64 for the DXE and SMM drivers, i686 for the PEI module, chosen per
# target with --target) and lld-link links. Nothing else is needed: no C runtime, no system
# headers, no SDK. firmware/CMakeLists.txt, the image project, sets it before its project() and
# holds the flags and the link rule.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

find_program(BOARD_FW_CLANG NAMES clang-14 clang REQUIRED)
find_program(BOARD_FW_CLANGXX NAMES clang++-14 clang++ REQUIRED)
find_program(BOARD_FW_LLD_LINK NAMES lld-link-14 lld-link REQUIRED)
find_program(BOARD_FW_LLVM_AR NAMES llvm-ar-14 llvm-ar REQUIRED)

set(CMAKE_C_COMPILER ${BOARD_FW_CLANG})
set(CMAKE_CXX_COMPILER ${BOARD_FW_CLANGXX})
set(CMAKE_LINKER ${BOARD_FW_LLD_LINK})
set(CMAKE_AR ${BOARD_FW_LLVM_AR})

# The compiler checks must not try to link a hosted program.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
