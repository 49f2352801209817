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
# did. Each stage ends with the tests it skipped and why; so does the
# summary. Run scripts/dev.sh test first on a fresh machine: it installs the
# packages. The builds are CMakePresets.json's: dev (build/, for valgrind),
# asan, tsan and fuzz (build-asan/, ...). Environment: FUZZ_SECONDS (60),
# SOAK_SECONDS (20), ZELAUDIO_JOBS (the number of processors: compilers and
# tests at once, scripts/common.sh).
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh

FUZZ_SECONDS=${FUZZ_SECONDS:-60}
SUPPRESSIONS=$PWD/tests/reliability/suppressions
export ZELAUDIO_SOAK_SECONDS=${SOAK_SECONDS:-20}

log() { printf '\n=== %s\n' "$*"; }

# Where each stage leaves its results, for the summary's list of skips.
results_asan=build-results/asan.xml
results_tsan=build-results/tsan.xml
results_valgrind=build-results/valgrind.xml
results_fuzz=

# The sanitizers' settings (every report fatal, the suppressions) are the
# test presets'; the tsan preset runs the tests labelled "threads" and
# builds only those.
stage_asan() {
  build_tree asan --
}

stage_tsan() {
  build_tree tsan --
}

# Each unit-test binary of the library's own areas once, with the
# environment and working directory its CTest tests declare.
unit_test_binaries() {
  ctest --preset dev --show-only=json-v1 | jq -r '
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

# as_results NAME LOG: a program's output as one test case of CTest's JUnit
# results, for report_skipped.
as_results() {
  printf '\t<testcase name="%s" status="run">\n\t\t<system-out>' "$1"
  sed 's/&/\&amp;/g; s/</\&lt;/g; s/>/\&gt;/g' "$2"
  printf '</system-out>\n\t</testcase>\n'
}

stage_valgrind() {
  build_tree dev || return
  local binaries
  binaries=$(unit_test_binaries) || return
  if [ -z "$binaries" ]; then
    echo "no unit test binaries found in the dev preset's tests" >&2
    return 1
  fi
  local failed=0 exe dir vars log=build-results/valgrind.log ran
  local json=$PWD/build-results/valgrind.json
  mkdir -p build-results
  # Older GLib keeps freed blocks in its own slices, hiding them from
  # memcheck (the sanitizers' test presets say the same).
  export G_SLICE=always-malloc G_DEBUG=gc-friendly
  while IFS=$'\t' read -r exe dir vars; do
    local -a env_vars=()
    [ -n "$vars" ] && IFS=$'\t' read -r -a env_vars <<<"$vars"
    echo "--- valgrind $exe"
    rm -f "$json"
    if ! (cd "$dir" && ulimit -v "$VALGRIND_MAX_KB" &&
      env "${env_vars[@]}" GLIBC_TUNABLES=glibc.malloc.tcache_count=0 \
        GTEST_FILTER="*-$VALGRIND_EXCLUDE" \
        valgrind -q --error-exitcode=99 --leak-check=full \
        --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect \
        --suppressions="$SUPPRESSIONS/valgrind.supp" --gen-suppressions=all \
        "$exe" --gtest_output=json:"$json") >"$log" 2>&1; then
      cat "$log"
      failed=1
    fi
    as_results "${exe##*/}" "$log" >>"$results_valgrind"
    # A filter that leaves no test would pass while checking nothing.
    ran=$(jq '.tests' "$json" 2>/dev/null)
    if [ "${ran:-0}" -eq 0 ]; then
      echo "${exe##*/}: the filter *-$VALGRIND_EXCLUDE selects no test" >&2
      failed=1
    else
      echo "$ran tests"
    fi
  done <<<"$binaries"
  report_skipped "$results_valgrind"
  return $failed
}

# Each seed corpus fuzz/corpus/NAME has its target fuzz_NAME, and each
# target its corpus: a target that was dropped (or never built) fails the
# stage instead of leaving its inputs unfuzzed.
fuzz_names() {  # DIR: the names of the targets built in DIR
  local dir=$1 corpus name missing=0 names=()
  for corpus in fuzz/corpus/*/; do
    name=${corpus%/}
    name=${name##*/}
    if [ -x "$dir/fuzz/fuzz_$name" ]; then
      names+=("$name")
    else
      echo "fuzz/corpus/$name has no fuzz target: $dir/fuzz/fuzz_$name was not built" >&2
      missing=1
    fi
  done
  for name in "$dir"/fuzz/fuzz_*; do
    [ -f "$name" ] && [ -x "$name" ] || continue
    name=${name##*/fuzz_}
    [ -d "fuzz/corpus/$name" ] || {
      echo "fuzz_$name has no seed corpus in fuzz/corpus/$name" >&2
      missing=1
    }
  done
  [ ${#names[@]} -gt 0 ] || { echo "no fuzz target in $dir/fuzz" >&2 && missing=1; }
  [ "$missing" -eq 0 ] && printf '%s\n' "${names[@]}"
}

# One fuzz target for FUZZ_SECONDS from its seed corpus; prints its figures,
# or the end of its log and where the input is when it found a fault.
fuzz_one() {  # DIR NAME
  local dir=$1 name=$2
  local work=$dir/corpus/$name artifacts=$dir/artifacts/$name
  mkdir -p "$work" "$artifacts"
  echo "--- fuzz_$name for ${FUZZ_SECONDS}s"
  if "$dir/fuzz/fuzz_$name" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$work" "fuzz/corpus/$name" \
    >"$dir/fuzz_$name.log" 2>&1; then
    grep -E '^(#[0-9]+[[:space:]]+DONE|stat::(number_of_executed_units|peak_rss_mb))' \
      "$dir/fuzz_$name.log"
  else
    tail -n 60 "$dir/fuzz_$name.log"
    echo "fuzz_$name found a fault; the input is in $artifacts/"
    return 1
  fi
}

stage_fuzz() {
  local dir=build-fuzz  # the fuzz preset's
  # The option instruments the whole build itself.
  build_tree fuzz || return
  local failed=0 name names pids=()
  names=$(fuzz_names "$dir") || return
  # The targets run side by side, so the stage lasts FUZZ_SECONDS once;
  # each one's report is printed whole, in order.
  for name in $names; do
    fuzz_one "$dir" "$name" >"$dir/fuzz_$name.report" 2>&1 &
    pids+=($!)
  done
  local i=0
  for name in $names; do
    wait "${pids[$i]}" || failed=1
    cat "$dir/fuzz_$name.report"
    i=$((i + 1))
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
  results=results_$stage
  [ -z "${!results}" ] || rm -f "${!results}"
  if (set -o pipefail && "stage_$stage"); then
    result=passed passed=$((passed + 1))
  else
    result=FAILED failed=$((failed + 1))
  fi
  summary+=("$(printf '%-9s %-6s %4ds' "$stage" "$result" $((SECONDS - start)))")
  [ -z "${!results}" ] || summary+=("$(report_skipped "${!results}")")
done
log "reliability summary"
printf '%s\n' "${summary[@]}"
echo "reliability: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
