#!/usr/bin/env bash
# Regenerates the key-agreement and Ed25519 vectors under crypto/tests/vectors:
#   ed25519.json, x25519.json   python3-nacl (gen_curve25519_vectors.py)
#   mlkem768.json, kex.json     @noble/post-quantum, @noble/curves, @noble/hashes
#                               (gen_kex_vectors.mjs)
#
# The npm packages are pinned to exact versions and their npm integrity (sha512) is checked
# before anything runs; they are installed into a temporary directory that is removed
# afterwards. Inputs are fixed, so the output is deterministic.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out="$root/crypto/tests/vectors"

/usr/bin/python3 "$here/gen_curve25519_vectors.py" "$out"

pins=(
  "@noble/post-quantum 0.8.0 sha512-9ce7fJde2iItyW7zUS4GH3d3xhOshmLs9+a7Lv1nKyNELuLs0ylq9+wT6ASuERGjac0wH0MqaNlMcCAJRDYAtw=="
  "@noble/curves 2.5.0 sha512-5PmvPl+TYtKIANX9oGbLxmwjRI2LDwO4jtu5KdHZxm+jVKpRcs8BGlBj3kZjIPkYnVMyEzEzdSXHtsuhcMuidQ=="
  "@noble/hashes 2.5.0 sha512-SJV8dKyHXdSX3YveupF9LGoP5fzCZVsB0uC9m30zc0b3/K6yElQq4VKAaCnw06yr2/sznoE7FrBBFRVtiUi7nA=="
)

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
tarballs=()
for pin in "${pins[@]}"; do
  read -r name version want <<<"$pin"
  file=$(npm pack --silent "$name@$version")
  got="sha512-$(openssl dgst -sha512 -binary "$file" | base64 -w0)"
  if [ "$got" != "$want" ]; then
    echo "$name@$version has integrity $got, expected $want; refusing to use it" >&2
    exit 1
  fi
  tarballs+=("./$file")
done
npm install --silent --no-save --no-audit --no-fund --offline --prefix "$tmp" "${tarballs[@]}"

# The script resolves its imports from the temporary install.
cp "$here/gen_kex_vectors.mjs" "$tmp/gen.mjs"
node "$tmp/gen.mjs" "$out"
echo "wrote $out/mlkem768.json and $out/kex.json"
