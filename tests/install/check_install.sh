#!/usr/bin/env bash
# Installs the build into a prefix and builds applications against what was
# installed there. One step per run, so that each is its own CTest test:
#   check_install.sh install | pkg-config | find-package | header-c99 | header-cxx
# The environment names the pieces: BUILD_DIR, CONFIG, PREFIX, LIBDIR (relative
# to PREFIX), WORK_DIR, SOURCE_DIR, CC, CXX, GENERATOR, EXTRA_FLAGS (sanitizer
# flags the library was built with, needed by anything linking it).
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

run_app() {
  LD_LIBRARY_PATH="$libdir" "$@"
}

glib_flags() {
  pkg-config "$@" glib-2.0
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
    includedir=$(pkg-config --variable=includedir zelaudio)
    pc_libdir=$(pkg-config --variable=libdir zelaudio)
    [ "$(realpath -m "$includedir")" = "$(realpath -m "$PREFIX/include")" ] ||
      fail "zelaudio.pc gives includedir $includedir, the header is in $PREFIX/include"
    [ "$(realpath -m "$pc_libdir")" = "$(realpath -m "$libdir")" ] ||
      fail "zelaudio.pc gives libdir $pc_libdir, the library is in $libdir"
    read -r -a flags <<<"$(pkg-config --cflags --libs zelaudio)"
    "$CC" -std=c99 "${strict[@]}" "${extra[@]}" -o "$work/app" "$SOURCE_DIR/app.c" "${flags[@]}"
    run_app "$work/app"
    ;;

  find-package)
    cmake -S "$SOURCE_DIR/consumer" -B "$work" -G "$GENERATOR" \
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

  *)
    fail "unknown step $step"
    ;;
esac
echo "$step: ok"
