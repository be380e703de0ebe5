#!/usr/bin/env bash
# Builds and runs the tests under sanitizers, each kind in its own build folder:
#   build-asan: every unit and black-box test under AddressSanitizer with UBSan;
#   build-tsan: the net, outbound, models, instances and api test binaries (and the engines'
#               sampling-option tests) under ThreadSanitizer.
# llama.cpp stays the prebuilt, uninstrumented library; tools/tsan.supp explains what that
# means for ThreadSanitizer. Pass "asan" or "tsan" to run only one kind.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="${OSTREL_JOBS:-$(nproc)}"
KINDS="${*:-asan tsan}"

configure() {  # <build folder> <sanitizers>
    # Line tables (-g1) are all a sanitizer report needs, at a fraction of full debug info's size.
    cmake -S "$ROOT" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_SANITIZE="$2" \
        -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
}

run_asan() {
    local build="${OSTREL_ASAN_BUILD_DIR:-$ROOT/build-asan}"
    configure "$build" address,undefined
    cmake --build "$build" -j"$JOBS"
    # The fuzz run is already built with its own sanitizers; it is left to the plain test run.
    ASAN_OPTIONS="detect_leaks=1" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
        ctest --test-dir "$build" --output-on-failure -j"$JOBS" -LE 'fuzz|desktop'
    # GTK, D-Bus and WebKit keep allocations for the life of the process, which LeakSanitizer
    # reports at exit; the desktop tests are checked for memory errors only.
    ASAN_OPTIONS="detect_leaks=0" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
        ctest --test-dir "$build" --output-on-failure -j"$JOBS" -L desktop
}

run_tsan() {
    local build="${OSTREL_TSAN_BUILD_DIR:-$ROOT/build-tsan}"
    configure "$build" thread
    cmake --build "$build" -j"$JOBS" --target net_tests outbound_tests models_tests instances_tests api_tests engines_tests
    export TSAN_OPTIONS="suppressions=$ROOT/tools/tsan.supp:halt_on_error=1:second_deadlock_stack=1"
    # The stop test of the image route counts the library's cancel calls; at ThreadSanitizer's
    # speed the handler's own late cancel (for a stop that came before the job started) can
    # also reach the library, so the count differs. It runs in the plain and ASan runs.
    local skip="-ImageRouteTest.StopDuringTheLibraryCallEndsCancelledWithoutFiles"
    # Of the engine tests only the sampling options, which status routes read from other
    # threads: the others decode through the library, whose every copy ThreadSanitizer
    # checks and drops by the suppressions at a cost of minutes per test.
    local -A filters=([net_tests]="$skip" [outbound_tests]="$skip" [models_tests]="$skip"
                      [instances_tests]="$skip" [api_tests]="$skip" [engines_tests]="SamplingOptions.*")
    local failed=0 pids=() names=()
    for t in net_tests outbound_tests models_tests instances_tests api_tests engines_tests; do
        "$build/tests/$t" --gtest_brief=1 --gtest_filter="${filters[$t]}" >"$build/$t.log" 2>&1 &
        pids+=($!)
        names+=("$t")
    done
    for i in "${!pids[@]}"; do
        if ! wait "${pids[$i]}"; then
            failed=1
            echo "ThreadSanitizer run failed: ${names[$i]} (log: $build/${names[$i]}.log)"
            tail -60 "$build/${names[$i]}.log"
        else
            echo "ThreadSanitizer run passed: ${names[$i]}"
        fi
    done
    return "$failed"
}

for kind in $KINDS; do
    case "$kind" in
        asan) run_asan ;;
        tsan) run_tsan ;;
        *) echo "unknown kind: $kind (asan or tsan)" >&2; exit 2 ;;
    esac
done
