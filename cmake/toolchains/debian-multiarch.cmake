# What the device toolchain files share: Debian's multiarch cross toolchain
# for ZELAUDIO_TARGET_TRIPLET, the target's libraries and pkg-config files
# from its :ARCH packages (or from a device image given as CMAKE_SYSROOT),
# and qemu-user to run the programs the build makes.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${ZELAUDIO_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ZELAUDIO_TARGET_TRIPLET}-g++)
# Where Debian keeps the target's libraries: lib/<triplet>.
set(CMAKE_LIBRARY_ARCHITECTURE ${ZELAUDIO_TARGET_TRIPLET})
# GNUInstallDirs chooses lib/<triplet> under /usr for native builds only; an
# image with Debian's layout wants it for the target too.
if(CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$")
  set(CMAKE_INSTALL_LIBDIR lib/${ZELAUDIO_TARGET_TRIPLET} CACHE PATH "Object code libraries (LIBDIR)")
endif()

if(CMAKE_SYSROOT)
  # Libraries, headers and packages from the image only; programs from the host.
  set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
  # The host's pkg-config, reading the image's .pc files, with the paths
  # they give moved into the image.
  set(ENV{PKG_CONFIG_SYSROOT_DIR} ${CMAKE_SYSROOT})
  set(ENV{PKG_CONFIG_LIBDIR}
      "${CMAKE_SYSROOT}/usr/lib/${ZELAUDIO_TARGET_TRIPLET}/pkgconfig:${CMAKE_SYSROOT}/usr/lib/pkgconfig:${CMAKE_SYSROOT}/usr/share/pkgconfig")
  unset(ENV{PKG_CONFIG_PATH})
  find_program(PKG_CONFIG_EXECUTABLE NAMES pkgconf pkg-config REQUIRED)
  set(zelaudio_emulator_prefix -L ${CMAKE_SYSROOT})
else()
  # Debian's wrapper reads the :ARCH packages' .pc files only.
  find_program(PKG_CONFIG_EXECUTABLE ${ZELAUDIO_TARGET_TRIPLET}-pkg-config REQUIRED)
endif()

# Target programs (test discovery, tests, install checks) run under qemu-user;
# the target's loader and libraries come from the image or the :ARCH packages.
find_program(ZELAUDIO_QEMU ${ZELAUDIO_QEMU_NAME})
if(ZELAUDIO_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZELAUDIO_QEMU} ${zelaudio_emulator_prefix})
endif()
