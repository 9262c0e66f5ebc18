#!/usr/bin/env bash
# Installs what is missing, builds the project and runs the whole test suite:
# the Release build's tests, then the same suites under AddressSanitizer +
# UndefinedBehaviorSanitizer (with a bounded fuzz run) and the threaded parts
# under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j"$(nproc)"

bash scripts/test-sanitizers.sh
