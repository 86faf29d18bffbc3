# Cross-build for Windows with MinGW-w64, for the processor and compiler
# prefix that the including toolchain file sets.  The compiler's Win32-thread
# flavour needs no threads library beside the system's own, so the programs
# run on Windows XP and later; the POSIX-thread flavour (whose library calls
# functions of Vista and later) would do as well; the plain name is the
# fallback.
set(CMAKE_SYSTEM_NAME Windows)
find_program(CMAKE_CXX_COMPILER NAMES ${FERRYGATE_MINGW_PREFIX}-g++-win32 ${FERRYGATE_MINGW_PREFIX}-g++ REQUIRED)
find_program(CMAKE_C_COMPILER NAMES ${FERRYGATE_MINGW_PREFIX}-gcc-win32 ${FERRYGATE_MINGW_PREFIX}-gcc)
find_program(CMAKE_RC_COMPILER NAMES ${FERRYGATE_MINGW_PREFIX}-windres REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${FERRYGATE_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Programs that need no runtime libraries beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
