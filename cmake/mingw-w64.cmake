# Cross-compiles for Windows x86-64 with Debian's mingw-w64 (posix threads), linked statically so
# the programs need only the system's own DLLs. Tests run through Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ORVO_MINGW_HOST x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${ORVO_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORVO_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${ORVO_MINGW_HOST}-windres)

# Libraries come from the mingw sysroot and the prefix that scripts/windows-deps fills; never
# from the build machine's own folders.
set(ORVO_WINDOWS_DEPS "${CMAKE_CURRENT_LIST_DIR}/../.deps/windows" CACHE PATH
    "Prefix of the cross-built Windows libraries")
get_filename_component(ORVO_WINDOWS_DEPS "${ORVO_WINDOWS_DEPS}" ABSOLUTE)
set(CMAKE_FIND_ROOT_PATH /usr/${ORVO_MINGW_HOST} ${ORVO_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${ORVO_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Runs each test program under Wine, beside the Linux update service it may need.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tests/support/wine-test)
