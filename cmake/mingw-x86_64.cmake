# Cross-compiles the same sources as 64-bit Windows programs, for Wine on machines
# that run no 32-bit code. The product itself is the 32-bit build (mingw-i686.cmake).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
