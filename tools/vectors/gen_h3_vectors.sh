#!/usr/bin/env bash
# Regenerates tools/vectors/h3_cell_vectors.json: H3 cell indexes with their validity, resolution
# and ancestors as h3-js (an independent implementation of the public H3 index) reports them. The
# federation's cell layer is checked against the file by federation/tests/geo/h3_cell_vectors_test.cpp.
#
# h3-js is pinned to an exact version and its npm integrity (sha512) is checked before anything
# runs; it is installed into a temporary directory that is removed afterwards. The cases are
# fixed or drawn from a seeded generator, so the output is deterministic.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out="$here/h3_cell_vectors.json"

h3_pin="h3-js 4.5.0 sha512-uKmdPc+DuarnR+XqZxEuWOMw7KzzKROrx3MLeJpFnMOs78S9M5eZ+X5RieS9UcSFQqbeXzbfWuX/W9Pyajinqw=="

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
read -r name version want <<<"$h3_pin"
file=$(npm pack --silent "$name@$version")
got="sha512-$(openssl dgst -sha512 -binary "$file" | base64 -w0)"
if [ "$got" != "$want" ]; then
  echo "$name@$version has integrity $got, expected $want; refusing to use it" >&2
  exit 1
fi
npm install --silent --no-save --no-audit --no-fund --offline --prefix "$tmp" "./$file"

# The script resolves its import from the temporary install.
cp "$here/gen_h3_vectors.mjs" "$tmp/gen.mjs"
node "$tmp/gen.mjs" "$version" >"$out"
echo "wrote $out"
