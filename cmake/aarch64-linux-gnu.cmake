# Cross build for 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu; the
# test programs run under qemu-user (ctest starts them through the emulator).
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# ZUN_TARGET_LIBRARY_PATH: where the programs find aarch64 libraries beyond
# the C and C++ runtimes (the JVM's, for the tests that start one).
find_program(ZUN_QEMU_AARCH64 qemu-aarch64 REQUIRED)
# G_SLICE=always-malloc keeps a program that forks from hanging in the child
# (see tools/aarch64-jdk.sh).
find_program(ZUN_ENV env REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ZUN_ENV} G_SLICE=always-malloc ${ZUN_QEMU_AARCH64} -L /usr/aarch64-linux-gnu)
if(ZUN_TARGET_LIBRARY_PATH)
  list(APPEND CMAKE_CROSSCOMPILING_EMULATOR -E LD_LIBRARY_PATH=${ZUN_TARGET_LIBRARY_PATH})
endif()
