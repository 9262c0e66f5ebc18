#!/usr/bin/env bash
# Builds the project twice more and runs the tests under the sanitizers:
#   build-asan  clang, AddressSanitizer + UndefinedBehaviorSanitizer: the unit
#               and end-to-end suites, the reliability tests and a bounded
#               libFuzzer run over the request path (libFuzzer needs clang)
#   build-tsan  ThreadSanitizer, with the default compiler (clang where it is
#               installed, as the Release build, so the same dependency code
#               runs): the threaded parts (logger, reader thread against the
#               request loop, cancel against decode, the storm)
# Every sanitizer report goes to a file under <build>/sanitizer-reports; the
# run fails when a test fails or when any process, worker children included,
# left a report there (a test that does not look at a child's exit code
# cannot hide one).
#
# Usage: scripts/test-sanitizers.sh [asan|tsan]...   (default: both)
# MW_FUZZ_SECONDS sets the fuzz run's length (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
stages=("$@")
[ ${#stages[@]} -eq 0 ] && stages=(asan tsan)

bash scripts/install-deps.sh

# Fails when the sanitizers of the run left any report behind.
check_reports() {
    local dir=$1
    if compgen -G "$dir/*" > /dev/null; then
        echo "sanitizer reports in $dir:" >&2
        for f in "$dir"/*; do
            echo "== $f" >&2
            cat "$f" >&2
        done
        return 1
    fi
}

run_asan() {
    local build=build-asan reports
    CC=clang CXX=clang++ cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMW_SANITIZE=address \
        -DMW_FUZZ_SECONDS="${MW_FUZZ_SECONDS:-60}"
    cmake --build $build -j"$jobs"
    reports=$PWD/$build/sanitizer-reports
    rm -rf "$reports" && mkdir -p "$reports"
    local status=0
    # bench: timing figures mean nothing under a sanitizer, and the models
    # group repeats large loads the end-to-end suites already cover
    ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:exitcode=66:log_path=$reports/asan" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan:suppressions=$PWD/scripts/ubsan-dependency.supp" \
        ctest --test-dir $build --output-on-failure -j"$jobs" -LE "bench" || status=$?
    check_reports "$reports" || status=1
    return $status
}

run_tsan() {
    local build=build-tsan reports
    cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMW_SANITIZE=thread
    # only what the selected tests run
    cmake --build $build -j"$jobs" --target model-worker make-test-model test-log test_worker_units \
        test_generation test_reliability_units
    reports=$PWD/$build/sanitizer-reports
    rm -rf "$reports" && mkdir -p "$reports"
    local status=0
    # the logger; the reader thread against the request loop (worker units,
    # e2e requests); cancel against decode (generation cancel tests, the
    # storm); the event writer's output-lost path from both threads
    TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1:log_path=$reports/tsan" \
        ctest --test-dir $build --output-on-failure -j"$jobs" \
        -R '^(log\.|worker\.|cancel\.|reliability\.|e2e_test_requests$|reliability_test_storm$|reliability_test_process_boundary$)' \
        || status=$?
    check_reports "$reports" || status=1
    return $status
}

status=0
for stage in "${stages[@]}"; do
    case $stage in
        asan) run_asan || status=1 ;;
        tsan) run_tsan || status=1 ;;
        *) echo "unknown stage $stage (asan or tsan)" >&2; exit 2 ;;
    esac
done
exit $status
