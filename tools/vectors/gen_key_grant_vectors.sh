#!/usr/bin/env bash
# Regenerates the key derivation and key grant vectors under crypto/tests/vectors:
#   keys.json             python3-cryptography (gen_key_vectors.py)
#   key_grant_noble.json  @noble/post-quantum, @noble/curves, @noble/hashes
#                         (gen_key_grant_vectors.mjs)
#
# The npm packages are pinned to exact versions and their npm integrity (sha512) is checked
# before anything runs (noble_env.sh); they are installed into a temporary directory that is
# removed afterwards.
#
# With the path of a built crypto_tests as argument, first has it write key_grant_ours.json
# (version-2 grants our code makes), which the generator then opens with @noble.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out="$root/crypto/tests/vectors"

/usr/bin/python3 "$here/gen_key_vectors.py"
if [ $# -ge 1 ]; then
  FENRA_KEY_GRANT_OURS_DIR="$out" "$1" \
    --gtest_filter=KeyGrantVectors.OurGrantsOpenInTheIndependentImplementations >/dev/null
fi

# Leaves the shell in $tmp, the pinned packages installed there.
source "$here/noble_env.sh"

cp "$here/gen_key_grant_vectors.mjs" "$tmp/gen.mjs"
node "$tmp/gen.mjs" "$out"
echo "wrote $out/key_grant_noble.json"
