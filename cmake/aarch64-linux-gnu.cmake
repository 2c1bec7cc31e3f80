# Cross-build for 64-bit ARM Linux with Debian's toolchain (g++-aarch64-linux-gnu); programs
# built here run under qemu-user (qemu-user-static), also for the build's own generated files:
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
find_program(VARNEL_QEMU_AARCH64 qemu-aarch64-static)
# On Debian's arm64 C library when it is installed (multiarch), loader and all, as
# scripts/arm64-tests.sh runs them: the cross loader beside it would mix two builds of glibc.
if(VARNEL_QEMU_AARCH64 AND EXISTS /lib/ld-linux-aarch64.so.1)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VARNEL_QEMU_AARCH64})
elseif(VARNEL_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VARNEL_QEMU_AARCH64} -L /usr/aarch64-linux-gnu)
endif()
# Debian's multiarch library folder (lib/aarch64-linux-gnu), which GNUInstallDirs picks for a
# native build but not for a cross build: the arm64 packages install where a native one would.
set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries")
# Debian multiarch: the arm64 -dev packages varneld links (dpkg --add-architecture arm64, then
# apt-get install libmosquitto-dev:arm64 ..., scripts/install-deps.sh) put their libraries and
# pkg-config files in /usr/lib/aarch64-linux-gnu and their headers in /usr/include, which the
# cross compiler and linker search by themselves; pkg-config is pointed at their .pc files.
# find_library looks under the root path only and misses them, so FindPkgConfig's imported
# targets name them (-lmosquitto), which the cross linker finds there.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
