#!/usr/bin/env bash
# A first look at the tools: installs what is missing, builds nvimport, nvexport and the
# cluster emulator, starts the emulator on loopback, imports a small generated data set
# (JSON lines and a CSV file), exports the bucket back, shows what the programs said and a
# few exported documents, and stops the emulator.
#   scripts/demo.sh            (NV_JOBS overrides the build's parallelism)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

echo "== build"
extra=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$PWD"
  extra+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake --preset normal "${extra[@]}" >/dev/null
cmake --build build -j "${NV_JOBS:-$(nproc)}" --target nvimport nvexport nv-testcluster
bin=$PWD/build/bin

work=$(mktemp -d)
emulator=""
cleanup() {
  if [ -n "$emulator" ]; then
    kill "$emulator" 2>/dev/null || true
    wait "$emulator" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "== start the emulator on 127.0.0.1"
cat >"$work/cluster.json" <<'EOF'
{
  "nodes": [{"host": "127.0.0.1", "services": ["kv", "views", "index", "fts", "query"]}],
  "buckets": [{"name": "demo", "type": "durabin", "partitions": 64,
               "settings": {"ramQuotaMB": 256, "evictionPolicy": "valueOnly", "threadsNumber": 3,
                            "conflictResolutionType": "seqno"}}],
  "users": [{"name": "Administrator", "password": "password", "buckets": []}],
  "tls": false
}
EOF
"$bin/nv-testcluster" --config "$work/cluster.json" --ports-file "$work/ports.json" \
  >"$work/emulator.out" 2>&1 &
emulator=$!
for _ in $(seq 1 300); do
  [ -s "$work/ports.json" ] && break
  if ! kill -0 "$emulator" 2>/dev/null; then
    cat "$work/emulator.out"
    echo "the emulator did not start" >&2
    exit 1
  fi
  sleep 0.1
done
[ -s "$work/ports.json" ] || { echo "the emulator did not start in 30 s" >&2; exit 1; }
rest=$(sed -n 's/.*"rest": *\([0-9]*\).*/\1/p' "$work/ports.json" | head -n 1)
cluster="http://127.0.0.1:$rest"
echo "   $cluster"

echo "== generate 1000 JSON lines and a CSV file of 500 rows"
for i in $(seq 1 1000); do
  printf '{"id": %d, "name": "user %d", "tags": ["t%d", "t%d"], "score": %d.%02d}\n' \
    "$i" "$i" $((i % 7)) $((i % 11)) $((i % 100)) $((i % 97))
done >"$work/users.json"
{
  echo "id,product,quantity,price,paid"
  for i in $(seq 1 500); do
    echo "$i,item $((i % 37)),$((i % 9 + 1)),$((i % 50)).99,$([ $((i % 3)) -eq 0 ] && echo false || echo true)"
  done
} >"$work/sales.csv"

creds=(-c "$cluster" -u Administrator -p password -b demo)
echo "== nvimport json"
"$bin/nvimport" json "${creds[@]}" -d "file://$work/users.json" -f lines -g 'user::%id%' -t 4
echo "== nvimport csv"
"$bin/nvimport" csv "${creds[@]}" -d "file://$work/sales.csv" -g 'sale::%id%' --infer-types -t 2
echo "== nvexport json"
"$bin/nvexport" json "${creds[@]}" -f lines -o "$work/export.json" -t 2
echo "   $(grep -c "" "$work/export.json") documents exported; three of them:"
grep -m 2 '"user ' "$work/export.json" | sed 's/^/   /'
grep -m 1 '"product"' "$work/export.json" | sed 's/^/   /'

echo "== stop the emulator"
