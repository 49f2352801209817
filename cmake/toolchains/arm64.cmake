# 64-bit ARM (Debian arm64):
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm64.cmake
# The README's "Building for the device" tells what to install first.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(ZELAUDIO_TARGET_TRIPLET aarch64-linux-gnu)
set(ZELAUDIO_QEMU_NAME qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
