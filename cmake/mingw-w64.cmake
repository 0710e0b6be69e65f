# Cross-compiling the Qt-free parts for 64-bit Windows with Debian's MinGW-w64. The -posix compilers
# are the ones with std::thread and std::mutex.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_wl_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_wl_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_wl_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_wl_mingw}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${_wl_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Everything static, so that a test program runs without the compiler's DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
