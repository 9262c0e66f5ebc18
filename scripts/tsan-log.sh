#!/usr/bin/env bash
# Builds the logger tests with ThreadSanitizer and runs them. Reports go to
# files because the tests point standard error elsewhere while they capture it.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${1:-build-log-tsan}
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMW_SANITIZE=thread
cmake --build "$dir" -j6 --target test-log

rm -f "$dir"/tsan-report.*
TSAN_OPTIONS="log_path=$PWD/$dir/tsan-report" ctest --test-dir "$dir" -R '^log\.' --output-on-failure
if compgen -G "$dir/tsan-report.*" > /dev/null; then
    cat "$dir"/tsan-report.*
    exit 1
fi
