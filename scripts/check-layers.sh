#!/usr/bin/env bash
# Fails on an include that goes the wrong way between the tree's packages, as the
# tables of docs/layers.md say; prints one line per such include.
set -euo pipefail
cd "$(dirname "$0")/.."

# Every quoted include of a tracked source as "file<TAB>included path".
git ls-files -- '*.h' '*.cc' |
  xargs grep -HE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"' |
  sed -E 's/^([^:]*):[[:space:]]*#[[:space:]]*include[[:space:]]+"([^"]*)".*/\1\t\2/' |
  awk -F'\t' -v doc=docs/layers.md '
    function strip(s) { gsub(/`/, "", s); gsub(/^[ \t]+|[ \t]+$/, "", s); return s }
    function dir(path) { return path ~ /\// ? substr(path, 1, match(path, /\/[^\/]*$/) - 1) : "" }
    function fail(msg) { print msg; bad = 1 }
    BEGIN {
      # The two tables of the document: "| floor | package | may include |" and
      # "| package | never includes | why |".
      while ((getline line < doc) > 0) {
        if (line ~ /^## /) section = line
        if (line !~ /^\| *[^-| ]/ || line ~ /^\| *(floor|package) *\|/) continue
        n = split(line, cell, "|")
        if (section == "## Library code") {
          pkg = strip(cell[3]); floor[pkg] = strip(cell[2]) + 0
          m = split(cell[4], allowed, ",")
          for (i = 1; i <= m; i++) if (strip(allowed[i]) !~ /^nothing/) may[pkg, strip(allowed[i])] = 1
          order[++packages] = pkg
        } else if (section == "## Never") {
          m = split(cell[3], never, ",")
          for (i = 1; i <= m; i++) forbidden[strip(cell[2]), strip(never[i])] = 1
        }
      }
      if (packages == 0) { print doc ": no packages found"; exit 2 }
      # The document itself: every allowed package stands on a lower floor.
      for (key in may) {
        split(key, kv, SUBSEP)
        target = kv[2] in floor ? kv[2] : dir(kv[2])
        if (!(target in floor)) fail(doc ": " kv[1] " may include " kv[2] ", which has no row")
        else if (floor[target] >= floor[kv[1]])
          fail(doc ": " kv[1] " (floor " floor[kv[1]] ") may include " kv[2] " (floor " floor[target] ")")
      }
    }
    {
      file = $1; inc = $2; from = dir(file); to = dir(inc)
      if (from == to) next
      test = file ~ /_test\.(cc|h)$/ || file ~ /_for_test\.h$/ || file ~ /^(tests|bench)\//
      if (to ~ /^testing(\/|$)/) {
        if (!test && from !~ /^testing\//) fail(file ": includes " inc ": only tests and benchmarks include testing/")
        next
      }
      if (from ~ /^testing\//) { fail(file ": includes " inc ": the emulator includes nothing of the tools"); next }
      if (test) next
      if (from ~ /^fuzz\//) {
        if (!(to in floor)) fail(file ": includes " inc ": fuzz targets include library packages only")
        next
      }
      if (!(from in floor)) { fail(file ": its folder " from " has no row in " doc); next }
      if ((from, to) in forbidden) { fail(file ": includes " inc ": " from " never includes " to); next }
      if (!((from, to) in may) && !((from, inc) in may))
        fail(file ": includes " inc ": " from " (floor " floor[from] ") may not include " to)
    }
    END { exit bad }
  '
