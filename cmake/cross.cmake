# Toolchain for one architecture of cmake/arches, named as `uname -m` names
# it there (the presets of that name use this file):
#
#   cmake -S . -B build-aarch64 --toolchain cmake/cross.cmake -DTOVLEK_ARCH=aarch64
#
# The compiler is Debian's g++-TRIPLET, and the static build links against
# the C library that cmake/arches names for the architecture (musl from
# Debian's musl-dev:ARCH, or glibc); without it the build fails, saying how
# to get it. -DTOVLEK_LIBC=... chooses another.
if(NOT TOVLEK_ARCH)
  message(FATAL_ERROR "tovlek: the cross toolchain needs -DTOVLEK_ARCH=NAME, a name of cmake/arches")
endif()
# try_compile reads this file again, in a project of its own.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOVLEK_ARCH)
include(${CMAKE_CURRENT_LIST_DIR}/arches.cmake)
tovlek_arch(${TOVLEK_ARCH} tovlek_triplet TOVLEK_DEBIAN_ARCH tovlek_qemu tovlek_arch_libc)
set(TOVLEK_LIBC ${tovlek_arch_libc} CACHE STRING "C library of the static build: musl or glibc")

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${TOVLEK_ARCH})
set(CMAKE_CXX_COMPILER ${tovlek_triplet}-g++)
# Libraries and headers of the target only; programs of the machine.
set(CMAKE_FIND_ROOT_PATH /usr/${tovlek_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
