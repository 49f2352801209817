# What scripts/dev.sh and scripts/ci-reliability.sh share: how a build folder
# is configured, built and tested. Sourced from the top of the tree.
#
# ZELAUDIO_JOBS  how many compilers, and how many tests, run at once
#                (default: the processors this process may use)

ZELAUDIO_JOBS=${ZELAUDIO_JOBS:-$(nproc)}

# build_tree PRESET [-- CTEST_OPTION...]
# Configures, builds and, after "--", tests the build of that name in
# CMakePresets.json (dev: build/, asan: build-asan/, ...), with the CTest
# options that follow: a run that finds no test fails, as does any failed
# test, and either way it ends with the tests that were skipped and the
# reason each gave. CTest's results are kept in build-results/PRESET.xml.
build_tree() {
  local preset=$1
  shift
  local log
  # A folder configured for another generator (by hand, say) is configured
  # afresh: its cache is only a cache.
  if ! log=$(cmake --preset "$preset" 2>&1); then
    grep -q "Does not match the generator used previously" <<<"$log" || {
      printf '%s\n' "$log" >&2
      return 1
    }
    echo "the $preset preset's folder was made for another generator: configuring it afresh"
    cmake --preset "$preset" --fresh >/dev/null || return
  fi
  cmake --build --preset "$preset" -j "$ZELAUDIO_JOBS" || return
  [ "${1:-}" = -- ] || return 0
  shift
  local status=0 results=$PWD/build-results/$preset.xml
  mkdir -p build-results && rm -f "$results"
  ctest --preset "$preset" --no-tests=error -j "$ZELAUDIO_JOBS" --output-junit "$results" \
    --test-output-size-passed 1048576 "$@" || status=$?
  report_skipped "$results"
  return "$status"
}

# report_skipped RESULTS: from CTest's JUnit results, each skipped test and
# the reason it gave: GoogleTest's message after "FILE:LINE: Skipped" (each
# case of a binary run whole), pytest's "SKIPPED [n] WHERE: WHY" lines
# (pytest -rs), or else CTest's own reason (SKIP_RETURN_CODE=77, ...).
report_skipped() {
  [ -f "$1" ] || return 0
  awk '
    function unescape(text) {
      gsub(/&lt;/, "<", text); gsub(/&gt;/, ">", text); gsub(/&quot;/, "\"", text)
      gsub(/&apos;/, "\047", text); gsub(/&amp;/, "\\&", text)
      return text
    }
    function attribute(line, key,   rest) {
      rest = substr(line, index(line, " " key "=\"") + length(key) + 3)
      return unescape(substr(rest, 1, index(rest, "\"") - 1))
    }
    function ends_with(text, tail) {
      return length(text) >= length(tail) && substr(text, length(text) - length(tail) + 1) == tail
    }
    function add(what, why) {
      count++
      list = list sprintf("  %s: %s\n", what, why == "" ? "(no reason given)" : why)
    }
    function finish() {
      if (name != "" && notrun && found == 0) add(name, ctest_reason)
      name = ""
    }
    /^\t<testcase / {
      finish()
      name = attribute($0, "name")
      notrun = attribute($0, "status") == "notrun" || attribute($0, "status") == "disabled"
      found = 0; ctest_reason = ""; gtest = 0; output = 0; test_case = name
      next
    }
    /^\t\t<skipped message=/ { ctest_reason = attribute($0, "message"); next }
    /^\t\t<system-out>/ { output = 1; sub(/^\t\t<system-out>/, "") }
    !output { next }
    /<\/system-out>$/ { output = 0; sub(/<\/system-out>$/, "") }
    {
      line = unescape($0)
      if (gtest && line ~ /^\[  SKIPPED \] /) {
        found++; gtest = 0
        add(name (ends_with(name, test_case) ? "" : " (" test_case ")"), why)
      } else if (gtest) {
        why = why (why == "" ? "" : " ") line
      } else if (line ~ /^\[ RUN      \] /) {
        test_case = substr(line, 14)
      } else if (line ~ /^[^ ]+:[0-9]+: Skipped$/) {
        gtest = 1; why = ""
      } else if (line ~ /^SKIPPED \[[0-9]+\] /) {
        found++
        sub(/^SKIPPED \[[0-9]+\] /, "", line)
        add(name, line)
      }
    }
    END {
      finish()
      printf "--- %d skipped test%s\n%s", count, count == 1 ? "" : "s", list
    }' "$1"
}
