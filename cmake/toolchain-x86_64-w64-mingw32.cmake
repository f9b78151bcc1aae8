# Cross build of the Windows edition with mingw-w64 (64-bit, the POSIX-threads
# variant, which std::thread needs). scripts/windows.sh installs the compiler
# and builds the third-party libraries into the prefix below; the test
# programs run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# The libraries built for Windows: ORDWYN_WINDOWS_DEPS names another prefix
# (a second worktree can use the first one's).
if(DEFINED ENV{ORDWYN_WINDOWS_DEPS})
  set(ORDWYN_WINDOWS_DEPS "$ENV{ORDWYN_WINDOWS_DEPS}")
else()
  get_filename_component(ORDWYN_WINDOWS_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build-windows-deps/prefix" ABSOLUTE)
endif()
set(CMAKE_FIND_ROOT_PATH "${ORDWYN_WINDOWS_DEPS}" /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${ORDWYN_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
# Static libraries carry their own dependencies in Libs.private.
set(ENV{PKG_CONFIG_ALL_STATIC} 1)

# No DLL beside the programs: without the C++ runtime linked in, a program
# ends with exit code 53 and no message.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Test programs (and the discovery of their test lists) run under Wine with a
# prefix of the build folder's own, no display and no debug chatter.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run.sh;--prefix;${CMAKE_BINARY_DIR}/wineprefix")
