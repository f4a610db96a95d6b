#!/usr/bin/env bash
# Sets everything up and runs the whole test suite: formatting, the unit and
# end-to-end tests in the normal, asan and tsan builds, the Debian packages,
# a sample of the fault sweep, a clang build, and a short fuzz run. Ends with
# one summary line.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh || exit 1

passed=0
failed=0
status=0
failures=()  # what failed, repeated after the summary so a log's tail names it

step() { echo; echo "=== $*"; }

run_ctest() {  # preset
  local log
  log=$(mktemp)
  ctest --preset "$1" --no-tests=error 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [[ $line =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
    failed=$((failed + BASH_REMATCH[1]))
    passed=$((passed + BASH_REMATCH[2] - BASH_REMATCH[1]))
  fi
  local name
  while read -r name; do
    failures+=("$1: $name")
  done < <(sed -n '/The following tests FAILED:/,$s/^[[:space:]]*[0-9]\+ - \(.*\)$/\1/p' "$log")
  rm -f "$log"
  ((rc == 0)) || status=1
}

fail_step() {  # what
  failed=$((failed + 1)); status=1; failures+=("$1")
}

step "clang-format"
if git ls-files '*.cc' '*.h' | xargs clang-format-14 --dry-run --Werror; then
  passed=$((passed + 1))
else
  fail_step "clang-format"
fi

for preset in default asan tsan; do
  step "build and test: $preset"
  if bash scripts/build.sh "$preset"; then
    run_ctest "$preset"
  else
    fail_step "build: $preset"
  fi
  if [[ $preset == default ]]; then
    # From the default build just made: packs, unpacks and checks both
    # Debian packages, verifies the service unit and runs lintian.
    step "Debian packages"
    if bash scripts/package_check.sh build; then
      passed=$((passed + 1))
    else
      fail_step "Debian packages"
    fi
  fi
done

step "fault sweep (sample)"
# At most 3 call indices per wrapper and error, spread evenly; the full sweep is
# `bash scripts/fault_sweep.sh`, run by hand.
if bash scripts/fault_sweep.sh --sample 3; then
  passed=$((passed + 1))
else
  fail_step "fault sweep"
fi

step "build: clang"
if bash scripts/build.sh clang; then passed=$((passed + 1)); else fail_step "build: clang"; fi

step "fuzz"
if bash scripts/build.sh fuzz && bash fuzz/run.sh build-fuzz "${KESTRO_FUZZ_SECONDS:-60}"; then
  passed=$((passed + 1))
else
  fail_step "fuzz"
fi

echo
for what in "${failures[@]}"; do echo "failed: $what"; done
echo "kestro: $passed passed, $failed failed"
exit $status
