# Cross build for 64-bit Arm boards with Debian's multiarch packages
# (dpkg --add-architecture arm64; the :arm64 -dev packages sit beside the
# native ones). scripts/cross-test.sh arm64 sets everything up.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Test programs (and the discovery of their test lists) run under user-mode
# emulation on the build machine.
find_program(ORDWYN_QEMU_AARCH64 qemu-aarch64)
if(ORDWYN_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORDWYN_QEMU_AARCH64})
endif()

# Libraries and headers come from the arm64 multiarch folders; programs that
# run during the build (Qt's moc and uic) are the build machine's own.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
