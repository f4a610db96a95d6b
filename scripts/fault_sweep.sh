#!/usr/bin/env bash
# The fault sweep: builds the `faults` preset, runs the scenario once clean
# to count the calls of each wrapper, then once per wrapper, error and call
# index with that one call failing, and prints a table and "N passed, M
# failed". Each wrapper fails with the error it reports when the system
# runs short, and, where it has one, with an error that sends its caller
# elsewhere (EAGAIN after readiness, a client gone before its accept).
#
#   bash scripts/fault_sweep.sh            every call index of every wrapper
#   bash scripts/fault_sweep.sh --sample K at most K indices per wrapper and
#                                          error, spread evenly (the CI sample)
#
# A wrapper called more often than the cap (KESTRO_FAULT_CAP, default: no
# cap) gets K indices per error spread evenly over 1..count, the first and
# the last among them. A run that does not end within KESTRO_FAULT_BOUND seconds is
# a hang: its threads' stacks are printed and it fails.
set -uo pipefail
cd "$(dirname "$0")/.."

cap=${KESTRO_FAULT_CAP:-0}
if [[ ${1:-} == --sample ]]; then cap=${2:?--sample needs a count}; fi
bound=${KESTRO_FAULT_BOUND:-90}

cmake --preset faults >/dev/null || exit 1
cmake --build --preset faults -j 2 --target fault_scenario fault_plan_tests >/dev/null || {
  echo "the fault scenario does not build"; exit 1; }
build-faults/tests/faults/fault_plan_tests --gtest_brief=1 || {
  echo "the fault plan itself fails its tests"; exit 1; }
scenario=build-faults/tests/faults/fault_scenario
logs=$(mktemp -d /tmp/kestro-faults.XXXXXX)
export ASAN_OPTIONS=${ASAN_OPTIONS:-exitcode=86:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:exitcode=87}

# Runs the scenario with `args`, its output in `log`; prints the outcome:
# pass, oracle, sanitizer, crash or hang.
run_one() {  # log args...
  local log=$1; shift
  "$scenario" "$@" >"$log" 2>&1 &
  local pid=$! waited=0
  while kill -0 "$pid" 2>/dev/null && ((waited < bound * 10)); do
    sleep 0.1; waited=$((waited + 1))
  done
  if kill -0 "$pid" 2>/dev/null; then
    { echo "=== no end after ${bound}s: the threads' stacks"
      gdb -p "$pid" -batch -ex "thread apply all bt" 2>&1; } >>"$log"
    kill -9 "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
    echo hang; return
  fi
  wait "$pid"; local rc=$?
  if grep -qE 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$log"; then echo sanitizer
  elif ((rc == 0)); then echo pass
  elif ((rc == 1)); then echo oracle
  else echo "crash($rc)"; fi
}

start=$(date +%s)
outcome=$(run_one "$logs/clean.log" --count)
if [[ $outcome != pass ]]; then
  echo "the clean run fails ($outcome):"; cat "$logs/clean.log"; exit 1
fi

# Indices 1..count, or `cap` of them spread evenly.
indices() {  # count
  local count=$1
  if ((cap == 0 || count <= cap)); then seq 1 "$count"; return; fi
  # One index is the first: the spread below needs two to reach the last.
  if ((cap == 1)); then echo 1; return; fi
  local i
  for ((i = 0; i < cap; i++)); do
    echo $((1 + i * (count - 1) / (cap - 1)))
  done | uniq
}

passed=0
failed=0
table=()
while read -r _ name count errors; do
  for error in $errors; do
    tried=0 ok=0 not_reached=0 bad=()
    for index in $(indices "$count"); do
      log="$logs/$name-$error-$index.log"
      outcome=$(run_one "$log" --fail "$name" "$index" "$error")
      tried=$((tried + 1))
      if [[ $outcome == pass ]]; then
        ok=$((ok + 1)); passed=$((passed + 1))
        grep -q '^fault not reached' "$log" && not_reached=$((not_reached + 1))
      else
        failed=$((failed + 1)); bad+=("$index:$outcome")
        { echo "FAILED $name #$index $error ($outcome): $log"; tail -n 40 "$log"; } >&2
      fi
    done
    if ((count == 0)); then range="-"; elif ((tried == count)); then range="1-$count (all)"
    else range="$tried of 1-$count"; fi
    table+=("$(printf '%-14s %-13s %6s  %-18s %5s %7s  %s' "$name" "$error" "$count" "$range" \
      "$ok" "$not_reached" "${bad[*]:-}")")
  done
done < <(grep '^count ' "$logs/clean.log")

echo
printf '%-14s %-13s %6s  %-18s %5s %7s  %s\n' wrapper error calls "indices tried" pass "unfired" \
  failures
printf '%s\n' "${table[@]}"
echo
echo "logs: $logs; $(( $(date +%s) - start ))s"
echo "$passed passed, $failed failed"
((failed == 0))
