#!/usr/bin/env bash
# Runs a fuzzer (the settings fuzzer, or the access file's) for a bounded
# time on a scratch copy of its seed corpus, so the repository is never
# written.
#   fuzz/run.sh BUILD_DIR SECONDS [settings|access]
# Exits non-zero when the fuzzer finds a failure; its input and log are then
# kept and their place is printed.
set -euo pipefail

if (($# < 2 || $# > 3)); then
  echo "usage: fuzz/run.sh BUILD_DIR SECONDS [settings|access]" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
target=${3:-settings}
case $target in
  settings) seeds=$here/corpus ;;
  access) seeds=$here/corpus-access ;;
  *) echo "fuzz/run.sh: no fuzzer '$target'" >&2; exit 2 ;;
esac
fuzzer=$(cd "$1" && pwd)/fuzz/${target}_fuzzer
seconds=$2
if [[ ! -x $fuzzer ]]; then
  echo "fuzz/run.sh: $fuzzer not built (cmake --preset fuzz && cmake --build --preset fuzz)" >&2
  exit 2
fi

# tmpfs keeps the fuzzer's many small saves (each one flushed to disk) fast.
if [[ -z ${TMPDIR:-} && -d /dev/shm && -w /dev/shm ]]; then export TMPDIR=/dev/shm; fi
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kestro-fuzz-run-XXXXXX")
keep=0
trap '((keep)) || rm -rf "$scratch"' EXIT
mkdir "$scratch/corpus"
cp "$seeds"/* "$scratch/corpus/"

export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
log=$scratch/fuzz.log
rc=0
TMPDIR=$scratch "$fuzzer" "$scratch/corpus" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
  -print_final_stats=1 -artifact_prefix="$scratch/" >"$log" 2>&1 || rc=$?

if ((rc != 0)); then
  keep=1
  tail -n 40 "$log" >&2
  echo "fuzz/run.sh: ${target}_fuzzer failed (exit $rc); input and log kept in $scratch" >&2
  exit 1
fi
grep -E '^#[0-9]+[[:space:]]+DONE|^Done [0-9]+ runs|^stat::number_of_executed_units' "$log"
