# SPDX-License-Identifier: ISC
# Build on the gateways' C library, musl, with Zig's clang (musl and libc++ built in) and the
# libraries scripts/build-musl-libs builds for it. QZ7_MUSL_PREFIX names that script's prefix
# (its toolchain/ holds the compilers for the target); QZ7_MUSL_TARGET is x86_64 or arm.
set(QZ7_MUSL_PREFIX "" CACHE PATH "Prefix printed by scripts/build-musl-libs")
set(QZ7_MUSL_TARGET "x86_64" CACHE STRING "musl target: x86_64 or arm")
# CMake's compiler checks read this file too, in projects of their own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QZ7_MUSL_PREFIX QZ7_MUSL_TARGET)
if(NOT QZ7_MUSL_PREFIX OR NOT EXISTS "${QZ7_MUSL_PREFIX}/toolchain/c++")
  message(FATAL_ERROR "QZ7_MUSL_PREFIX: no scripts/build-musl-libs prefix at '${QZ7_MUSL_PREFIX}'")
endif()
set(CMAKE_SYSTEM_NAME Linux)
if(QZ7_MUSL_TARGET STREQUAL "arm")
  set(CMAKE_SYSTEM_PROCESSOR arm)
  set(QZ7_MUSL_LOADER /lib/ld-musl-armhf.so.1)
else()
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
  set(QZ7_MUSL_LOADER /lib/ld-musl-x86_64.so.1)
endif()
set(CMAKE_C_COMPILER ${QZ7_MUSL_PREFIX}/toolchain/cc)
set(CMAKE_CXX_COMPILER ${QZ7_MUSL_PREFIX}/toolchain/c++)
set(CMAKE_AR ${QZ7_MUSL_PREFIX}/toolchain/ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${QZ7_MUSL_PREFIX}/toolchain/ranlib CACHE FILEPATH "")

# Only the prefix's libraries and headers (and Debian's Boost headers, linked into it).
set(CMAKE_FIND_ROOT_PATH ${QZ7_MUSL_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OPENSSL_ROOT_DIR ${QZ7_MUSL_PREFIX})
set(ENV{PKG_CONFIG_LIBDIR} ${QZ7_MUSL_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Every program is dynamically linked against musl (dlopen needs it) and finds the prefix's
# libraries, also those it opens by name at run time, through its own run path: relative to
# itself ($ORIGIN), so that the build works wherever the simulated gateway shows it. No
# LD_LIBRARY_PATH, which would reach the glibc programs the tests run too.
# Zig makes an executable static unless it links a shared library: the empty one of the
# prefix makes it dynamic, and --as-needed drops it from what the program needs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-L${QZ7_MUSL_PREFIX}/toolchain -Wl,--as-needed -lqz7-dynamic")
if(QZ7_MUSL_TARGET STREQUAL "arm")
  # musl's libc.so as Debian's musl:armhf has it, with the 64-bit time functions that Zig's
  # own stand-in lacks (build-musl-libs): found first, it takes the place of Zig's.
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -lqz7-musl-libc")
  set(CMAKE_SHARED_LINKER_FLAGS_INIT "-L${QZ7_MUSL_PREFIX}/toolchain -lqz7-musl-libc")
  set(CMAKE_MODULE_LINKER_FLAGS_INIT "-L${QZ7_MUSL_PREFIX}/toolchain -lqz7-musl-libc")
endif()
set(CMAKE_SKIP_INSTALL_RPATH ON)
set(CMAKE_BUILD_RPATH_USE_ORIGIN ON)
function(qz7_musl_run_paths directory)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(binary_dir DIRECTORY ${directory} PROPERTY BINARY_DIR)
  file(RELATIVE_PATH libs ${binary_dir} ${QZ7_MUSL_PREFIX}/lib)
  foreach(target IN LISTS targets)
    get_property(type TARGET ${target} PROPERTY TYPE)
    if(type MATCHES "^(EXECUTABLE|MODULE_LIBRARY|SHARED_LIBRARY)$")
      set_property(TARGET ${target} PROPERTY BUILD_RPATH "$ORIGIN/${libs}")
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    qz7_musl_run_paths(${subdirectory})
  endforeach()
endfunction()
if(NOT CMAKE_PROJECT_NAME STREQUAL "CMAKE_TRY_COMPILE")
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL qz7_musl_run_paths ${CMAKE_SOURCE_DIR})
endif()

# The programs run on this machine's musl (Debian's musl package) where the target is the
# machine's; ARM programs through qemu-user with musl:armhf's loader.
if(QZ7_MUSL_TARGET STREQUAL "arm")
  find_program(QZ7_QEMU_ARM NAMES qemu-arm-static qemu-arm)
  if(QZ7_QEMU_ARM)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QZ7_QEMU_ARM})
  endif()
endif()
