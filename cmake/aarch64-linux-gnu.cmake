# Cross build for 64-bit Arm on a Debian x86-64 machine:
#   ./scripts/install-deps.sh --arm64
#   cmake -S . -B build/arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# Debian's cross compilers (crossbuild-essential-arm64) build against the
# arm64 libraries that multiarch installs beside the host's ones
# (/usr/lib/aarch64-linux-gnu). The tests run under qemu-user with the arm64
# loader and libraries of that tree; see tests/CMakeLists.txt for what cannot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# With the library architecture set, CMake looks for libraries and package
# files in the arm64 directories only; pkg-config is pointed there as well.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")

# No binfmt registration is assumed: every arm64 program a test starts goes
# through this command (CTest, and the tests' own helpers for the programs
# they start). "-L /" makes the emulated loader use the arm64 C library that
# multiarch installed, the one the other arm64 libraries were built against.
find_program(AGENT_QEMU_AARCH64 qemu-aarch64-static qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${AGENT_QEMU_AARCH64};-L;/")
