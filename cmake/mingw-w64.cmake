# Cross-builds for Windows x86-64 with Debian's mingw-w64 (GCC, posix threads).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QZ_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QZ_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QZ_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${QZ_MINGW_HOST}-windres)
# The mingw-w64 system root, and the prefix of the libraries scripts/windows-deps.sh builds
# (passed as -DQZ_WINDOWS_DEPS=...).
set(CMAKE_FIND_ROOT_PATH /usr/${QZ_MINGW_HOST} ${QZ_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# One self-contained executable: the compiler's own runtime linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -fstack-protector-strong")
# Stack smashing checks for our code (the libraries are built with them too).
set(CMAKE_C_FLAGS_INIT "-fstack-protector-strong")
set(CMAKE_CXX_FLAGS_INIT "-fstack-protector-strong")
# Test programs run under wine.
find_program(QZ_WINE NAMES wine wine64)
if(QZ_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QZ_WINE})
endif()
