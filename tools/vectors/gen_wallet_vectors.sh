#!/usr/bin/env bash
# Regenerates crypto/tests/vectors/wallet.json (secp256k1 wallet) with the pinned
# @noble/curves and @noble/hashes (gen_wallet_vectors.mjs). The packages' npm integrity (sha512)
# is checked before anything runs; inputs are fixed, so the output is deterministic.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out="$root/crypto/tests/vectors"

# Leaves the shell in $tmp, the pinned packages installed there.
source "$here/noble_env.sh"

cp "$here/gen_wallet_vectors.mjs" "$tmp/gen.mjs"
node "$tmp/gen.mjs" "$out"
echo "wrote $out/wallet.json"
