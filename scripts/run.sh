#!/usr/bin/env bash
# Sets everything up, builds, and says what there is to run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh default
echo
echo "Built. The tray program and the headless kestrod are not part of this build yet;"
echo "the unit tests are: ctest --preset default"
