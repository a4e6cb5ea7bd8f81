# What both Windows toolchains share: Debian's mingw-w64 compilers for the processor
# that the including file sets. The -posix variants: the win32 ones have no
# std::mutex.
set(CMAKE_SYSTEM_NAME Windows)
set(ZELVO_MINGW_TRIPLE ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32)

set(CMAKE_C_COMPILER ${ZELVO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZELVO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ZELVO_MINGW_TRIPLE}-windres)
set(CMAKE_DLLTOOL ${ZELVO_MINGW_TRIPLE}-dlltool)

# Headers and libraries come from the mingw tree and from folders the build adds to
# CMAKE_FIND_ROOT_PATH (the cross-built OpenSSL and GoogleTest), never from the
# Linux system's own.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${ZELVO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One file to copy: no libstdc++, libgcc or winpthread DLL beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# ctest runs the Windows programs through Wine, in the prefix that
# scripts/test-windows prepares.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tests/windows/wine-run)
