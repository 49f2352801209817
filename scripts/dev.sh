#!/usr/bin/env bash
# Sets up a Debian machine for this project, builds it and runs one job:
#   scripts/dev.sh demo                 the demo (main job)
#   scripts/dev.sh test                 the whole test suite
#   scripts/dev.sh cross armhf|arm64    the whole tree built for the device's
#                                       processor, the whole suite run under qemu-user
#   scripts/dev.sh cross-setup ARCH...  only the set-up of those cross jobs
# ZELAUDIO_JOBS sets how many compilers and tests run at once (scripts/common.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh

packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev valgrind
  libglib2.0-dev libasound2-dev alsa-utils
  libgtest-dev libgmock-dev libbenchmark-dev
  libavcodec-dev libavformat-dev libavutil-dev libswresample-dev libopus-dev ffmpeg
  libjson-glib-dev jq abigail-tools
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-plugins-base
  gstreamer1.0-plugins-good gstreamer1.0-libav gstreamer1.0-tools gstreamer1.0-alsa
  gstreamer1.0-plugins-base-apps
  scdoc man-db groff-base bash-completion
  python3-dev pybind11-dev python3-pytest python3-numpy mypy
)

install_missing() {
  # Only the host's own (or an architecture-independent) package counts: a
  # cross build's :ARCH copy of a -dev package does not serve the native build.
  local missing=() host
  host=$(dpkg --print-architecture)
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status} ${Architecture}\n' "$p" 2>/dev/null |
      grep -Eq "^install ok installed ($host|all)\$" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
}

# ---- Cross builds for the device ---------------------------------------------

# The libraries the tree builds against, installed as ARCH's packages for a
# cross build. GStreamer is not among them: Debian 12's
# libgstreamer-plugins-base1.0-dev cannot be installed for two architectures
# at once (the :ARCH package removes the host's, which the native build
# needs), so cross builds leave the GStreamer plugin out.
target_libraries=(
  libglib2.0-dev libasound2-dev libgtest-dev libgmock-dev
  libavcodec-dev libavformat-dev libavutil-dev libswresample-dev libopus-dev libjson-glib-dev
)

# cross_target ARCH: qemu-user's program, the target's program loader, and
# the ELF header bytes (with their mask) by which the kernel hands a program
# of ARCH to qemu-user.
cross_target() {
  local any_type='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
  case "$1" in
    armhf)
      qemu=qemu-arm loader=/lib/ld-linux-armhf.so.3
      elf_magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00'
      ;;
    arm64)
      qemu=qemu-aarch64 loader=/lib/ld-linux-aarch64.so.1
      elf_magic='\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00'
      ;;
    *)
      echo "unknown architecture '$1': armhf or arm64" >&2
      exit 2
      ;;
  esac
  elf_mask=$any_type
}

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# The cross toolchain, qemu-user and the target's libraries for each ARCH.
# Run before the native build where both are made: the :ARCH packages must
# have the host's versions, so installing them can upgrade the host's.
cross_setup() {  # ARCH...
  local arch wanted=() missing=() p
  for arch in "$@"; do
    cross_target "$arch"
    dpkg --print-foreign-architectures | grep -qx "$arch" || as_root dpkg --add-architecture "$arch"
    wanted+=("crossbuild-essential-$arch" "pkgconf:$arch" "${target_libraries[@]/%/:$arch}")
  done
  wanted+=(qemu-user)
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return
  as_root apt-get update
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
}

binfmt=/proc/sys/fs/binfmt_misc
binfmt_mounted_here=0
binfmt_registered_here=()

# Programs of the target run other programs of the target (the runner runs
# the daemon, tests run the tools, a test main restarts itself), which needs
# the kernel to hand them to qemu-user. Where it does not yet, this registers
# qemu-user for the run only; forget_binfmt takes back what was registered.
# Each run registers under a name of its own (zelaudio-QEMU-PID), so that
# runs at the same time never take back each other's entry; such an entry
# of another run does not count as registered, since it goes when that run
# ends.
ensure_binfmt() {  # ARCH
  cross_target "$1"
  if [ ! -e "$binfmt/register" ]; then
    as_root mount -t binfmt_misc binfmt_misc "$binfmt"
    binfmt_mounted_here=1
  fi
  local runs=("$binfmt/zelaudio-$qemu"*)
  [ ! -e "${runs[0]}" ] && "$loader" --version >/dev/null 2>&1 && return
  local name=zelaudio-$qemu-$$
  # F: the kernel opens qemu-user now, so it is found from any mount namespace.
  echo ":$name:M::$elf_magic:$elf_mask:$(command -v "$qemu"):F" | as_root tee "$binfmt/register" >/dev/null
  binfmt_registered_here+=("$binfmt/$name")
  "$loader" --version >/dev/null || { echo "the kernel still cannot run $1 programs" >&2; exit 1; }
}

forget_binfmt() {
  local entry
  for entry in "${binfmt_registered_here[@]}"; do
    [ ! -e "$entry" ] || echo -1 | as_root tee "$entry" >/dev/null
  done
  binfmt_registered_here=()
  # The entries go with the last mount: while any other is left, so is the
  # mount.
  if [ "$binfmt_mounted_here" -eq 1 ] &&
    [ -z "$(find "$binfmt" -mindepth 1 -maxdepth 1 ! -name register ! -name status)" ]; then
    as_root umount "$binfmt"
  fi
  binfmt_mounted_here=0
}

cross() {  # ARCH
  local arch=$1
  cross_target "$arch"
  cross_setup "$arch"
  install_missing
  trap forget_binfmt EXIT
  trap 'exit 130' INT TERM
  ensure_binfmt "$arch"
  # The preset leaves out the benchmarks (under an emulator their numbers
  # mean nothing) and the GStreamer plugin (for want of the target's
  # packages, see above). CTest runs every target program under qemu-user
  # (the toolchain file's emulator); it also lists each binary's tests there
  # first.
  build_tree "cross-$arch" --
}

job=${1:-}
case "$job" in
  demo)
    install_missing
    build_tree dev
    exec scripts/demo.sh build
    ;;
  test)
    install_missing
    build_tree dev --
    ;;
  cross)
    [ $# -eq 2 ] || { echo "usage: $0 cross armhf|arm64" >&2; exit 2; }
    cross "$2"
    ;;
  cross-setup)
    [ $# -ge 2 ] || { echo "usage: $0 cross-setup armhf|arm64..." >&2; exit 2; }
    shift
    cross_setup "$@"
    ;;
  *)
    echo "usage: $0 demo|test|cross armhf|cross arm64|cross-setup ARCH..." >&2
    exit 2
    ;;
esac
