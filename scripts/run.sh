#!/usr/bin/env bash
# Sets up the machine, builds the program and starts its main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
echo "The desktop program is not built yet; run the test suite with: bash scripts/test.sh" >&2
