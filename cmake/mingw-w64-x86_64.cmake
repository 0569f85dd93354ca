# Cross build for 64-bit Windows with Debian's mingw-w64, in its POSIX threads variant: the
# standard library's threads, mutexes and condition variables need it (winpthreads).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QVX_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QVX_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QVX_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${QVX_MINGW_PREFIX}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${QVX_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# What the build runs (qvx-modeldb.exe) and the tests run through wine64, in the build's own
# prefix (cmake/windows/wine-run.sh, copied into the build folder).
if(EXISTS /usr/lib/wine/wine64)
    file(COPY ${CMAKE_CURRENT_LIST_DIR}/windows/wine-run.sh DESTINATION ${CMAKE_BINARY_DIR})
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run.sh)
endif()
