#!/usr/bin/env bash
# The library runs inside other people's processes: this proves on every
# change that it survives faults and bad input and loses nothing.
#
#   scripts/ci-reliability.sh [STAGE...]   stages: asan tsan valgrind fuzz (default: all)
#
#   asan      the whole test suite built with AddressSanitizer, UndefinedBehavior-
#             Sanitizer and LeakSanitizer; any report is fatal
#   tsan      the tests labelled "threads", built with ThreadSanitizer
#   valgrind  the library's own unit test binaries under memcheck: no leak,
#             no invalid access
#   fuzz      every libFuzzer target for FUZZ_SECONDS (60) from its seed corpus
#
# Every stage runs even when an earlier one failed; the script fails when any
# did. Run scripts/dev.sh test first on a fresh machine: it installs the
# packages. Environment: BUILD_ROOT (build: dirs BUILD_ROOT, BUILD_ROOT-asan,
# -tsan, -fuzz), FUZZ_SECONDS, SOAK_SECONDS (20), CTEST_JOBS (1), JOBS (2).
set -uo pipefail
cd "$(dirname "$0")/.."

BUILD_ROOT=${BUILD_ROOT:-build}
FUZZ_SECONDS=${FUZZ_SECONDS:-60}
CTEST_JOBS=${CTEST_JOBS:-1}
JOBS=${JOBS:-2}
SUPPRESSIONS=$PWD/tests/reliability/suppressions
export ZELAUDIO_SOAK_SECONDS=${SOAK_SECONDS:-20}
# Tests that need a private namespace fail instead of skipping.
export ZELAUDIO_REQUIRE_NAMESPACE=1
# Older GLib keeps freed blocks in its own slices, hiding them from the
# checkers.
export G_SLICE=always-malloc G_DEBUG=gc-friendly

log() { printf '\n=== %s\n' "$*"; }

configure_and_build() {  # DIR [cmake options]: configures once, builds what changed
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null &&
    cmake --build "$dir" -j "$JOBS"
}

run_ctest() {  # DIR [ctest options]
  local dir=$1
  shift
  ctest --test-dir "$dir" --output-on-failure --timeout 900 -j "$CTEST_JOBS" "$@"
}

stage_asan() {
  configure_and_build "$BUILD_ROOT-asan" -DZELAUDIO_SANITIZE=address -DZELAUDIO_BUILD_BENCH=OFF ||
    return
  ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:print_stacktrace=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1 \
    UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1 \
    LSAN_OPTIONS=suppressions=$SUPPRESSIONS/lsan.supp:print_suppressions=0 \
    run_ctest "$BUILD_ROOT-asan"
}

stage_tsan() {
  configure_and_build "$BUILD_ROOT-tsan" -DZELAUDIO_SANITIZE=thread -DZELAUDIO_BUILD_BENCH=OFF ||
    return
  TSAN_OPTIONS=halt_on_error=1:abort_on_error=1:second_deadlock_stack=1:suppressions=$SUPPRESSIONS/tsan.supp \
    run_ctest "$BUILD_ROOT-tsan" -L threads --no-tests=error
}

# Each unit-test binary of the library's own areas once, with the
# environment and working directory its CTest tests declare.
unit_test_binaries() {  # DIR
  ctest --test-dir "$1" --show-only=json-v1 | jq -r '
    [.tests[]
     | select(.command[0] // "" | test("/tests/(core|frame|caps|stream|transport|output)/[^/]+$"))
     | {exe: .command[0],
        dir: ([.properties[]? | select(.name == "WORKING_DIRECTORY") | .value][0] // "."),
        env: ([.properties[]? | select(.name == "ENVIRONMENT") | .value[]])}]
    | unique_by(.exe)[] | [.exe, .dir] + .env | @tsv'
}

# Under valgrind, which replaces malloc and commits every block it hands
# out:
#  - the heap probe of the unit tests reads 0 (valgrind 3.19 does not serve
#    mallinfo2), so its self-test cannot pass; memcheck's own leak check
#    stands in for every heap comparison. GLIBC_TUNABLES spares the probe
#    its restart without glibc's malloc cache, which valgrind cannot follow;
#  - frames announcing 2 GiB and more would commit that memory (and more)
#    instead of leaving it untouched; those cases run in the other stages.
# The address-space limit turns any other such test into a failure instead
# of a machine out of memory.
VALGRIND_EXCLUDE='HeapProbe.*:*/HugeSize*:*/LargestSize*'
VALGRIND_MAX_KB=$((8 * 1024 * 1024))

stage_valgrind() {
  configure_and_build "$BUILD_ROOT" || return
  local binaries
  binaries=$(unit_test_binaries "$BUILD_ROOT") || return
  if [ -z "$binaries" ]; then
    echo "no unit test binaries found under $BUILD_ROOT/tests" >&2
    return 1
  fi
  local failed=0 exe dir vars
  while IFS=$'\t' read -r exe dir vars; do
    local -a env_vars=()
    [ -n "$vars" ] && IFS=$'\t' read -r -a env_vars <<<"$vars"
    echo "--- valgrind $exe"
    (cd "$dir" && ulimit -v "$VALGRIND_MAX_KB" &&
      env "${env_vars[@]}" GLIBC_TUNABLES=glibc.malloc.tcache_count=0 \
        GTEST_FILTER="*-$VALGRIND_EXCLUDE" \
        valgrind -q --error-exitcode=99 --leak-check=full \
        --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect \
        --suppressions="$SUPPRESSIONS/valgrind.supp" --gen-suppressions=all \
        "$exe" --gtest_brief=1) || failed=1
  done <<<"$binaries"
  return $failed
}

stage_fuzz() {
  local dir=$BUILD_ROOT-fuzz
  # The option instruments the whole build itself.
  CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZELAUDIO_FUZZ=ON -DBUILD_TESTING=OFF -DZELAUDIO_BUILD_BENCH=OFF >/dev/null &&
    cmake --build "$dir" -j "$JOBS" --target fuzz_targets || return
  local failed=0 target name
  for target in "$dir"/fuzz/fuzz_*; do
    [ -f "$target" ] && [ -x "$target" ] || continue
    name=${target##*/fuzz_}
    local work=$dir/corpus/$name artifacts=$dir/artifacts/$name
    mkdir -p "$work" "$artifacts"
    echo "--- fuzz_$name for ${FUZZ_SECONDS}s"
    if "$target" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$artifacts/" "$work" "fuzz/corpus/$name" \
      >"$dir/fuzz_$name.log" 2>&1; then
      grep -E '^(#[0-9]+[[:space:]]+DONE|stat::(number_of_executed_units|peak_rss_mb))' \
        "$dir/fuzz_$name.log"
    else
      tail -n 60 "$dir/fuzz_$name.log"
      echo "fuzz_$name found a fault; the input is in $artifacts/"
      failed=1
    fi
  done
  return $failed
}

stages=("$@")
[ ${#stages[@]} -eq 0 ] && stages=(asan tsan valgrind fuzz)
passed=0 failed=0 summary=()
for stage in "${stages[@]}"; do
  if ! declare -F "stage_$stage" >/dev/null; then
    echo "unknown stage: $stage (asan tsan valgrind fuzz)" >&2
    exit 2
  fi
  log "$stage"
  start=$SECONDS
  if (set -o pipefail && "stage_$stage"); then
    result=passed passed=$((passed + 1))
  else
    result=FAILED failed=$((failed + 1))
  fi
  summary+=("$(printf '%-9s %-6s %4ds' "$stage" "$result" $((SECONDS - start)))")
done
log "reliability summary"
printf '%s\n' "${summary[@]}"
echo "reliability: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
