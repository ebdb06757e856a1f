# 32-bit x86, the board's architecture, built on an x86_64 host with the
# multilib compilers (g++-multilib): the i386 preset's toolchain, and,
# installed beside the CMake package (lib/cmake/VelmoGPIO/), a client's
# way to build for the board:
#
#   cmake -S . -B build32 -DCMAKE_TOOLCHAIN_FILE=<prefix>/lib/cmake/VelmoGPIO/i386-toolchain.cmake
#
# A multilib compiler does not tell CMake the multiarch directory of its
# -m32 libraries, so it is named here: find_package and find_library look
# in Debian's lib/i386-linux-gnu (libvelmogpio-dev:i386's CMake package)
# before lib/.
set(VELMO_ARCH i386 CACHE STRING "Target architecture" FORCE)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
