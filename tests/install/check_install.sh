#!/usr/bin/env bash
# Installs the build into a prefix and builds applications against what was
# installed there. One step per run, so that each is its own CTest test:
#   check_install.sh install | pkg-config | find-package | header-c99 | header-cxx |
#                    frame-layout | tools | library-only
# The environment names the pieces: BUILD_DIR, CONFIG, PREFIX, LIBDIR and
# BINDIR (relative to PREFIX), WORK_DIR, SOURCE_DIR, CC, CXX, GENERATOR,
# EXTRA_FLAGS (sanitizer flags the library was built with, needed by anything
# linking it), TOOLS (the installed tools to check, may be empty), FFPROBE,
# and for a cross build: PKG_CONFIG (the target's), TOOLCHAIN_FILE, EMULATOR
# (what runs a target program here), with BUILT_FRAME_LAYOUT (the frame
# layout program built with the library's own flags) and FRAME_LAYOUT (the
# target ABI's layout of ZELAudioFrame).
set -euo pipefail

step=$1
strict=(-Wall -Wextra -Wpedantic -Werror)
read -r -a extra <<<"${EXTRA_FLAGS:-}"
libdir="$PREFIX/$LIBDIR"
work="$WORK_DIR/$step"
rm -rf "$work"
mkdir -p "$work"

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

pkg_config=${PKG_CONFIG:-pkg-config}
read -r -a emulator <<<"${EMULATOR:-}"
toolchain=()
[ -z "${TOOLCHAIN_FILE:-}" ] || toolchain=(-DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN_FILE")

run_app() {
  LD_LIBRARY_PATH="$libdir" "${emulator[@]}" "$@"
}

glib_flags() {
  "$pkg_config" "$@" glib-2.0
}

case "$step" in
  install)
    rm -rf "$PREFIX"
    cmake --install "$BUILD_DIR" --config "$CONFIG" --prefix "$PREFIX"
    for f in include/zelaudio.h "$LIBDIR/libzelaudio.so.1" "$LIBDIR/libzelaudio.so" \
      "$LIBDIR/pkgconfig/zelaudio.pc" "$LIBDIR/cmake/zelaudio/zelaudioConfig.cmake"; do
      [ -e "$PREFIX/$f" ] || fail "$f not installed"
    done
    [ "$(readlink "$libdir/libzelaudio.so")" = libzelaudio.so.1 ] ||
      fail "libzelaudio.so does not point at libzelaudio.so.1"
    ;;

  pkg-config)
    export PKG_CONFIG_PATH="$libdir/pkgconfig"
    # The flags must lead into this prefix, not wherever the build was
    # configured to go, or the application would build against something else.
    includedir=$("$pkg_config" --variable=includedir zelaudio)
    pc_libdir=$("$pkg_config" --variable=libdir zelaudio)
    [ "$(realpath -m "$includedir")" = "$(realpath -m "$PREFIX/include")" ] ||
      fail "zelaudio.pc gives includedir $includedir, the header is in $PREFIX/include"
    [ "$(realpath -m "$pc_libdir")" = "$(realpath -m "$libdir")" ] ||
      fail "zelaudio.pc gives libdir $pc_libdir, the library is in $libdir"
    # Plain paths, as a user reads and pastes them.
    cflags=$("$pkg_config" --cflags-only-I zelaudio)
    libs=$("$pkg_config" --libs-only-L zelaudio)
    [[ " $cflags " == *" -I$PREFIX/include "* ]] || fail "pkg-config --cflags gives '$cflags'"
    [[ " $libs " == *" -L$libdir "* ]] || fail "pkg-config --libs gives '$libs'"
    [[ "$cflags $libs" != *"/../"* && "$cflags $libs" != *"/./"* ]] ||
      fail "pkg-config gives paths that are not plain: $cflags $libs"
    read -r -a flags <<<"$("$pkg_config" --cflags --libs zelaudio)"
    "$CC" -std=c99 "${strict[@]}" "${extra[@]}" -o "$work/app" "$SOURCE_DIR/app.c" "${flags[@]}"
    run_app "$work/app"
    ;;

  find-package)
    cmake -S "$SOURCE_DIR/consumer" -B "$work" -G "$GENERATOR" "${toolchain[@]}" \
      -DCMAKE_C_COMPILER="$CC" -DCMAKE_C_FLAGS="${EXTRA_FLAGS:-}" \
      -DCMAKE_PREFIX_PATH="$PREFIX" -DEXPECTED_PREFIX="$PREFIX" \
      -DAPP_SOURCE="$SOURCE_DIR/app.c" >"$work/configure.log" ||
      { cat "$work/configure.log"; fail "the consumer project did not configure"; }
    cmake --build "$work"
    run_app "$work/app"
    ;;

  header-c99)
    read -r -a glib <<<"$(glib_flags --cflags)"
    echo '#include <zelaudio.h>' >"$work/header.c"
    "$CC" -std=c99 "${strict[@]}" -fsyntax-only -I"$PREFIX/include" "${glib[@]}" "$work/header.c"
    ;;

  header-cxx)
    read -r -a glib_cflags <<<"$(glib_flags --cflags)"
    read -r -a glib_libs <<<"$(glib_flags --libs)"
    "$CXX" -std=c++11 "${strict[@]}" "${extra[@]}" -I"$PREFIX/include" "${glib_cflags[@]}" \
      -o "$work/header_check" "$SOURCE_DIR/header_check.cpp" -L"$libdir" -lzelaudio "${glib_libs[@]}"
    run_app "$work/header_check"
    ;;

  frame-layout)
    # An application of the installed copy must see ZELAudioFrame as the
    # library was built to, and as the target's ABI lays it out.
    export PKG_CONFIG_PATH="$libdir/pkgconfig"
    read -r -a flags <<<"$("$pkg_config" --cflags --libs zelaudio)"
    "$CC" -std=c99 "${strict[@]}" "${extra[@]}" -o "$work/frame_layout" \
      "$SOURCE_DIR/frame_layout.c" "${flags[@]}"
    application=$(run_app "$work/frame_layout")
    library=$("${emulator[@]}" "$BUILT_FRAME_LAYOUT")
    echo "ZELAudioFrame (size, then offsets of size, timestamp, data, free_func):"
    echo "  application $application, library $library, target ABI $FRAME_LAYOUT"
    [ "$application" = "$library" ] || fail "the application and the library disagree"
    [ "$library" = "$FRAME_LAYOUT" ] || fail "the library does not have the target's layout"
    ;;

  tools)
    # The installed programs, copied to a prefix of their own outside the
    # build tree, run with the build and source trees hidden and no library
    # path set: each must load the libzelaudio.so.1 of its prefix and work.
    [ -n "${TOOLS:-}" ] || { echo "tools: none built"; exit 0; }
    runpath="\$ORIGIN/$(realpath -m --relative-to="/p/$BINDIR" "/p/$LIBDIR")"
    for tool in $TOOLS; do
      dynamic=$(readelf -d "$PREFIX/$BINDIR/$tool")
      grep -qF "Library runpath: [$runpath]" <<<"$dynamic" ||
        fail "$tool does not have the run path $runpath: $(grep -E 'R(UN)?PATH' <<<"$dynamic")"
    done
    moved=$(mktemp -d)
    trap 'rm -rf "$moved"' EXIT
    cp -a "$PREFIX" "$moved/prefix"
    cp "$SOURCE_DIR/run_installed_tools.sh" "$moved/"
    mkdir "$moved/work"
    user_ns=()
    [ "$(id -u)" -eq 0 ] || user_ns=(--map-root-user)
    # shellcheck disable=SC2016 # expanded by the inner shell
    unshare --mount "${user_ns[@]}" --propagation private sh -c \
      'mount -t tmpfs tmpfs "$1" && mount -t tmpfs tmpfs "$2" && shift 2 && exec env -i PATH=/usr/bin:/bin "$@"' \
      hide "$BUILD_DIR" "$PROJECT_DIR" bash "$moved/run_installed_tools.sh" \
      "$moved/prefix" "$BINDIR" "$LIBDIR" "$moved/work" "$FFPROBE" "$TOOLS"
    ;;

  library-only)
    # What a device SDK builds: the library alone, with tests and tools off,
    # seeing no package but GLib and alsa-lib (and what GLib requires).
    pcdir="$work/pkgconfig"
    mkdir -p "$pcdir"
    for pc in glib-2.0 libpcre2-8 alsa; do
      ln -s "$("$pkg_config" --variable=pcfiledir "$pc")/$pc.pc" "$pcdir/"
    done
    PKG_CONFIG_LIBDIR=$pcdir PKG_CONFIG_PATH='' cmake -S "$PROJECT_DIR" -B "$work/build" \
      -G "$GENERATOR" "${toolchain[@]}" -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
      -DBUILD_TESTING=OFF -DZELAUDIO_TOOLS=OFF \
      -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
      -DCMAKE_DISABLE_FIND_PACKAGE_Threads=ON >"$work/configure.log" ||
      { cat "$work/configure.log"; fail "the library-only build did not configure"; }
    cmake --build "$work/build" >"$work/build.log" || { cat "$work/build.log"; fail "it did not build"; }
    [ -e "$work/build/src/libzelaudio.so.1" ] || fail "no libzelaudio.so.1 built"
    programs=$(find "$work/build" -path '*/CMakeFiles' -prune -o -type f -executable \
      ! -name '*.so*' -print)
    [ -z "$programs" ] || fail "the library-only build built programs: $programs"
    ;;

  *)
    fail "unknown step $step"
    ;;
esac
echo "$step: ok"
