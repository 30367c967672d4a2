#!/usr/bin/env bash
# Regenerates federation/tests/vectors/at_rest_noble.json (v2 key wraps, STREAM nonces and
# at-rest envelopes) with the pinned @noble packages (gen_at_rest_vectors.mjs). The packages'
# npm integrity is checked before anything runs; they are installed into a temporary directory
# that is removed afterwards. Inputs are fixed, so the output is deterministic.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out="$root/federation/tests/vectors"

# Leaves the shell in $tmp, the pinned packages installed there.
source "$here/noble_env.sh"

cp "$here/gen_at_rest_vectors.mjs" "$tmp/gen.mjs"
node "$tmp/gen.mjs" "$out"
echo "wrote $out/at_rest_noble.json"
