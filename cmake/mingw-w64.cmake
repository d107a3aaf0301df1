# Cross-building the Windows console program with Debian's MinGW-w64 (the
# posix thread model, for std::thread): cmake -DCMAKE_TOOLCHAIN_FILE=this.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw}-windres)
# Libraries and packages only from the target's own root; programs from the
# build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The tests and the differential run the programs under wine.
find_program(STM2BMP_WINE NAMES wine wine64)
if(STM2BMP_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${STM2BMP_WINE})
endif()
# Every program linked with its runtime (libstdc++, libgcc, winpthreads, zlib),
# so that the .exe runs alone, where it is unpacked, and under wine.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
