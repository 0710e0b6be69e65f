#!/usr/bin/env bash
# Checks the layout of the C++ sources, then builds (warnings are errors) and runs every test: the
# whole suite in a Debug build with AddressSanitizer and
# UndefinedBehaviorSanitizer, where nothing may leave the loopback, the threaded tests once more
# under ThreadSanitizer, every fuzz target for 30 s (clang, libFuzzer), a compile of the Windows
# platform sources with the MinGW-w64 cross compiler, and the Windows build of the Qt-free parts
# with its tests under Wine (skipped, with a line saying so, where wine64 cannot run).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

bash scripts/setup.sh

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export LSAN_OPTIONS="suppressions=$root/tests/support/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="suppressions=$root/tests/support/tsan.supp:halt_on_error=1:second_deadlock_stack=1"

echo "== layout of the C++ sources (clang-format-14)"
bash scripts/check-format.sh

echo "== sanitizer build (address, undefined)"
# The benchmarks are built here too, so that they keep compiling; scripts/bench.sh runs them.
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DWAVELARK_SANITIZE="address;undefined" \
  -DWAVELARK_BUILD_BENCH=ON -DWAVELARK_WERROR=ON >/dev/null
cmake --build build/asan -j "$jobs"
# In a network namespace of their own: the run fails when any test looks a name up or sends a
# packet beyond the loopback.
bash scripts/offline.sh ctest --test-dir build/asan --output-on-failure --no-tests=error -j "$jobs"

echo "== thread sanitizer pass (threaded tests)"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DWAVELARK_SANITIZE=thread -DWAVELARK_WERROR=ON >/dev/null
cmake --build build/tsan -j "$jobs"
ctest --test-dir build/tsan --output-on-failure --no-tests=error -L threaded -j "$jobs"

echo "== fuzzing every parser of outside input (30 s each, fixed seed)"
bash scripts/fuzz.sh all 30

echo "== Windows platform sources (MinGW-w64)"
bash scripts/check-windows.sh

echo "== Windows tests under Wine (MinGW-w64 build)"
if wine_found=$(bash scripts/wine-run.sh --check); then
  cmake -S . -B build/windows -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -Wno-dev -DWAVELARK_WERROR=ON >/dev/null
  cmake --build build/windows -j "$jobs"
  # The private prefix is made once, before the tests share it.
  export WINEPREFIX="$root/build/windows/wineprefix"
  trap 'bash scripts/wine-run.sh --stop' EXIT
  bash scripts/wine-run.sh wineboot --init >/dev/null 2>&1
  # wineboot returns before the new prefix has settled; until its processes have ended, COM's
  # running object table is not served and the first registration fails with RPC_S_SERVER_UNAVAILABLE.
  bash scripts/wine-run.sh --wait
  ctest --test-dir build/windows --output-on-failure --no-tests=error -j "$jobs"
  echo "Windows tests ran under $wine_found"
else
  echo "SKIPPED: the Windows tests under Wine: $wine_found"
fi
