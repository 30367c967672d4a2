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

# Leaves the shell in $tmp, the pinned packages installed there.
source "$here/noble_env.sh"

# The script resolves its imports from the temporary install.
cp "$here/gen_kex_vectors.mjs" "$tmp/gen.mjs"
node "$tmp/gen.mjs" "$out"
echo "wrote $out/mlkem768.json and $out/kex.json"
