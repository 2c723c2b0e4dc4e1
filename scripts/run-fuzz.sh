#!/usr/bin/env bash
# Runs every libFuzzer target in a folder for a few seconds each, starting from its seed
# corpus (fuzz/**/corpus/<target>/ or fuzz/**/<target>_corpus/, when there is one), so a
# target that no longer builds, starts or survives its seeds fails the run. New inputs go
# to a scratch folder; the seed corpora are never written.
#   scripts/run-fuzz.sh [fuzz binary folder (build-asan/fuzz)] [seconds per target (5)]
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${1:-build-asan/fuzz}
seconds=${2:-5}
if [ ! -d "$dir" ]; then
  echo "no fuzz targets in $dir"
  exit 0
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
ran=0
for target in "$dir"/*; do
  [ -f "$target" ] && [ -x "$target" ] || continue
  name=$(basename "$target")
  seeds=()
  while IFS= read -r seed; do seeds+=("$seed"); done < <(
    find fuzz -type d \( -path "*/corpus/$name" -o -name "${name}_corpus" \) 2>/dev/null)
  mkdir -p "$scratch/$name"
  echo "== fuzz $name for ${seconds}s (${#seeds[@]} seed folder(s))"
  # A crash, a sanitizer report (leaks included) or a hang fails the run.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    "$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=0 \
    "$scratch/$name" "${seeds[@]}" >"$scratch/$name.log" 2>&1 || {
    tail -n 60 "$scratch/$name.log"
    echo "fuzz target $name failed" >&2
    exit 1
  }
  ran=$((ran + 1))
done
echo "== $ran fuzz target(s) ran"
