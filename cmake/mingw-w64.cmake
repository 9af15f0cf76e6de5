# Cross build for 64-bit Windows with mingw-w64 (Debian's g++-mingw-w64-x86-64).
# The posix threads variant of the compiler is used so that std::thread and std::mutex work.
# Programs built here run under Wine, for test discovery and for ctest.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# WINEDEBUG=-all keeps Wine's own diagnostics out of the programs' output.
find_program(WINE_PROGRAM NAMES wine wine64 REQUIRED)
find_program(ENV_PROGRAM NAMES env REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ENV_PROGRAM} WINEDEBUG=-all ${WINE_PROGRAM})
