#!/usr/bin/env bash
# Installs what the build needs, then builds and runs every test three ways (the trees
# of CMakePresets.json), and the fuzz targets:
#   normal  gcc, -O3: every test, the benchmarks built (never run), formatting checked;
#   asan    clang, AddressSanitizer + UndefinedBehaviorSanitizer, -O0: every test, and the
#           libFuzzer targets, each then run over its seed corpus for a few seconds;
#   tsan    gcc, ThreadSanitizer, -O0: the threaded modules' tests (label "tsan");
# NV_JOBS overrides the parallelism (default: the number of cores). NV_ASAN_COMPILER=gcc
# builds the asan tree with gcc instead, and the fuzz targets in a clang tree of their own
# (one tree more to build).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# The three trees take about 5 GiB. On a full disk the compilers fail one after another,
# often with nothing in the log to say why, so a short disk is named up front.
free_kib=$(df -Pk . | awk 'NR == 2 { print $4 }')
if [ "${free_kib:-0}" -lt $((5 * 1024 * 1024)) ]; then
  echo "warning: $((${free_kib:-0} / 1024)) MiB free on this disk; the build trees need about 5 GiB" >&2
fi

jobs=${NV_JOBS:-$(nproc)}
ctest_args=(--output-on-failure -j "$jobs" --timeout 900)
start=$(date +%s)
stamp() { echo "== $* at $(($(date +%s) - start))s"; }

# With ccache, a file that did not change since any earlier build (in any clone: the base
# directory makes its paths relative) is not compiled again.
extra=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$PWD"
  # The sanitizer trees carry debug information, which would otherwise tie each cached
  # object to the folder it was built in.
  export CCACHE_NOHASHDIR=1
  extra+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# The newest clang whose sanitizer and libFuzzer runtimes are installed.
clang_version=""
for v in 16 15 14; do
  if command -v "clang++-$v" >/dev/null &&
    compgen -G "/usr/lib/llvm-$v/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null; then
    clang_version=$v
    break
  fi
done
if [ -z "$clang_version" ]; then
  echo "no clang with its sanitizer runtimes (scripts/install-deps.sh installs one)" >&2
  exit 1
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# Includes between packages go only the way docs/layers.md allows.
bash scripts/check-layers.sh

# configure_build <preset> <build dir> [cmake arguments...]
configure_build() {
  local preset=$1 dir=$2
  shift 2
  stamp "configure $dir"
  cmake --preset "$preset" -B "$dir" "${extra[@]}" "$@" >/dev/null
}

# The normal tree.
configure_build normal build
cmake --build build -j "$jobs"
stamp "built build"
if [ -n "${NV_TEST_FORMAT_CHECK:-1}" ] && command -v clang-format-14 >/dev/null; then
  cmake --build build --target format-check
fi
(cd build && ctest "${ctest_args[@]}")
stamp "tested build"

clang=(-DCMAKE_C_COMPILER="clang-$clang_version" -DCMAKE_CXX_COMPILER="clang++-$clang_version")

# The AddressSanitizer tree.
if [ "${NV_ASAN_COMPILER:-clang}" = clang ]; then
  configure_build asan build-asan "${clang[@]}"
else
  configure_build asan build-asan -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DNV_BUILD_FUZZ=OFF
fi
cmake --build build-asan -j "$jobs"
stamp "built build-asan"
(cd build-asan && ctest "${ctest_args[@]}")
stamp "tested build-asan"

# The fuzz targets (in the asan tree when clang built it).
fuzz_dir=build-asan/fuzz
if [ "${NV_ASAN_COMPILER:-clang}" != clang ]; then
  configure_build fuzz build-fuzz "${clang[@]}"
  mapfile -t fuzz_targets < <(cmake --build build-fuzz --target help | sed -n 's/^\([a-z0-9_]*_fuzz\): .*/\1/p')
  if [ ${#fuzz_targets[@]} -gt 0 ]; then
    cmake --build build-fuzz -j "$jobs" --target "${fuzz_targets[@]}"
  fi
  fuzz_dir=build-fuzz/fuzz
fi
bash scripts/run-fuzz.sh "$fuzz_dir" 5
stamp "fuzzed"

# The ThreadSanitizer tree: only what the threaded modules' tests need.
configure_build tsan build-tsan
mapfile -t targets < <(cd build-tsan && ctest -N -L tsan | sed -n 's/^ *Test *#[0-9]*: //p')
cmake --build build-tsan -j "$jobs" --target "${targets[@]}"
stamp "built build-tsan"
(cd build-tsan && ctest "${ctest_args[@]}" -L tsan)

echo "== all tests passed in $(($(date +%s) - start))s"
