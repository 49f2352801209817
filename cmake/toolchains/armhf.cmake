# 32-bit ARM with hard float (Debian armhf):
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake
# The README's "Building for the device" tells what to install first.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(ZELAUDIO_TARGET_TRIPLET arm-linux-gnueabihf)
set(ZELAUDIO_QEMU_NAME qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
