#!/usr/bin/env bash
# Fails when a file includes a header of a layer above its own. The layers,
# lowest first: base, app, engine, links, ui; each may include its own
# headers and those of the layers below. The tests of a folder sit at the
# layer their program links (tests/CMakeLists.txt): tests/engine runs the
# engine over the real links, so it sits at links. The shared test pieces:
# the fakes beside the engine, tests/lab/LabFolders.h at base, the other
# lab headers beside the engine. The executable (zuvengine/), the
# benchmarks and the fuzz targets sit above everything and are not checked.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

# The rank of a path as an include names it ("engine/CZuvEngine.h") or as a
# file of the tree ("tests/engine/test_x.cpp"); empty for what has none.
rank_of_include() {
  case "$1" in
    base/*) echo 0 ;;
    app/*) echo 1 ;;
    engine/*) echo 2 ;;
    links/*) echo 3 ;;
    ui/*) echo 4 ;;
    lab/LabFolders.h) echo 0 ;;
    fakes/* | lab/*) echo 2 ;;
    *) echo "" ;;
  esac
}
rank_of_file() {
  case "$1" in
    base/* | tests/base/* | tests/lab/LabFolders.h) echo 0 ;;
    app/* | tests/app/*) echo 1 ;;
    engine/* | tests/fakes/* | tests/lab/*) echo 2 ;;
    links/* | tests/engine/* | tests/links/*) echo 3 ;;
    ui/* | tests/ui/*) echo 4 ;;
    *) echo "" ;;
  esac
}
names=(base app engine links ui)

failed=0
while IFS= read -r file; do
  own=$(rank_of_file "$file")
  [ -n "$own" ] || continue
  while IFS=: read -r line header; do
    used=$(rank_of_include "$header")
    [ -n "$used" ] || continue
    if [ "$used" -gt "$own" ]; then
      echo "$file:$line: includes $header (${names[$used]}), above its layer (${names[$own]})"
      failed=1
    fi
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" |
    sed 's/^\([0-9]*\):[^"]*"\([^"]*\)".*/\1:\2/' || true)
done < <(find base app engine links ui tests -type f \( -name '*.h' -o -name '*.cpp' \) | sort)

if [ "$failed" -ne 0 ]; then
  echo "check-layers: includes above their layer (see above)" >&2
  exit 1
fi
echo "check-layers: every include stays within its layer or below"
