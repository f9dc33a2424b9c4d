# SPDX-License-Identifier: ISC
# Cross build for the gateways' 32-bit ARM (hard-float) with Debian's cross toolchain
# (crossbuild-essential-armhf) and the multiarch :armhf development packages.
# Test programs run under qemu-user: ctest and the GoogleTest discovery go through
# CMAKE_CROSSCOMPILING_EMULATOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(QZ7_CROSS_TRIPLET arm-linux-gnueabihf)

set(CMAKE_C_COMPILER ${QZ7_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QZ7_CROSS_TRIPLET}-g++)
# Multiarch: the armhf libraries live in /usr/lib/arm-linux-gnueabihf, their package
# configs (GTest, ...) below it in cmake/; the x86-64 ones are never searched.
set(CMAKE_LIBRARY_ARCHITECTURE ${QZ7_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH /usr/${QZ7_CROSS_TRIPLET})
# Build tools are the host's. Libraries, headers and packages come from the cross root
# or from the multiarch directories of the host root (BOTH), which is where :armhf
# packages install them.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_LIBRARY_PATH /usr/lib/${QZ7_CROSS_TRIPLET} /usr/${QZ7_CROSS_TRIPLET}/lib)

# pkg-config sees only the armhf .pc files (and the architecture-independent ones).
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${QZ7_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# The programs run on the multiarch armhf runtime (libc6:armhf, libstdc++6:armhf, ...), the
# same that binfmt_misc gives the end-to-end runs. No "-L /usr/arm-linux-gnueabihf": that
# prefix brings the cross package's own loader, which then loads the multiarch libc.so.6
# through /etc/ld.so.cache; the two differ in version and a forked child crashes.
find_program(QZ7_QEMU_ARM NAMES qemu-arm-static qemu-arm)
if(QZ7_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QZ7_QEMU_ARM})
endif()

# GCC's note that the ARM parameter passing of some types changed in GCC 7.1 concerns
# mixing objects from before and after that release; everything here is built by one.
set(CMAKE_C_FLAGS_INIT -Wno-psabi)
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
