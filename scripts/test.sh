#!/usr/bin/env bash
# Installs what the build needs, then builds and runs every test three ways:
# a normal build, an AddressSanitizer + UndefinedBehaviorSanitizer build, and a
# ThreadSanitizer build of the threaded modules (tests labelled "tsan").
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
ctest_args=(--output-on-failure -j "$jobs" --timeout 900)
start=$(date +%s)

run_build() {
  local dir=$1 sanitize=$2 labels=$3
  local build_args=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" -DNV_BUILD_BENCH=ON)
  if [ -n "$sanitize" ]; then
    # Unoptimised with line tables: enough for sanitizer reports, and the
    # quickest to compile, which is what dominates these builds.
    build_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 -g1"
                -DNV_BUILD_BENCH=OFF)
  fi
  echo "== build $dir (sanitize='${sanitize}')"
  cmake -S . -B "$dir" -G Ninja -DNV_WERROR=ON -DNV_SANITIZE="$sanitize" "${build_args[@]}" >/dev/null
  if [ -n "$labels" ]; then
    # Build only what the selected tests need.
    mapfile -t targets < <(cd "$dir" && ctest -N -L "$labels" | sed -n 's/^ *Test *#[0-9]*: //p')
    cmake --build "$dir" -j "$jobs" --target "${targets[@]}"
  else
    cmake --build "$dir" -j "$jobs"
  fi
  echo "== built $dir at $(( $(date +%s) - start ))s; test $dir"
  if [ -n "$labels" ]; then
    (cd "$dir" && ctest "${ctest_args[@]}" -L "$labels")
  else
    (cd "$dir" && ctest "${ctest_args[@]}")
  fi
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

run_build build "" ""
if [ -n "${NV_TEST_FORMAT_CHECK:-1}" ] && command -v clang-format-14 >/dev/null; then
  cmake --build build --target format-check
fi
run_build build-asan address ""
run_build build-tsan thread tsan

echo "== all tests passed in $(( $(date +%s) - start ))s"
