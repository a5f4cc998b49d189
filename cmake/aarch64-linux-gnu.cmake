# Cross build for 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu; the
# test programs run under qemu-user (ctest starts them through the emulator).
# The aarch64 preset of CMakePresets.json uses it: cmake --preset aarch64.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# ZUN_AARCH64_JDK: Debian's aarch64 JDK as tools/aarch64-jdk.sh unpacks it,
# for the tests that start a JVM: the JVM library they link, the java
# command (run under the emulator) of the JUnit suite, and where the
# programs find the JVM's libraries (ZUN_TARGET_LIBRARY_PATH, which can also
# be given alone: aarch64 libraries beyond the C and C++ runtimes).
if(ZUN_AARCH64_JDK)
  file(STRINGS ${ZUN_AARCH64_JDK}/java-home ZUN_AARCH64_JAVA_HOME LIMIT_COUNT 1)
  file(STRINGS ${ZUN_AARCH64_JDK}/library-path ZUN_TARGET_LIBRARY_PATH LIMIT_COUNT 1)
  set(JAVA_JVM_LIBRARY ${ZUN_AARCH64_JAVA_HOME}/lib/server/libjvm.so CACHE FILEPATH "The aarch64 JVM library")
  set(ZUN_TEST_JAVA ${ZUN_AARCH64_JDK}/java CACHE FILEPATH "The java command the JUnit suite runs on")
endif()
find_program(ZUN_QEMU_AARCH64 qemu-aarch64 REQUIRED)
# G_SLICE=always-malloc keeps a program that forks from hanging in the child
# (see tools/aarch64-jdk.sh).
find_program(ZUN_ENV env REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ZUN_ENV} G_SLICE=always-malloc ${ZUN_QEMU_AARCH64} -L /usr/aarch64-linux-gnu)
if(ZUN_TARGET_LIBRARY_PATH)
  list(APPEND CMAKE_CROSSCOMPILING_EMULATOR -E LD_LIBRARY_PATH=${ZUN_TARGET_LIBRARY_PATH})
endif()
