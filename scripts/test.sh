#!/usr/bin/env bash
# Sets up the machine, checks that the generated decoder tables are current and that the
# C++ sources are in the checked-in format, builds the test preset (AddressSanitizer +
# UndefinedBehaviorSanitizer) and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
python3 tools/gen_encoding_tables.py --check
git ls-files -z -- '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
jobs=$(nproc)
cmake --preset test >/dev/null
cmake --build --preset test -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --preset test -j "$jobs"
