# Cross build for the camera: 32-bit ARM Cortex-A7 (ARMv7-A, NEON/VFPv4, hard
# float) with Debian's arm-linux-gnueabihf toolchain (g++-arm-linux-gnueabihf).
#
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
#
# Libraries of the target come from Debian's multiarch folders
# (/usr/lib/arm-linux-gnueabihf, installed as PACKAGE:armhf) and from the
# cross toolchain's own folder (/usr/arm-linux-gnueabihf). Programs built here
# run on a development host under qemu-arm user emulation, which ctest and
# GoogleTest's test discovery use through CMAKE_CROSSCOMPILING_EMULATOR.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(UPDATE_CROSS_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${UPDATE_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${UPDATE_CROSS_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${UPDATE_CROSS_TRIPLE})

# Tune for the camera's core. Debian's armhf baseline (ARMv7-A, VFPv3-D16,
# Thumb-2) stays the ABI, so Debian's armhf libraries link unchanged.
set(CMAKE_C_FLAGS_INIT "-mcpu=cortex-a7 -mfpu=neon-vfpv4 -mfloat-abi=hard")
set(CMAKE_CXX_FLAGS_INIT "-mcpu=cortex-a7 -mfpu=neon-vfpv4 -mfloat-abi=hard")

# Look for target headers and libraries only in the target's folders, and for
# build tools only on the host.
set(CMAKE_FIND_ROOT_PATH /usr/${UPDATE_CROSS_TRIPLE} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Run target programs (tests, test discovery) under user emulation. The
# binaries are linked statically when UPDATE_STATIC is on; for a dynamic build
# qemu-arm finds the target's loader and libraries through QEMU_LD_PREFIX.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(UPDATE_QEMU_ARM NAMES qemu-arm qemu-arm-static)
  if(UPDATE_QEMU_ARM)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${UPDATE_QEMU_ARM} -L /usr/${UPDATE_CROSS_TRIPLE})
  endif()
endif()
