# The release libraries: built with Debian 11's g++ 10 against its glibc
# 2.31, in the root that tools/bullseye-root.sh makes, through the commands
# it writes to ZUN_BULLSEYE_BIN (each runs its namesake in the root). Both
# architectures build this way, so a build for x86-64 is a cross build too:
# nothing it makes runs here. The presets bullseye-x86_64 and
# bullseye-aarch64 of CMakePresets.json use it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${ZUN_BULLSEYE_ARCH})
set(CMAKE_C_COMPILER ${ZUN_BULLSEYE_BIN}/${ZUN_BULLSEYE_ARCH}-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER ${ZUN_BULLSEYE_BIN}/${ZUN_BULLSEYE_ARCH}-linux-gnu-g++)
set(CMAKE_AR ${ZUN_BULLSEYE_BIN}/${ZUN_BULLSEYE_ARCH}-linux-gnu-ar CACHE FILEPATH "The root's archiver")
set(CMAKE_RANLIB ${ZUN_BULLSEYE_BIN}/${ZUN_BULLSEYE_ARCH}-linux-gnu-ranlib CACHE FILEPATH "The root's ranlib")
# The checks CMake compiles while it configures read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZUN_BULLSEYE_ARCH ZUN_BULLSEYE_BIN)
