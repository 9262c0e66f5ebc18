#!/usr/bin/env bash
# Builds the worker and the benchmark, then runs the full benchmark.
# usage: bash bench/run.sh [BUILD_DIR] [bench-worker options]   (BUILD_DIR defaults to build/)
# e.g.   bash bench/run.sh build-bench --runs 7 --threads 7
# The "builds" section compares the worker with the same worker built the old
# way (GCC, AMX kernels off), which this script builds in build-bench-gcc/
# (BASELINE_BUILD); without GCC the section is skipped.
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

baseline=()
base=${BASELINE_BUILD:-$root/build-bench-gcc}
if command -v gcc >/dev/null && command -v g++ >/dev/null; then
    if [ ! -f "$base/CMakeCache.txt" ]; then
        CC=gcc CXX=g++ cmake -S "$root" -B "$base" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
    fi
    cmake --build "$base" --target model-worker -j "${JOBS:-6}"
    baseline=(--baseline-worker "$base/model-worker")
fi
exec "$build/bench-worker" "${baseline[@]}" "$@"
