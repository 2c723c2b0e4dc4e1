#!/usr/bin/env bash
# Throughput ratios of nvimport and nvexport against the emulator's own ceilings, of the
# JSON reader's loaders, and of nvjson against simdjson, measured side by side.
#
#   bench/ratios.sh BUILD_DIR [--docs N] [--big-docs N] [--rounds R]
#                   [--emulator-cpus LIST] [--client-cpus LIST] [--work DIR]
#
# Builds nothing: BUILD_DIR must hold a release build with benchmarks (bin/nvimport,
# bin/nvexport, bin/nv-testcluster, bench/kv_blast_bench, bench/importfmt_bench,
# bench/nvjson_vs_simdjson_bench). Each round starts a fresh emulator (nv-testcluster)
# pinned with taskset to the emulator CPUs and runs every client pinned to the client
# CPUs, then in turn:
#   kv_blast sets of new keys (the write ceiling)  | nvimport json -f lines -t 4
#   kv_blast drain of the imported bucket          | nvexport json -f lines -t 4
#   nvimport on the client CPUs                    | the same with a busy loop on each of them
#   nvexport on the client CPUs                    | the same with a busy loop on each of them
# and each pair gives one ratio. The last two are a host whose processors also run other
# work (a backup beside its database): a fair share of three busy CPUs is half the rate.
# The programs run under /usr/bin/time, so their CPU seconds and peak memory are their
# own. Peak memory of the import, and of the export of what it stored, is also taken for
# --big-docs documents to show whether it grows with the input. The reader (1 loader
# against 4, pinned to every CPU given) and nvjson against simdjson run without the
# emulator. Every figure is printed per round and as min / median / max over the
# rounds; medians are the ones to quote on a shared machine. Never fails on a slow
# figure: it only exits non-zero when something could not run.
set -euo pipefail

usage() {
  sed -n '5,6p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

[ $# -ge 1 ] || usage
build=$(cd "$1" && pwd)
shift
docs=1000000
big_docs=4000000
rounds=3
emu_cpus=0,1
client_cpus=2,3,4
work=""
while [ $# -gt 0 ]; do
  case "$1" in
    --docs) docs=$2; shift 2 ;;
    --big-docs) big_docs=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --emulator-cpus) emu_cpus=$2; shift 2 ;;
    --client-cpus) client_cpus=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    *) usage ;;
  esac
done
[ "$rounds" -ge 3 ] || { echo "ratios: at least 3 rounds" >&2; exit 2; }

nvimport=$build/bin/nvimport
nvexport=$build/bin/nvexport
cluster=$build/bin/nv-testcluster
blast=$build/bench/kv_blast_bench
importfmt=$build/bench/importfmt_bench
nvjson=$build/bench/nvjson_vs_simdjson_bench
for p in "$nvimport" "$nvexport" "$cluster" "$blast" "$importfmt" "$nvjson" /usr/bin/time; do
  [ -x "$p" ] || { echo "ratios: $p is missing (build with -DNV_BUILD_BENCH=ON)" >&2; exit 1; }
done

if [ -z "$work" ]; then
  work=$(mktemp -d /tmp/nv-ratios.XXXXXX)
  remove_work=1
else
  mkdir -p "$work"
  remove_work=0
fi
emu_pid=""
stop_emulator() {
  if [ -n "$emu_pid" ]; then
    kill "$emu_pid" 2>/dev/null || true
    wait "$emu_pid" 2>/dev/null || true
    emu_pid=""
  fi
}
cleanup() {
  stop_busy
  stop_emulator
  if [ "$remove_work" = 1 ]; then rm -rf "$work"; fi
}
trap cleanup EXIT

client() { taskset -c "$client_cpus" "$@"; }

# The CPUs of a taskset list, one per word ("2-4,6" gives "2 3 4 6").
cpus_of() {
  local part
  for part in ${1//,/ }; do
    case "$part" in
      *-*) seq "${part%-*}" "${part#*-}" ;;
      *) echo "$part" ;;
    esac
  done | tr '\n' ' '
}

# A busy loop pinned on each client CPU, stopped by stop_busy (and on exit).
busy_pids=""
start_busy() {
  local cpu
  for cpu in $(cpus_of "$client_cpus"); do
    taskset -c "$cpu" sh -c 'while :; do :; done' &
    busy_pids="$busy_pids $!"
  done
}
stop_busy() {
  local pid
  for pid in $busy_pids; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  busy_pids=""
}

# Starts a fresh emulator with buckets "ceiling" and "data"; sets $rest and $kv.
start_emulator() {
  cat >"$work/cluster.json" <<EOF
{"nodes": [{"host": "127.0.0.1"}],
 "buckets": [{"name": "ceiling"}, {"name": "data"}],
 "users": [{"name": "admin", "password": "password", "buckets": []}],
 "scram_iterations": 64, "log_data_requests": false, "tls": false}
EOF
  rm -f "$work/ports.json"
  taskset -c "$emu_cpus" "$cluster" --config "$work/cluster.json" --ports-file "$work/ports.json" \
    >"$work/cluster.log" 2>&1 &
  emu_pid=$!
  for _ in $(seq 1 300); do
    [ -s "$work/ports.json" ] && break
    kill -0 "$emu_pid" 2>/dev/null || { cat "$work/cluster.log" >&2; exit 1; }
    sleep 0.1
  done
  [ -s "$work/ports.json" ] || { echo "ratios: the emulator did not start" >&2; exit 1; }
  rest=$(grep -o '"rest":[0-9]*' "$work/ports.json" | head -1 | cut -d: -f2)
  kv=$(grep -o '"kv":[0-9]*' "$work/ports.json" | head -1 | cut -d: -f2)
}

# Runs a program under /usr/bin/time; sets $wall $cpu $peak_mib. Fails the script when
# the program fails.
timed() {
  local log=$1
  shift
  if ! /usr/bin/time -f '%e %U %S %M' -o "$work/time.txt" "$@" >"$log" 2>&1; then
    echo "ratios: failed: $*" >&2
    tail -5 "$log" >&2
    exit 1
  fi
  read -r wall user sys peak_kib < <(tail -1 "$work/time.txt")
  cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
  peak_mib=$(awk -v k="$peak_kib" 'BEGIN { printf "%.0f", k / 1024 }')
}

# The number after a label in a benchmark's output ("emulator:  123 sets/s").
figure() { grep -o "$2 *[0-9.]*" "$1" | tail -1 | awk '{ print $NF }'; }
div() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }

# Collected per figure, one value per round.
declare -A series
add() { series[$1]="${series[$1]:-} $2"; }
summary() {
  local name=$1 target=$2
  echo "${series[$name]}" | tr ' ' '\n' | grep -v '^$' | sort -g |
    awk -v name="$name" -v target="$target" '
      { v[NR] = $1 }
      END {
        med = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "%-44s min %10.3f  median %10.3f  max %10.3f  (%d rounds)%s\n", name, v[1], med, v[NR],
               NR, target == "" ? "" : "  target " target
      }'
}

echo "== inputs"
input=$work/docs.json
client "$importfmt" gen lines "$docs" "$input"
bytes=$(stat -c %s "$input")
value_size=$(( bytes / docs - 1 ))
echo "$docs documents of about $value_size bytes; emulator on CPUs $emu_cpus, clients on $client_cpus"

for r in $(seq 1 "$rounds"); do
  echo "== round $r"
  start_emulator
  client "$blast" --kv "127.0.0.1:$kv" --bucket ceiling --user admin --password password \
    --ops "$docs" --value-size "$value_size" --conns 4 --key-prefix "r$r-" >"$work/blast.txt"
  ceiling=$(figure "$work/blast.txt" "emulator:")
  timed "$work/import.log" taskset -c "$client_cpus" "$nvimport" json -c "http://127.0.0.1:$rest" -u admin \
    -p password -b data -d "file://$input" -f lines -g '%id%' -t 4
  import_rate=$(div "$docs" "$wall")
  add "import / new-key ceiling" "$(div "$import_rate" "$ceiling")"
  add "import CPU-s per million documents" "$(div "$cpu" "$(div "$docs" 1000000)")"
  add "import peak MiB, $docs documents" "$peak_mib"
  echo "sets ceiling $ceiling/s; import $import_rate docs/s, $cpu CPU-s, peak $peak_mib MiB"

  start_busy
  timed "$work/import-busy.log" taskset -c "$client_cpus" "$nvimport" json -c "http://127.0.0.1:$rest" \
    -u admin -p password -b data -d "file://$input" -f lines -g '%id%' -t 4
  stop_busy
  busy_rate=$(div "$docs" "$wall")
  add "import on busy CPUs / on idle CPUs" "$(div "$busy_rate" "$import_rate")"
  echo "import with a busy loop on each client CPU: $busy_rate docs/s, $cpu CPU-s"

  client "$blast" --kv "127.0.0.1:$kv" --user admin --password password --ops 0 --drain data \
    >"$work/drain.txt"
  drain=$(figure "$work/drain.txt" "documents,")
  timed "$work/export.log" taskset -c "$client_cpus" "$nvexport" json -c "http://127.0.0.1:$rest" -u admin \
    -p password -b data -f lines -o "$work/export.json" -t 4
  rm -f "$work/export.json"
  export_rate=$(div "$docs" "$wall")
  add "export / change-stream drain ceiling" "$(div "$export_rate" "$drain")"
  add "export CPU-s per million documents" "$(div "$cpu" "$(div "$docs" 1000000)")"
  add "export peak MiB, $docs documents" "$peak_mib"
  echo "drain ceiling $drain/s; export $export_rate docs/s, $cpu CPU-s, peak $peak_mib MiB"

  start_busy
  timed "$work/export-busy.log" taskset -c "$client_cpus" "$nvexport" json -c "http://127.0.0.1:$rest" \
    -u admin -p password -b data -f lines -o "$work/export.json" -t 4
  stop_busy
  rm -f "$work/export.json"
  busy_rate=$(div "$docs" "$wall")
  add "export on busy CPUs / on idle CPUs" "$(div "$busy_rate" "$export_rate")"
  echo "export with a busy loop on each client CPU: $busy_rate docs/s, $cpu CPU-s"
  stop_emulator
done

if [ "$big_docs" -gt 0 ]; then
  echo "== import and export peak memory for $big_docs documents"
  big=$work/big.json
  client "$importfmt" gen lines "$big_docs" "$big"
  for r in $(seq 1 "$rounds"); do
    start_emulator
    timed "$work/import-big.log" taskset -c "$client_cpus" "$nvimport" json -c "http://127.0.0.1:$rest" -u admin \
      -p password -b data -d "file://$big" -f lines -g '%id%' -t 4
    add "import peak MiB, $big_docs documents" "$peak_mib"
    echo "round $r: import peak $peak_mib MiB, $(div "$big_docs" "$wall") docs/s"
    timed "$work/export-big.log" taskset -c "$client_cpus" "$nvexport" json -c "http://127.0.0.1:$rest" \
      -u admin -p password -b data -f lines -o "$work/export.json" -t 4
    rm -f "$work/export.json"
    add "export peak MiB, $big_docs documents" "$peak_mib"
    echo "round $r: export peak $peak_mib MiB, $(div "$big_docs" "$wall") docs/s"
    stop_emulator
  done
  rm -f "$big"
fi

echo "== reader: 4 loaders against 1 (CPUs $emu_cpus,$client_cpus, no emulator)"
for r in $(seq 1 "$rounds"); do
  one=$(taskset -c "$emu_cpus,$client_cpus" "$importfmt" run lines 1 "$input" |
    grep -o 'docs_per_s=[0-9]*' | cut -d= -f2)
  four=$(taskset -c "$emu_cpus,$client_cpus" "$importfmt" run lines 4 "$input" |
    grep -o 'docs_per_s=[0-9]*' | cut -d= -f2)
  add "reader 4 loaders / 1 loader" "$(div "$four" "$one")"
  echo "round $r: 1 loader $one docs/s, 4 loaders $four docs/s"
done

echo "== nvjson against simdjson on the same file (one client CPU)"
one_cpu=${client_cpus%%[,-]*}
taskset -c "$one_cpu" "$nvjson" --file "$input" --rounds "$rounds" | tee "$work/nvjson.txt"
series["nvjson / simdjson validate + compact"]=$(
  awk 'NF == 7 && $1 ~ /^[0-9]+$/ && $2 ~ /^[0-9]+$/ { print $4 }' "$work/nvjson.txt" | tr '\n' ' ')

echo
echo "== ratios (per round: min / median / max)"
summary "import / new-key ceiling" ">= 0.8"
summary "import CPU-s per million documents" "<= 4"
summary "import peak MiB, $docs documents" ""
summary "import on busy CPUs / on idle CPUs" ">= 0.6"
if [ "$big_docs" -gt 0 ]; then summary "import peak MiB, $big_docs documents" "flat"; fi
summary "export / change-stream drain ceiling" ">= 0.35"
summary "export CPU-s per million documents" "<= 4"
summary "export peak MiB, $docs documents" ""
if [ "$big_docs" -gt 0 ]; then summary "export peak MiB, $big_docs documents" "flat"; fi
summary "export on busy CPUs / on idle CPUs" ">= 0.35"
summary "reader 4 loaders / 1 loader" ">= 2.5"
summary "nvjson / simdjson validate + compact" ">= 0.7"
