#!/usr/bin/env bash
# Builds the worker and the benchmark, then runs the full benchmark.
# usage: bash bench/run.sh [BUILD_DIR] [bench-worker options]   (BUILD_DIR defaults to build/)
# e.g.   bash bench/run.sh build-bench --runs 7 --threads 7
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
if [ $# -gt 0 ] && [[ $1 != -* ]]; then
    build=$1
    shift
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$build" --target bench-worker -j "${JOBS:-6}"
exec "$build/bench-worker" "$@"
