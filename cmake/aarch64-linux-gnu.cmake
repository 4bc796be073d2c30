# Cross-compiles for 64-bit ARM Linux on another Linux host, with Debian's cross compiler
# (g++-aarch64-linux-gnu) and the :arm64 development packages (multiarch, under
# /usr/lib/aarch64-linux-gnu), which the library architecture below makes the search paths.
# scripts/dependencies.sh lists the packages; the aarch64 preset adds the emulator that runs the
# tests.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Programs found while configuring run on the host; headers, libraries and packages are the
# target's. The toolchain's own root holds the C and C++ runtimes; the multiarch paths above hold
# the rest.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# The host's MPI compiler wrappers and libraries are the host's: the cluster program is not built.
set(CMAKE_DISABLE_FIND_PACKAGE_MPI ON)
