# Cross build of the Windows program and its tests with MinGW-w64 (64-bit, posix threads).
# The -posix compilers are named explicitly: the default -win32 variant lacks std::thread.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Standalone executables: only system DLLs are imported.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Tests run through Wine; WINEPREFIX comes from the environment (scripts/test sets the project's own).
set(CMAKE_CROSSCOMPILING_EMULATOR env WINEDEBUG=-all wine)
